#pragma once

// The engine of one-to-one audio and video calls: at most one call at a time, media
// peer to peer over one peer connection, signalling carried by ChatService (its call
// and WebRTC senders out, its callSignals and webrtcSignals streams in). Observable:
// every change of the public state is followed by changed().

#include "rtc/media_stream.h"
#include "rtc/rtc_peer_connection.h"
#include "rtc/rtc_video_renderer.h"
#include "services/call_media.h"
#include "services/call_types.h"

#include <QCoro/QCoroTask>
#include <QMetaObject>
#include <QObject>
#include <QPointer>
#include <QString>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>

class ChatService;

// The peer-connection configuration of every call and conference: eight STUN and TURN
// servers in a fixed order. The TURN user name and credential are the settings
// "webrtc/turn_username" and "webrtc/turn_credential" (read through the WebRTC
// plugin), which default to the built-in account.
nlohmann::ordered_json iceConfiguration();

class WebRTCService : public QObject {
    Q_OBJECT

public:
    using Json = nlohmann::ordered_json;

    explicit WebRTCService(QObject* parent = nullptr);
    ~WebRTCService() override;

    // --- state, read by the screens; only the service changes it, then changed() ---
    CallState callState() const { return m_callState; }
    // The kind of the current or last call.
    CallType callType() const { return m_callType; }
    // User id of the other party, absent outside a call.
    const std::optional<QString>& peerId() const { return m_peerId; }
    // Display name of the other party; kept after the call for its ended page.
    const QString& peerName() const { return m_peerName; }
    // Avatar address of the other party as its contact stores it (relative to the file
    // server), absent for a stranger.
    const std::optional<QString>& peerAvatar() const { return m_peerAvatar; }
    std::optional<QString> remoteAvatarUrl() const { return m_peerAvatar; }
    bool isMuted() const { return m_media->isMuted(); }
    bool isCameraOff() const { return m_media->isCameraOff(); }
    bool isSpeakerOn() const { return m_isSpeakerOn; }
    bool isCaller() const { return m_isCaller; }
    // The user-facing camera is in use: the local preview is mirrored.
    bool isFrontCamera() const { return m_media->isFrontCamera(); }
    const MediaStreamPtr& localStream() const { return m_media->stream(); }
    const MediaStreamPtr& remoteStream() const { return m_remoteStream; }
    RTCVideoRenderer* localRenderer() const { return m_localRenderer; }
    RTCVideoRenderer* remoteRenderer() const { return m_remoteRenderer; }
    // The current call's peer connection, absent before it is built and after the call.
    const RTCPeerConnectionPtr& peerConnection() const { return m_peerConnection; }

    // --- operations ---
    QCoro::Task<void> initialize(ChatService* chatService);
    QCoro::Task<void> startCall(QString peerId, QString peerName, bool isVideo);
    QCoro::Task<void> answerCall(QString peerId, bool isVideo);
    void rejectCall();
    void endCall();
    void toggleMute();
    void toggleCamera();
    void toggleSpeaker();
    QCoro::Task<void> switchCamera();
    void dispose();

    // How long the ended state shows before idle (tests shorten it).
    void setEndedDelayMs(int ms) { m_endedDelayMs = ms; }

Q_SIGNALS:
    void changed();
    // The callee's local media are attached (or their capture ended in failure).
    void localMediaSettled();

private:
    // Listens to the chat session's call and signalling frames.
    void subscribe(ChatService* chatService);
    void notifyListeners();

    // Listeners of ChatService's webrtcSignals and callSignals.
    QCoro::Task<void> _handleSignal(Json frame);
    QCoro::Task<void> _handleCallSignal(Json frame);
    QCoro::Task<void> _createPC();
    QCoro::Task<void> _getMedia(bool isVideo);
    void _cleanup();
    QCoro::Task<void> _playRingtone(bool outgoing);
    void _stopRingtone();

    void enterEnded();
    // The frame's sender is the other party of the current call.
    bool fromPeer(const QString& from) const;
    void settleLocalMedia();

    QPointer<ChatService> m_chatService;
    RTCPeerConnectionPtr m_peerConnection;
    LocalMedia* m_media; // child of the service
    MediaStreamPtr m_remoteStream;
    std::optional<QMetaObject::Connection> m_signalSubscription;
    std::optional<QMetaObject::Connection> m_callSignalSubscription;
    CallState m_callState = CallState::idle;
    CallType m_callType = CallType::audio;
    std::optional<QString> m_peerId;
    QString m_peerName = QStringLiteral("未知用户");
    std::optional<QString> m_peerAvatar;
    bool m_isSpeakerOn = false;
    bool m_isCaller = false;
    Ringtone m_ringtone;
    RTCVideoRenderer* m_localRenderer; // children of the service
    RTCVideoRenderer* m_remoteRenderer;

    int m_endedDelayMs = 1000;
    // Bumped whenever a call's media and connection are released, so work that was
    // waiting (connection set-up, media capture) can tell that its call is over.
    quint64 m_generation = 0;
    bool m_localMediaPending = false;
    bool m_disposed = false;
};
