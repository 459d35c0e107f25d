#include "services/conference_service.h"

#include "rtc/media_devices.h"
#include "services/chat_service.h"
#include "services/webrtc_service.h"

#include <QDebug>
#include <QTimer>
#include <plugins/audio_player_plugin.h>
#include <plugins/plugin_registry.h>
#include <stdexcept>

namespace {

using Json = nlohmann::ordered_json;

void log(const QString& line)
{
    qDebug().noquote() << line;
}

QString errorText(const std::exception& e)
{
    return QString::fromUtf8(e.what());
}

// A text field of a received frame; anything else fails the frame's handling.
QString textField(const Json& frame, const char* key)
{
    const auto it = frame.find(key);
    if (it == frame.end() || !it->is_string())
        throw std::runtime_error(std::string("frame field \"") + key + "\" is not a text");
    return QString::fromStdString(it->get<std::string>());
}

void releaseStream(const MediaStreamPtr& stream)
{
    if (!stream)
        return;
    for (const MediaStreamTrackPtr& track : stream->getTracks())
        track->stop();
    stream->dispose();
}

} // namespace

QString conferenceModeName(ConferenceMode mode)
{
    return mode == ConferenceMode::audio ? QStringLiteral("audio") : QStringLiteral("video");
}

QString conferenceStateName(ConferenceState state)
{
    switch (state) {
    case ConferenceState::idle:
        return QStringLiteral("idle");
    case ConferenceState::inviting:
        return QStringLiteral("inviting");
    case ConferenceState::joining:
        return QStringLiteral("joining");
    case ConferenceState::active:
        return QStringLiteral("active");
    case ConferenceState::ended:
        return QStringLiteral("ended");
    }
    return {};
}

ConferenceService::ConferenceService(QObject* parent)
    : ConferenceService(ConferenceTimings{}, parent)
{
}

ConferenceService::ConferenceService(ConferenceTimings timings, QObject* parent)
    : QObject(parent), m_localRenderer(new RTCVideoRenderer(this)), m_timings(timings)
{
    if (auto* players = plugin<AudioPlayerPlugin>())
        m_ringtonePlayer = players->createPlayer();
    // Decoding and output failures reach us after play() has returned.
    if (m_ringtonePlayer)
        m_ringtonePlayer->onError = [](const QString& error) {
            log(QStringLiteral("[Conference] Ringtone error: ") + error);
        };
}

ConferenceService::~ConferenceService()
{
    dispose();
}

void ConferenceService::notifyListeners()
{
    emit changed();
}

// --- life cycle ---

QCoro::Task<void> ConferenceService::initialize(ChatService* chat)
{
    QPointer<ConferenceService> self(this);
    m_chatService = chat;
    co_await m_localRenderer->initialize();
    if (!self || !chat)
        co_return;
    // initialize runs again after every login: one subscription, so each frame is
    // queued once.
    if (m_signalSubscription)
        QObject::disconnect(*m_signalSubscription);
    m_signalSubscription = QObject::connect(
        chat, &ChatService::confSignals, this, [this](const Json& frame) { _handleSignal(frame); },
        Qt::QueuedConnection);
}

void ConferenceService::dispose()
{
    if (m_disposed)
        return;
    m_disposed = true;
    _cleanup();
    if (m_signalSubscription) {
        QObject::disconnect(*m_signalSubscription);
        m_signalSubscription.reset();
    }
    m_signalQueue.clear();
    m_ringtonePlayer.reset();
    m_localRenderer->dispose();
}

// --- signal queue ---

void ConferenceService::_handleSignal(const Json& frame)
{
    if (m_disposed)
        return;
    m_signalQueue.append(frame);
    _processNextSignal();
}

QCoro::Task<void> ConferenceService::_processNextSignal()
{
    if (m_processingSignals || m_signalQueue.isEmpty())
        co_return;
    QPointer<ConferenceService> self(this);
    m_processingSignals = true;
    while (!m_signalQueue.isEmpty()) {
        Json frame = m_signalQueue.takeFirst();
        QString error;
        try {
            co_await _handleSignalImpl(std::move(frame));
        } catch (const std::exception& e) {
            error = errorText(e);
        } catch (...) {
            error = QStringLiteral("unknown error");
        }
        if (!self)
            co_return;
        if (!error.isNull())
            log(QStringLiteral("[Conference] Signal handling error: ") + error);
    }
    m_processingSignals = false;
}

QCoro::Task<void> ConferenceService::_handleSignalImpl(Json frame)
{
    const QString type = textField(frame, "type");
    const QString from = textField(frame, "from");
    QString frameGroupId = QStringLiteral("");
    if (const auto it = frame.find("group_id"); it != frame.end() && !it->is_null())
        frameGroupId = textField(frame, "group_id");
    Json payload = Json::object();
    if (const auto it = frame.find("payload"); it != frame.end() && !it->is_null()) {
        if (it->is_string())
            payload = Json::parse(it->get<std::string>());
        else if (it->is_object())
            payload = *it;
        else
            throw std::runtime_error("frame payload is neither a text nor a map");
    }

    if (type == QLatin1String("conf-invite"))
        _onConfInvite(from, frameGroupId, payload);
    else if (type == QLatin1String("conf-accept"))
        _onConfAccept(from, frameGroupId);
    else if (type == QLatin1String("conf-leave"))
        _removePeer(from);
    else if (type == QLatin1String("conf-offer"))
        co_await _onConfOffer(from, std::move(payload));
    else if (type == QLatin1String("conf-answer"))
        co_await _onConfAnswer(from, std::move(payload));
    else if (type == QLatin1String("conf-ice"))
        co_await _onConfIce(from, std::move(payload));
}

void ConferenceService::_onConfInvite(const QString& from, const QString& frameGroupId,
                                      const Json& payload)
{
    // A member who starts the conference anew brings back a user who lost every peer.
    if (m_state == ConferenceState::active && m_groupId == frameGroupId && m_allPeersLost) {
        rejoinConference();
        return;
    }
    if (m_state != ConferenceState::idle)
        return;

    // Checked before anything is recorded, so a malformed invitation leaves no half of
    // itself behind.
    QString name = QStringLiteral("会议");
    if (payload.is_object()) {
        if (const auto it = payload.find("group_name"); it != payload.end() && !it->is_null()) {
            if (!it->is_string())
                throw std::runtime_error("invitation field \"group_name\" is not a text");
            name = QString::fromStdString(it->get<std::string>());
        }
    }
    const bool audio = payload.is_object() && payload.contains("mode") &&
                       payload["mode"].is_string() && payload["mode"].get<std::string>() == "audio";
    m_pendingInviteMode = audio ? ConferenceMode::audio : ConferenceMode::video;

    QString inviter = from.left(8);
    if (m_chatService) {
        if (const ChatUser* contact = m_chatService->contacts.find(from))
            inviter = contact->username;
    }
    m_pendingInviteGroupId = frameGroupId;
    m_pendingInviteGroupName = name;
    m_pendingInviteFromName = inviter;
    _playRingtone();
    notifyListeners();
}

// --- the user's operations ---

QCoro::Task<void> ConferenceService::startConference(QString gid, QString gname,
                                                     ConferenceMode newMode)
{
    if (m_state != ConferenceState::idle)
        co_return;
    QPointer<ConferenceService> self(this);
    m_groupId = gid;
    m_groupName = gname;
    m_mode = newMode;
    m_state = ConferenceState::inviting;
    m_isFrontCamera = true;
    notifyListeners();

    if (m_chatService)
        m_chatService->sendConfInvite(gid, gname, conferenceModeName(newMode));

    const quint64 generation = m_generation;
    co_await _acquireLocalMedia();
    if (!self || generation != m_generation)
        co_return; // left while the media were being acquired
    m_state = ConferenceState::active;
    notifyListeners();
}

QCoro::Task<void> ConferenceService::joinConference(QString gid, QString gname,
                                                    ConferenceMode newMode)
{
    QPointer<ConferenceService> self(this);
    m_groupId = gid;
    m_groupName = gname;
    m_mode = newMode;
    m_state = ConferenceState::joining;
    m_isFrontCamera = true;
    m_pendingInviteGroupId.reset();
    m_pendingInviteGroupName.reset();
    m_pendingInviteFromName.reset();
    m_pendingInviteMode = ConferenceMode::video;
    notifyListeners();

    _stopRingtone();

    const quint64 generation = m_generation;
    co_await _acquireLocalMedia();
    if (!self || generation != m_generation)
        co_return;
    m_state = ConferenceState::active;
    notifyListeners();

    if (m_chatService)
        m_chatService->sendConfAccept(gid);
}

void ConferenceService::declineInvite()
{
    _stopRingtone();
    m_pendingInviteGroupId.reset();
    m_pendingInviteGroupName.reset();
    m_pendingInviteFromName.reset();
    notifyListeners();
}

void ConferenceService::leaveConference()
{
    if (m_groupId && m_chatService)
        m_chatService->sendConfLeave(*m_groupId);
    _cleanup();
    m_state = ConferenceState::ended;
    notifyListeners();
    QTimer::singleShot(m_timings.endedMs, this, [this] {
        if (m_state != ConferenceState::ended)
            return; // a conference joined or started meanwhile is left alone
        m_state = ConferenceState::idle;
        notifyListeners();
    });
}

QCoro::Task<void> ConferenceService::rejoinConference()
{
    if (!m_groupId || !m_groupName)
        co_return;
    QPointer<ConferenceService> self(this);
    m_allPeersLost = false;
    disposeParticipants();
    if (!m_localStream) {
        const quint64 generation = m_generation;
        co_await _acquireLocalMedia();
        if (!self || generation != m_generation)
            co_return;
    }
    m_state = ConferenceState::active;
    notifyListeners();
    if (m_chatService && m_groupId)
        m_chatService->sendConfAccept(*m_groupId);
}

void ConferenceService::toggleMute()
{
    m_isMuted = !m_isMuted;
    if (m_localStream) {
        for (const MediaStreamTrackPtr& track : m_localStream->getAudioTracks())
            track->setEnabled(!m_isMuted);
    }
    notifyListeners();
}

void ConferenceService::toggleCamera()
{
    m_isCameraOff = !m_isCameraOff;
    if (m_localStream) {
        for (const MediaStreamTrackPtr& track : m_localStream->getVideoTracks())
            track->setEnabled(!m_isCameraOff);
    }
    notifyListeners();
}

QCoro::Task<void> ConferenceService::switchCamera()
{
    if (!m_localStream)
        co_return;
    const QList<MediaStreamTrackPtr> videos = m_localStream->getVideoTracks();
    if (videos.isEmpty())
        co_return;
    QPointer<ConferenceService> self(this);
    bool switched = false;
    try {
        co_await MediaDevices::switchCamera(videos.first());
        switched = true;
    } catch (const std::exception&) {
        // The camera stays as it was; so does the mirroring flag.
    }
    if (!self || !switched)
        co_return;
    m_isFrontCamera = !m_isFrontCamera;
    notifyListeners();
}

QCoro::Task<void> ConferenceService::_acquireLocalMedia()
{
    QPointer<ConferenceService> self(this);
    const quint64 generation = m_generation;
    const bool audioOnly = m_mode == ConferenceMode::audio;
    Json constraints =
        audioOnly ? Json{{"audio", true}, {"video", false}}
                  : Json{{"audio", true},
                         {"video", {{"width", {{"ideal", 640}}}, {"height", {{"ideal", 480}}}}}};
    MediaStreamPtr stream;
    QString error;
    try {
        stream = co_await MediaDevices::getUserMedia(std::move(constraints));
    } catch (const std::exception& e) {
        error = errorText(e);
    }
    if (!self || generation != m_generation) {
        // The conference was left while the devices were opening: let them go again.
        releaseStream(stream);
        co_return;
    }
    if (!stream) {
        log(QStringLiteral("[Conference] Failed to acquire media: ") + error);
        m_isCameraOff = true;
        notifyListeners();
        co_return;
    }
    m_localStream = stream;
    if (audioOnly)
        m_isCameraOff = true;
    else
        m_localRenderer->setSrcObject(stream);
    notifyListeners();
}

void ConferenceService::_cleanup()
{
    ++m_generation;
    if (m_localStream) {
        MediaStreamPtr stream = std::move(m_localStream);
        releaseStream(stream);
    }
    m_localStream.reset();
    m_localRenderer->setSrcObject(nullptr);
    disposeParticipants();
    m_isMuted = false;
    m_isCameraOff = false;
    m_allPeersLost = false;
    for (QTimer* timer : std::as_const(m_reconnectTimers)) {
        timer->stop();
        timer->deleteLater();
    }
    m_reconnectTimers.clear();
    m_groupId.reset();
    m_groupName.reset();
    m_mode = ConferenceMode::video;
    m_pendingInviteGroupId.reset();
    m_pendingInviteGroupName.reset();
    m_pendingInviteFromName.reset();
    m_pendingInviteMode = ConferenceMode::video;
    _stopRingtone();
}

QCoro::Task<void> ConferenceService::_playRingtone()
{
    try {
        if (!m_ringtonePlayer)
            throw std::runtime_error("no audio player");
        m_ringtonePlayer->stop();
        m_ringtonePlayer->setLooping(true);
        m_ringtonePlayer->setSource(QStringLiteral("sounds/ringing.mp3"));
        if (!m_ringtonePlayer->play())
            throw std::runtime_error(m_ringtonePlayer->lastError().toStdString());
    } catch (const std::exception& e) {
        log(QStringLiteral("[Conference] Ringtone error: ") + errorText(e));
    }
    co_return;
}

void ConferenceService::_stopRingtone()
{
    if (m_ringtonePlayer)
        m_ringtonePlayer->stop();
}

// --- peer mesh ---

ConferenceParticipantPtr ConferenceService::newParticipant(const QString& peerId) const
{
    if (m_chatService) {
        if (const ChatUser* contact = m_chatService->contacts.find(peerId))
            return std::make_shared<ConferenceParticipant>(contact->avatarUrl, contact->username);
    }
    return std::make_shared<ConferenceParticipant>(std::nullopt, peerId.left(8));
}

bool ConferenceService::isCurrent(const QString& peerId,
                                  const ConferenceParticipantPtr& record) const
{
    const ConferenceParticipantPtr* filed = m_participants.find(peerId);
    return filed && *filed == record;
}

void ConferenceService::disposeParticipants()
{
    const auto records = m_participants.values();
    m_participants.clear();
    for (const ConferenceParticipantPtr& record : records)
        record->dispose();
}

void ConferenceService::cancelReconnectTimer(const QString& peerId)
{
    if (QTimer* timer = m_reconnectTimers.take(peerId)) {
        timer->stop();
        timer->deleteLater();
    }
}

void ConferenceService::_onConfAccept(const QString& from, const QString& frameGroupId)
{
    if (m_state != ConferenceState::active || m_groupId != frameGroupId)
        return;
    if (m_participants.contains(from))
        return;
    if (m_allPeersLost) {
        m_allPeersLost = false;
        notifyListeners();
    }
    _initiateConnectionTo(from);
}

void ConferenceService::_removePeer(const QString& peerId)
{
    const ConferenceParticipantPtr record = m_participants.value(peerId);
    if (!record)
        return;
    m_participants.remove(peerId);
    record->dispose();
    notifyListeners();
}

QCoro::Task<void> ConferenceService::_initiateConnectionTo(QString peerId)
{
    QPointer<ConferenceService> self(this);
    const quint64 generation = m_generation;
    const ConferenceParticipantPtr record = newParticipant(peerId);
    RTCPeerConnectionPtr ours;
    QString error;
    try {
        co_await record->initRenderer();
        // Late results are dropped: the conference was left or rejoined, or another
        // path already set this member up.
        if (!self || generation != m_generation || m_participants.contains(peerId))
            co_return;
        m_participants.insert(peerId, record);

        RTCPeerConnectionPtr pc = co_await _createPC(peerId);
        if (!self || !isCurrent(peerId, record) || record->peerConnection) {
            pc->close();
            co_return;
        }
        record->peerConnection = pc;
        ours = pc;

        const Json constraints{{"offerToReceiveAudio", true},
                               {"offerToReceiveVideo", m_mode == ConferenceMode::video}};
        const RTCSessionDescription offer = co_await pc->createOffer(constraints);
        if (!self || !isCurrent(peerId, record) || record->peerConnection != pc)
            co_return;
        // The member's own offer was applied to this connection meanwhile: its answer
        // stands, ours would undo it.
        if (record->answeringOn == pc.get() || record->remoteDescriptionSet ||
            pc->signalingState() != RTCSignalingState::Stable)
            co_return;
        // From here the glare rule counts this connection as offering, even before
        // the local description has landed.
        record->offeringOn = pc.get();
        co_await pc->setLocalDescription(offer);
        if (!self || !isCurrent(peerId, record) || record->peerConnection != pc)
            co_return;
        if (m_chatService && m_groupId)
            m_chatService->sendConfOffer(peerId, *m_groupId, offer.toMap());
        notifyListeners();
    } catch (const std::exception& e) {
        error = errorText(e);
    }
    // A connection that their offer replaced meanwhile fails quietly: the member
    // goes on with the answering one.
    if (error.isNull() || !self || !isCurrent(peerId, record) ||
        (ours && record->peerConnection != ours))
        co_return;
    // A half-built member is dropped, so a later conf-accept of theirs can start over.
    log(QStringLiteral("[Conference] Connection set-up error for ") + peerId +
        QStringLiteral(": ") + error);
    m_participants.remove(peerId);
    record->dispose();
    notifyListeners();
}

QCoro::Task<void> ConferenceService::_onConfOffer(QString from, Json payload)
{
    if (m_state != ConferenceState::active)
        co_return;
    QPointer<ConferenceService> self(this);
    ConferenceParticipantPtr record = m_participants.value(from);
    if (!record) {
        const ConferenceParticipantPtr created = newParticipant(from);
        co_await created->initRenderer();
        if (!self || m_state != ConferenceState::active)
            co_return;
        record = m_participants.value(from);
        if (!record) {
            record = created;
            m_participants.insert(from, record);
        }
    }

    // Glare: both sides offered to each other. The greater user id's offer survives.
    if (record->peerConnection) {
        QString error;
        bool dropOffer = false;
        try {
            const RTCPeerConnectionPtr pc = record->peerConnection;
            const RTCSignalingState signaling = co_await pc->getSignalingState();
            if (!self)
                co_return;
            if (signaling == RTCSignalingState::HaveLocalOffer ||
                (record->offeringOn == pc.get() && record->peerConnection == pc)) {
                const QString own =
                    m_chatService ? m_chatService->currentUserId().value_or(QString()) : QString();
                if (own > from) {
                    log(QStringLiteral("[Conference] Glare: ignoring offer from ") + from +
                        QStringLiteral(" (we have priority)"));
                    dropOffer = true;
                } else {
                    log(QStringLiteral(
                            "[Conference] Glare: rolling back our offer, accepting from ") +
                        from);
                    pc->close();
                    record->peerConnection.reset();
                    record->remoteDescriptionSet = false;
                    record->pendingCandidates.clear();
                }
            }
        } catch (const std::exception& e) {
            error = errorText(e);
        }
        if (!self || dropOffer)
            co_return;
        if (!error.isNull()) {
            log(QStringLiteral("[Conference] Glare check error: ") + error);
            if (record->peerConnection) {
                record->peerConnection->close();
                record->peerConnection.reset();
            }
            record->remoteDescriptionSet = false;
        }
    }

    QString error;
    try {
        if (!record->peerConnection) {
            const RTCPeerConnectionPtr created = co_await _createPC(from);
            if (!self || !isCurrent(from, record)) {
                created->close();
                co_return;
            }
            if (record->peerConnection) {
                // Our own set-up filed a connection meanwhile. Once its offer is on
                // the way the glare rule decides; before that their offer simply wins.
                if (record->offeringOn == record->peerConnection.get()) {
                    const QString own = m_chatService
                                            ? m_chatService->currentUserId().value_or(QString())
                                            : QString();
                    if (own > from) {
                        log(QStringLiteral("[Conference] Glare: ignoring offer from ") + from +
                            QStringLiteral(" (we have priority)"));
                        created->close();
                        co_return;
                    }
                    log(QStringLiteral(
                            "[Conference] Glare: rolling back our offer, accepting from ") +
                        from);
                    record->pendingCandidates.clear();
                }
                record->peerConnection->close();
                record->remoteDescriptionSet = false;
            }
            record->peerConnection = created;
        }
        const RTCPeerConnectionPtr pc = record->peerConnection;
        record->answeringOn = pc.get();
        co_await pc->setRemoteDescription(RTCSessionDescription::fromMap(payload));
        if (!self)
            co_return;
        co_await record->flushCandidates();
        if (!self)
            co_return;
        const RTCSessionDescription answer = co_await pc->createAnswer();
        if (!self)
            co_return;
        co_await pc->setLocalDescription(answer);
        if (!self)
            co_return;
        if (m_chatService && m_groupId && isCurrent(from, record) && record->peerConnection == pc)
            m_chatService->sendConfAnswer(from, *m_groupId, answer.toMap());
    } catch (const std::exception& e) {
        error = errorText(e);
    }
    if (!self)
        co_return;
    if (!error.isNull()) {
        // A member dropped meanwhile (left, rebuilt) takes its failed set-up with it.
        if (!isCurrent(from, record))
            co_return;
        log(QStringLiteral("[Conference] Error handling offer from ") + from +
            QStringLiteral(": ") + error);
        if (record->peerConnection) {
            record->peerConnection->close();
            record->peerConnection.reset();
        }
        record->remoteDescriptionSet = false;
    }
    notifyListeners();
}

QCoro::Task<void> ConferenceService::_onConfAnswer(QString from, Json payload)
{
    const ConferenceParticipantPtr record = m_participants.value(from);
    if (!record || !record->peerConnection)
        co_return;
    QString error;
    try {
        const RTCPeerConnectionPtr pc = record->peerConnection;
        co_await pc->setRemoteDescription(RTCSessionDescription::fromMap(payload));
        co_await record->flushCandidates();
    } catch (const std::exception& e) {
        error = errorText(e);
    }
    if (!error.isNull())
        log(QStringLiteral("[Conference] Error handling answer from ") + from +
            QStringLiteral(": ") + error);
}

QCoro::Task<void> ConferenceService::_onConfIce(QString from, Json payload)
{
    const ConferenceParticipantPtr record = m_participants.value(from);
    if (!record)
        co_return; // nobody to give it to yet: dropped, not queued
    QString error;
    try {
        co_await record->addIceCandidate(RTCIceCandidate::fromMap(payload));
    } catch (const std::exception& e) {
        error = errorText(e);
    }
    if (!error.isNull())
        log(QStringLiteral("[Conference] Error adding ICE from ") + from + QStringLiteral(": ") +
            error);
}

QCoro::Task<RTCPeerConnectionPtr> ConferenceService::_createPC(QString peerId)
{
    QPointer<ConferenceService> self(this);
    RTCPeerConnectionPtr pc = co_await createPeerConnection(iceConfiguration(), Json::object());
    if (!self) {
        pc->close();
        throw RtcError(QStringLiteral("the conference service is gone"));
    }
    const std::weak_ptr<RTCPeerConnection> weak = pc;
    // Only the member's current connection drives reconnection and its tile; a
    // connection already replaced just reports.
    const auto isCurrentConnection = [self, peerId, weak] {
        const ConferenceParticipantPtr record = self->m_participants.value(peerId);
        return record && record->peerConnection && record->peerConnection == weak.lock();
    };

    pc->onIceCandidate = [self, peerId](const RTCIceCandidate& candidate) {
        if (self && self->m_groupId && self->m_chatService)
            self->m_chatService->sendConfIce(peerId, *self->m_groupId, candidate.toMap());
    };
    pc->onIceConnectionState = [self, peerId, isCurrentConnection](RTCIceConnectionState s) {
        if (!self)
            return;
        log(QStringLiteral("[Conference] ICE state for ") + peerId + QStringLiteral(": ") +
            toString(s));
        if (!isCurrentConnection())
            return;
        switch (s) {
        case RTCIceConnectionState::Disconnected:
            self->_scheduleReconnect(peerId);
            break;
        case RTCIceConnectionState::Failed:
            self->_reconnectPeer(peerId);
            break;
        case RTCIceConnectionState::Connected:
            self->cancelReconnectTimer(peerId);
            break;
        default:
            break;
        }
    };
    pc->onConnectionState = [self, peerId](RTCPeerConnectionState s) {
        if (self)
            log(QStringLiteral("[Conference] Connection state for ") + peerId +
                QStringLiteral(": ") + toString(s));
    };
    pc->onTrack = [self, peerId, isCurrentConnection](const RTCTrackEvent& event) {
        if (!self)
            return;
        log(QStringLiteral("[Conference] onTrack from ") + peerId + QStringLiteral(", streams: ") +
            QString::number(event.streams.size()));
        if (event.streams.isEmpty() || !isCurrentConnection())
            return;
        const ConferenceParticipantPtr record = self->m_participants.value(peerId);
        record->stream = event.streams.first();
        record->renderer->setSrcObject(record->stream);
        self->notifyListeners();
    };
    pc->onAddStream = [self, peerId, isCurrentConnection](const MediaStreamPtr& stream) {
        if (!self)
            return;
        log(QStringLiteral("[Conference] onAddStream from ") + peerId);
        if (!isCurrentConnection())
            return;
        const ConferenceParticipantPtr record = self->m_participants.value(peerId);
        record->stream = stream;
        record->renderer->setSrcObject(stream);
        self->notifyListeners();
    };

    if (m_localStream) {
        for (const MediaStreamTrackPtr& track : m_localStream->getTracks())
            pc->addTrack(track, m_localStream);
    } else {
        co_await pc->addTransceiver(QStringLiteral("audio"), TransceiverDirection::RecvOnly);
        if (m_mode == ConferenceMode::video)
            co_await pc->addTransceiver(QStringLiteral("video"), TransceiverDirection::RecvOnly);
    }
    co_return RTCPeerConnectionPtr(pc);
}

void ConferenceService::_scheduleReconnect(const QString& peerId)
{
    cancelReconnectTimer(peerId);
    auto* timer = new QTimer(this);
    timer->setSingleShot(true);
    m_reconnectTimers.insert(peerId, timer);
    connect(timer, &QTimer::timeout, this, [this, peerId, timer] {
        if (m_reconnectTimers.value(peerId) == timer) {
            m_reconnectTimers.remove(peerId);
            timer->deleteLater();
        }
        const ConferenceParticipantPtr record = m_participants.value(peerId);
        if (m_state == ConferenceState::active && record && record->peerConnection)
            _reconnectPeer(peerId);
    });
    timer->start(m_timings.reconnectMs);
}

QCoro::Task<void> ConferenceService::_reconnectPeer(QString peerId)
{
    cancelReconnectTimer(peerId);
    log(QStringLiteral("[Conference] Attempting to reconnect with ") + peerId);
    if (const ConferenceParticipantPtr record = m_participants.value(peerId)) {
        m_participants.remove(peerId);
        record->dispose();
    }
    if (m_state != ConferenceState::active || !m_groupId)
        co_return;
    if (m_participants.isEmpty()) {
        // The overlay lets the user rejoin or leave; the lost member is not offered to.
        m_allPeersLost = true;
        notifyListeners();
        co_return;
    }
    co_await _initiateConnectionTo(peerId);
}
