#pragma once

// The engine of group conferences: a video or voice call among the members of one
// group chat, carried as a full mesh of peer connections, one per remote member.
// It has no connection of its own: frames go out through ChatService's conference
// senders and come in through its confSignals stream, where they are queued and
// handled one at a time in arrival order.
//
// Who offers: a member who is active offers to every member whose conf-accept reaches
// it; a member who joins only sends conf-accept. Crossing offers are settled by user
// id (the greater id's offer survives). A connection that fails is rebuilt at once, one
// that stays disconnected for a while is rebuilt then; losing the last member raises
// allPeersLost instead. A member whose rebuilt offer goes unanswered is dropped, and
// when that leaves nobody, allPeersLost rises too.

#include "core/ordered_map.h"
#include "services/call_media.h"
#include "services/call_types.h"
#include "services/conference_participant.h"

#include <QCoro/QCoroTask>
#include <QHash>
#include <QList>
#include <QMetaObject>
#include <QObject>
#include <QPointer>
#include <QString>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>

class ChatService;
class QTimer;

// The engine's delays; tests shorten them.
struct ConferenceTimings {
    int endedMs = 1000;     // how long the ended state shows before idle
    int reconnectMs = 3000; // how long an ICE disconnection may last before a rebuild
    // How long a rebuilt connection's offer may go unanswered before the member is
    // taken as gone (a dead member never answers, and its connection never fails).
    int rebuildAnswerMs = 10000;
};

class ConferenceService : public QObject {
    Q_OBJECT

public:
    using Json = nlohmann::ordered_json;

    explicit ConferenceService(QObject* parent = nullptr);
    explicit ConferenceService(ConferenceTimings timings, QObject* parent = nullptr);
    ~ConferenceService() override;

    // --- state, read by the screens; only the service changes it, then changed() ---
    ConferenceState state() const { return m_state; }
    // The kind of the current conference.
    ConferenceMode mode() const { return m_mode; }
    // The group of the current conference and its name (the page title).
    const std::optional<QString>& groupId() const { return m_groupId; }
    const std::optional<QString>& groupName() const { return m_groupName; }
    // This user's capture, absent in a conference joined without devices.
    const MediaStreamPtr& localStream() const { return m_media->stream(); }
    RTCVideoRenderer* localRenderer() const { return m_localRenderer; }
    // One record per remote member, in the order their tiles are laid out.
    const OrderedMap<QString, ConferenceParticipantPtr>& participants() const
    {
        return m_participants;
    }
    bool isMuted() const { return m_media->isMuted(); }
    // Local video disabled, or no camera media at all.
    bool isCameraOff() const { return m_media->isCameraOff(); }
    // The front camera is in use: the local tile is mirrored.
    bool isFrontCamera() const { return m_media->isFrontCamera(); }
    // The last remote member was lost while reconnecting: the pages show their overlay.
    bool allPeersLost() const { return m_allPeersLost; }
    // The invitation not yet answered; pendingInviteGroupId() is absent when none is.
    const std::optional<QString>& pendingInviteGroupId() const { return m_pendingInviteGroupId; }
    const std::optional<QString>& pendingInviteGroupName() const
    {
        return m_pendingInviteGroupName;
    }
    const std::optional<QString>& pendingInviteFromName() const { return m_pendingInviteFromName; }
    ConferenceMode pendingInviteMode() const { return m_pendingInviteMode; }
    // Received frames waiting to be handled, and whether the queue is being drained.
    const QList<Json>& signalQueue() const { return m_signalQueue; }
    bool processingSignals() const { return m_processingSignals; }

    // --- operations of the home screen and the conference screens ---
    QCoro::Task<void> initialize(ChatService* chatService);
    QCoro::Task<void> startConference(QString groupId, QString groupName, ConferenceMode mode);
    QCoro::Task<void> joinConference(QString groupId, QString groupName, ConferenceMode mode);
    void declineInvite();
    void leaveConference();
    QCoro::Task<void> rejoinConference();
    void toggleMute();
    void toggleCamera();
    QCoro::Task<void> switchCamera();
    void dispose();

    const ConferenceTimings& timings() const { return m_timings; }

signals:
    void changed();

private:
    void notifyListeners();

    // Signal queue.
    void _handleSignal(const Json& frame);
    QCoro::Task<void> _processNextSignal();
    QCoro::Task<void> _handleSignalImpl(Json frame);
    // Whether a conference frame naming `frameGroupId` comes from a member of the
    // running conference's group, as this client knows the group.
    bool _fromConferenceMember(const QString& from, const QString& frameGroupId) const;
    void _onConfInvite(const QString& from, const QString& groupId, const Json& payload);

    // Takes up the conference of `gid` in `state`, on the front camera, before its media.
    void _enter(const QString& gid, const QString& gname, ConferenceMode mode,
                ConferenceState state);
    // Forgets the invitation waiting for an answer (its mode stays).
    void _clearPendingInvite();
    QCoro::Task<void> _acquireLocalMedia();
    void _cleanup();
    QCoro::Task<void> _playRingtone();
    void _stopRingtone();

    // Peer mesh.
    void _onConfAccept(const QString& from, const QString& groupId);
    void _removePeer(const QString& peerId);
    QCoro::Task<void> _initiateConnectionTo(QString peerId);
    QCoro::Task<void> _onConfOffer(QString from, Json payload);
    QCoro::Task<void> _onConfAnswer(QString from, Json payload);
    QCoro::Task<void> _onConfIce(QString from, Json payload);
    QCoro::Task<RTCPeerConnectionPtr> _createPC(QString peerId);
    void _scheduleReconnect(const QString& peerId);
    QCoro::Task<void> _reconnectPeer(QString peerId);
    void _dropUnansweredPeer(const QString& peerId, const ConferenceParticipantPtr& record);

    ConferenceParticipantPtr newParticipant(const QString& peerId) const;
    // The record still filed under peerId is this one (not replaced or removed).
    bool isCurrent(const QString& peerId, const ConferenceParticipantPtr& record) const;
    void cancelReconnectTimer(const QString& peerId);
    void disposeParticipants();

    QPointer<ChatService> m_chatService;
    std::optional<QMetaObject::Connection> m_signalSubscription;
    ConferenceState m_state = ConferenceState::idle;
    ConferenceMode m_mode = ConferenceMode::video;
    std::optional<QString> m_groupId;
    std::optional<QString> m_groupName;
    RTCVideoRenderer* m_localRenderer; // children of the service
    LocalMedia* m_media;
    OrderedMap<QString, ConferenceParticipantPtr> m_participants;
    bool m_allPeersLost = false;
    Ringtone m_ringtone;
    QHash<QString, QTimer*> m_reconnectTimers;
    QList<Json> m_signalQueue;
    bool m_processingSignals = false;
    std::optional<QString> m_pendingInviteGroupId;
    std::optional<QString> m_pendingInviteGroupName;
    std::optional<QString> m_pendingInviteFromName;
    ConferenceMode m_pendingInviteMode = ConferenceMode::video;

    ConferenceTimings m_timings;
    // Bumped whenever the conference's media and members are released, so work that
    // was waiting (media capture) can tell that its conference is gone.
    quint64 m_generation = 0;
    bool m_disposed = false;
};
