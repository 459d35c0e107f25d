#pragma once

// The engine of one-to-one audio and video calls: at most one call at a time, media
// peer to peer over one peer connection, signalling carried by ChatService (its call
// and WebRTC senders out, its callSignals and webrtcSignals streams in). Observable:
// every change of the public state is followed by changed().

#include "rtc/media_stream.h"
#include "rtc/rtc_peer_connection.h"
#include "rtc/rtc_video_renderer.h"

#include <QCoro/QCoroTask>
#include <QMetaObject>
#include <QObject>
#include <QPointer>
#include <QString>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>

class AudioPlayer;
class ChatService;

enum class CallState { idle, ringing, connecting, connected, ended };
enum class CallType { audio, video };

// "CallState.idle", "CallType.video", ...
QString toString(CallState state);
QString toString(CallType type);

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

    // --- state; the screens read it, only the service writes it ---
    QPointer<ChatService> _chatService;
    RTCPeerConnectionPtr _peerConnection;
    MediaStreamPtr localStream;
    MediaStreamPtr remoteStream;
    std::optional<QMetaObject::Connection> _signalSubscription;
    std::optional<QMetaObject::Connection> _callSignalSubscription;
    CallState callState = CallState::idle;
    CallType callType = CallType::audio;
    std::optional<QString> peerId;
    QString peerName = QStringLiteral("未知用户");
    std::optional<QString> peerAvatar;
    bool isMuted = false;
    bool isCameraOff = false;
    bool isSpeakerOn = false;
    bool isCaller = false;
    bool isFrontCamera = true;
    std::unique_ptr<AudioPlayer> _ringtonePlayer; // null when the host has no audio player
    RTCVideoRenderer* localRenderer;              // children of the service
    RTCVideoRenderer* remoteRenderer;

    std::optional<QString> remoteAvatarUrl() const { return peerAvatar; }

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

    void notifyListeners();

    // --- internal steps ---
    QCoro::Task<void> _handleSignal(Json frame);
    QCoro::Task<void> _handleCallSignal(Json frame);
    QCoro::Task<void> _createPC();
    QCoro::Task<void> _getMedia(bool isVideo);
    void _cleanup();
    QCoro::Task<void> _playRingtone(bool outgoing);
    void _stopRingtone();

    // How long the ended state shows before idle (tests shorten it).
    void setEndedDelayMs(int ms) { m_endedDelayMs = ms; }

Q_SIGNALS:
    void changed();
    // The callee's local media are attached (or their capture ended in failure).
    void localMediaSettled();

private:
    void enterEnded();
    // The frame's sender is the other party of the current call.
    bool fromPeer(const QString& from) const;
    void settleLocalMedia();

    int m_endedDelayMs = 1000;
    // Bumped whenever a call's media and connection are released, so work that was
    // waiting (connection set-up, media capture) can tell that its call is over.
    quint64 m_generation = 0;
    bool m_localMediaPending = false;
    bool m_disposed = false;
};
