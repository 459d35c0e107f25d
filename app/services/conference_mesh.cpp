// The peer mesh of a conference: one connection per member, offers, answers and
// candidates, and reconnection of a member whose connection failed.

#include "services/conference_service.h"

#include "core/json_fields.h"
#include "core/logging.h"
#include "services/chat_service.h"
#include "services/webrtc_service.h"

#include <QTimer>
#include <stdexcept>

namespace {

using Json = nlohmann::ordered_json;
using FrameFields = FieldReader<std::runtime_error>;

// Turns an exception into log text; callers keep the result in a QString that starts out null and
// test isNull() to tell whether anything failed.
QString errorText(const std::exception& e)
{
    return QString::fromUtf8(e.what());
}

} // namespace

// Builds a record but does not file it in m_participants; callers decide that. A known contact
// brings its avatar and username. Anyone else gets no avatar and the first eight characters of
// their id, e.g. an id of twenty characters shows as its first eight.
ConferenceParticipantPtr ConferenceService::newParticipant(const QString& peerId) const
{
    if (m_chatService) {
        if (const ChatUser* contact = m_chatService->contacts().find(peerId))
            return std::make_shared<ConferenceParticipant>(contact->avatarUrl, contact->username);
    }
    return std::make_shared<ConferenceParticipant>(std::nullopt, peerId.left(8));
}

// Compares the pointers, not the contents: true only while the map still holds this very record
// for peerId. Coroutines call it after a wait to learn whether the member was removed or replaced
// meanwhile.
bool ConferenceService::isCurrent(const QString& peerId,
                                  const ConferenceParticipantPtr& record) const
{
    const ConferenceParticipantPtr* filed = m_participants.find(peerId);
    return filed && *filed == record;
}

void ConferenceService::disposeParticipants()
{
    // The map is copied and emptied before any record is disposed. Callbacks fired while the
    // connections close look the member up and find no record.
    const auto records = m_participants.values();
    m_participants.clear();
    for (const ConferenceParticipantPtr& record : records)
        record->dispose();
}

void ConferenceService::cancelReconnectTimer(const QString& peerId)
{
    // Taking the timer out of the map first means a second cancel for the same member finds
    // nothing. A member without a pending timer is left as it is; deleteLater defers destruction
    // to the event loop.
    if (QTimer* timer = m_reconnectTimers.take(peerId)) {
        timer->stop();
        timer->deleteLater();
    }
}

// Runs on a member's conf-accept. Only an active conference of the same group reacts, and it
// reacts by offering to the accepting member, who then waits for offers.
void ConferenceService::_onConfAccept(const QString& from, const QString& frameGroupId)
{
    if (m_state != ConferenceState::active || m_groupId != frameGroupId)
        return;
    if (const ConferenceParticipantPtr known = m_participants.value(from)) {
        // Already in the mesh, or their offer is being answered: nothing to do.
        const bool answering =
            known->peerConnection && known->answeringOn == known->peerConnection.get();
        if (known->remoteDescriptionSet || answering)
            return;
        // Our offer to them was never answered: they came back (after a crash or a
        // lost network) once our rebuild's offer had gone out to nobody. They only
        // wait for offers, so this is a fresh join: start over with a new offer.
        cancelReconnectTimer(from);
        // Removed from the map before disposal, so the new set-up below does not find the old
        // record and return early.
        m_participants.remove(from);
        known->dispose();
    }
    // A newcomer ends the all-lost state, and the overlay is withdrawn before the new connection
    // is even built.
    if (m_allPeersLost) {
        m_allPeersLost = false;
        notifyListeners();
    }
    // The task is not awaited. It runs up to its first wait and then continues on its own,
    // interleaved with later frames.
    _initiateConnectionTo(from);
}

void ConferenceService::_removePeer(const QString& peerId)
{
    // A conf-leave from someone with no record (never joined, already dropped) changes nothing and
    // notifies nobody. A pending reconnect timer of theirs is not cancelled here; when it fires it
    // finds no record and does not reconnect.
    const ConferenceParticipantPtr record = m_participants.value(peerId);
    if (!record)
        return;
    m_participants.remove(peerId);
    record->dispose();
    notifyListeners();
}

// Builds the offering side: record, renderer, connection, offer, local description, then the offer
// goes out through chat. Accept, offer, leave and reconnect handlers can run during every wait, so
// each resume re-checks that the service exists and that this record is still the one filed.
QCoro::Task<void> ConferenceService::_initiateConnectionTo(QString peerId)
{
    // The QPointer turns null if the service is destroyed during a wait; no member is touched
    // before it is checked.
    QPointer<ConferenceService> self(this);
    // _cleanup increments m_generation. A different value after the wait means the conference was
    // left or restarted.
    const quint64 generation = m_generation;
    const ConferenceParticipantPtr record = newParticipant(peerId);
    // Stays null until our connection is filed. The error path uses it to tell whether a failure
    // concerns the connection the record still uses.
    RTCPeerConnectionPtr ours;
    QString error;
    try {
        co_await record->initRenderer();
        // Late results are dropped: the conference was left or rejoined, or another
        // path already set this member up.
        if (!self || generation != m_generation || m_participants.contains(peerId))
            co_return;
        // Filed only after the renderer is ready, and only if no other path filed a record for
        // this member during that wait.
        m_participants.insert(peerId, record);

        RTCPeerConnectionPtr pc = co_await _createPC(peerId);
        // A connection already on the record means _onConfOffer gave this record its answering
        // connection while _createPC waited. Ours is closed and theirs is kept.
        if (!self || !isCurrent(peerId, record) || record->peerConnection) {
            pc->close();
            co_return;
        }
        record->peerConnection = pc;
        ours = pc;

        // Audio is always requested. Video follows the mode, e.g. an audio conference sends
        // offerToReceiveVideo false.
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
        // The member's answer can only be applied after this completes. _onConfAnswer ignores a
        // member whose record has no connection.
        co_await pc->setLocalDescription(offer);
        if (!self || !isCurrent(peerId, record) || record->peerConnection != pc)
            co_return;
        // Nothing is sent once the group id is gone, e.g. after _cleanup reset it during the wait.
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
    qCDebug(lcConference).noquote()
        << (QStringLiteral("[Conference] Connection set-up error for ") + peerId +
            QStringLiteral(": ") + error);
    // Removing the record lets a later conf-accept from this member pass the known-record check
    // and start a fresh set-up.
    m_participants.remove(peerId);
    record->dispose();
    notifyListeners();
}

// Answers a member's offer. A missing record is created, renderer first. After the glare check a
// connection is made if needed, the remote description applied, queued candidates flushed and the
// answer sent.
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
        // Re-read after the wait, because _initiateConnectionTo may have filed its own record for
        // this member meanwhile. That record is used and the one created here is never filed.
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
            // Reading the state is itself a wait, so the record may change before the checks
            // below.
            const RTCSignalingState signaling = co_await pc->getSignalingState();
            if (!self)
                co_return;
            // We count as offering when the connection reports a local offer, or when
            // _initiateConnectionTo has marked it through offeringOn even though its local
            // description has not landed yet.
            if (signaling == RTCSignalingState::HaveLocalOffer ||
                (record->offeringOn == pc.get() && record->peerConnection == pc)) {
                const QString own =
                    m_chatService ? m_chatService->currentUserId().value_or(QString()) : QString();
                // User ids are compared as strings and the greater one keeps its offer. With our
                // id "b7", an offer from "a3" is ignored, while one from "c1" makes us drop our
                // own connection.
                if (own > from) {
                    qCDebug(lcConference).noquote()
                        << (QStringLiteral("[Conference] Glare: ignoring offer from ") + from +
                            QStringLiteral(" (we have priority)"));
                    dropOffer = true;
                } else {
                    qCDebug(lcConference).noquote()
                        << (QStringLiteral(
                                "[Conference] Glare: rolling back our offer, accepting from ") +
                            from);
                    // Rolling back here means discarding our connection entirely; a fresh one is
                    // built below for their offer. Queued candidates belonged to the old
                    // negotiation.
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
        // A failed check discards whatever connection the record holds, so the next block starts
        // from a new one.
        if (!error.isNull()) {
            qCDebug(lcConference).noquote()
                << (QStringLiteral("[Conference] Glare check error: ") + error);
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
            // Runs when the record had no connection, or the glare check just dropped ours.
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
                        qCDebug(lcConference).noquote()
                            << (QStringLiteral("[Conference] Glare: ignoring offer from ") + from +
                                QStringLiteral(" (we have priority)"));
                        created->close();
                        co_return;
                    }
                    qCDebug(lcConference).noquote()
                        << (QStringLiteral(
                                "[Conference] Glare: rolling back our offer, accepting from ") +
                            from);
                    record->pendingCandidates.clear();
                }
                // Closed whether or not it had offered. From here on the record uses the
                // connection made for their offer.
                record->peerConnection->close();
                record->remoteDescriptionSet = false;
            }
            record->peerConnection = created;
        }
        const RTCPeerConnectionPtr pc = record->peerConnection;
        // Marked before the description is applied. An offer coroutine of ours that resumes
        // meanwhile sees the mark and does not send its offer over this answer.
        record->answeringOn = pc.get();
        co_await pc->setRemoteDescription(RTCSessionDescription::fromMap(payload));
        if (!self)
            co_return;
        // flushCandidates sets remoteDescriptionSet, then feeds the candidates that arrived early,
        // in order.
        co_await record->flushCandidates();
        if (!self)
            co_return;
        const RTCSessionDescription answer = co_await pc->createAnswer();
        if (!self)
            co_return;
        co_await pc->setLocalDescription(answer);
        if (!self)
            co_return;
        // The answer is sent only while this record and connection are still current; a replaced
        // connection's answer is not sent.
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
        qCDebug(lcConference).noquote()
            << (QStringLiteral("[Conference] Error handling offer from ") + from +
                QStringLiteral(": ") + error);
        if (record->peerConnection) {
            record->peerConnection->close();
            record->peerConnection.reset();
        }
        record->remoteDescriptionSet = false;
    }
    // Runs on success and after a handled error, but not when the member was dropped meanwhile.
    notifyListeners();
}

QCoro::Task<void> ConferenceService::_onConfAnswer(QString from, Json payload)
{
    // An answer for a member with no record or no connection is ignored. Errors are only logged,
    // and the record keeps its connection.
    const ConferenceParticipantPtr record = m_participants.value(from);
    if (!record || !record->peerConnection)
        co_return;
    QString error;
    try {
        const RTCPeerConnectionPtr pc = record->peerConnection;
        co_await pc->setRemoteDescription(RTCSessionDescription::fromMap(payload));
        // Candidates that arrived before the answer were queued by addIceCandidate and are applied
        // only now.
        co_await record->flushCandidates();
    } catch (const std::exception& e) {
        error = errorText(e);
    }
    if (!error.isNull())
        qCDebug(lcConference).noquote()
            << (QStringLiteral("[Conference] Error handling answer from ") + from +
                QStringLiteral(": ") + error);
}

QCoro::Task<void> ConferenceService::_onConfIce(QString from, Json payload)
{
    const ConferenceParticipantPtr record = m_participants.value(from);
    if (!record)
        co_return; // nobody to give it to yet: dropped, not queued
    QString error;
    try {
        // Queued in the record until a remote description is applied; afterwards handed to the
        // connection at once.
        co_await record->addIceCandidate(RTCIceCandidate::fromMap(payload));
    } catch (const std::exception& e) {
        error = errorText(e);
    }
    if (!error.isNull())
        qCDebug(lcConference).noquote() << (QStringLiteral("[Conference] Error adding ICE from ") +
                                            from + QStringLiteral(": ") + error);
}

// Creates a connection and wires its callbacks. The callbacks capture the QPointer and the member
// id, never the record, and look the record up on each call, so they do nothing harmful after the
// record is removed or replaced.
QCoro::Task<RTCPeerConnectionPtr> ConferenceService::_createPC(QString peerId)
{
    QPointer<ConferenceService> self(this);
    RTCPeerConnectionPtr pc = co_await createPeerConnection(iceConfiguration(), Json::object());
    // If the service went away during creation, the connection is closed and the caller's await
    // throws.
    if (!self) {
        pc->close();
        throw RtcError(QStringLiteral("the conference service is gone"));
    }
    // A weak pointer, so the callbacks stored on pc do not hold pc itself alive through a cycle.
    const std::weak_ptr<RTCPeerConnection> weak = pc;
    // Only the member's current connection drives reconnection and its tile; a
    // connection already replaced just reports.
    const auto isCurrentConnection = [self, peerId, weak] {
        const ConferenceParticipantPtr record = self->m_participants.value(peerId);
        return record && record->peerConnection && record->peerConnection == weak.lock();
    };

    // Every local candidate is sent to the member straight away; nothing is queued on this side.
    pc->onIceCandidate = [self, peerId](const RTCIceCandidate& candidate) {
        if (self && self->m_groupId && self->m_chatService)
            self->m_chatService->sendConfIce(peerId, *self->m_groupId, candidate.toMap());
    };
    // Disconnected may recover, so it only arms a timer. Failed rebuilds at once. Connected
    // cancels a timer that an earlier Disconnected armed.
    pc->onIceConnectionState = [self, peerId, isCurrentConnection](RTCIceConnectionState s) {
        if (!self)
            return;
        qCDebug(lcConference).noquote() << (QStringLiteral("[Conference] ICE state for ") + peerId +
                                            QStringLiteral(": ") + toString(s));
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
            qCDebug(lcConference).noquote()
                << (QStringLiteral("[Conference] Connection state for ") + peerId +
                    QStringLiteral(": ") + toString(s));
    };
    pc->onTrack = [self, peerId, isCurrentConnection](const RTCTrackEvent& event) {
        if (!self)
            return;
        qCDebug(lcConference).noquote()
            << (QStringLiteral("[Conference] onTrack from ") + peerId +
                QStringLiteral(", streams: ") + QString::number(event.streams.size()));
        // Only the event's first stream becomes the tile's stream; an event with no stream is
        // ignored.
        if (event.streams.isEmpty() || !isCurrentConnection())
            return;
        // Not null: isCurrentConnection just found this member's record.
        const ConferenceParticipantPtr record = self->m_participants.value(peerId);
        record->stream = event.streams.first();
        record->renderer->setSrcObject(record->stream);
        self->notifyListeners();
    };
    pc->onAddStream = [self, peerId, isCurrentConnection](const MediaStreamPtr& stream) {
        if (!self)
            return;
        qCDebug(lcConference).noquote()
            << (QStringLiteral("[Conference] onAddStream from ") + peerId);
        if (!isCurrentConnection())
            return;
        const ConferenceParticipantPtr record = self->m_participants.value(peerId);
        record->stream = stream;
        record->renderer->setSrcObject(stream);
        self->notifyListeners();
    };

    // With local media, every local track is sent. Without it (acquisition failed or still
    // running), receive-only transceivers are added so the member's audio still arrives, and in
    // video mode their video too.
    if (const MediaStreamPtr local = m_media->stream()) {
        for (const MediaStreamTrackPtr& track : local->getTracks())
            pc->addTrack(track, local);
    } else {
        co_await pc->addTransceiver(QStringLiteral("audio"), TransceiverDirection::RecvOnly);
        if (m_mode == ConferenceMode::video)
            co_await pc->addTransceiver(QStringLiteral("video"), TransceiverDirection::RecvOnly);
    }
    co_return RTCPeerConnectionPtr(pc);
}

// One single-shot timer per member. A second Disconnected replaces the earlier timer, so the
// m_timings.reconnectMs delay starts over.
void ConferenceService::_scheduleReconnect(const QString& peerId)
{
    cancelReconnectTimer(peerId);
    auto* timer = new QTimer(this);
    timer->setSingleShot(true);
    m_reconnectTimers.insert(peerId, timer);
    connect(timer, &QTimer::timeout, this, [this, peerId, timer] {
        // Removes only itself from the map, so a timer that replaced this one stays filed.
        if (m_reconnectTimers.value(peerId) == timer) {
            m_reconnectTimers.remove(peerId);
            timer->deleteLater();
        }
        const ConferenceParticipantPtr record = m_participants.value(peerId);
        // Rebuilds only if the conference is still active and the member still has a record with a
        // connection.
        if (m_state == ConferenceState::active && record && record->peerConnection)
            _reconnectPeer(peerId);
    });
    timer->start(m_timings.reconnectMs);
}

// Rebuilds a member's link from scratch: the old record is disposed and a new offer goes out. If
// that member was the last one, no offer is made and the all-lost overlay appears instead.
QCoro::Task<void> ConferenceService::_reconnectPeer(QString peerId)
{
    cancelReconnectTimer(peerId);
    qCDebug(lcConference).noquote()
        << (QStringLiteral("[Conference] Attempting to reconnect with ") + peerId);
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
    QPointer<ConferenceService> self(this);
    // Awaited, so the check below sees the record as set up or dropped.
    co_await _initiateConnectionTo(peerId);
    if (!self)
        co_return;
    // A member that died is offered to in vain: no answer comes and the new connection
    // never gets far enough to fail. Without a deadline several members dying at once
    // would keep each other's records alive and the user would never see the loss.
    const ConferenceParticipantPtr record = m_participants.value(peerId);
    // Nothing to watch if the set-up was dropped, or if an answer or their own offer was already
    // applied.
    if (!record || record->remoteDescriptionSet)
        co_return;
    // The timer holds a weak pointer so it does not keep the record alive; a record already
    // released makes lock() fail and the check is skipped.
    const std::weak_ptr<ConferenceParticipant> weak = record;
    QTimer::singleShot(m_timings.rebuildAnswerMs, this, [this, peerId, weak] {
        if (const ConferenceParticipantPtr pending = weak.lock())
            _dropUnansweredPeer(peerId, pending);
    });
}

// Gives up on a rebuilt member that has not answered within m_timings.rebuildAnswerMs.
void ConferenceService::_dropUnansweredPeer(const QString& peerId,
                                            const ConferenceParticipantPtr& record)
{
    // Answered (or their own offer taken) meanwhile, replaced, or the conference is over.
    if (m_state != ConferenceState::active || !isCurrent(peerId, record) ||
        record->remoteDescriptionSet)
        return;
    qCDebug(lcConference).noquote() << (QStringLiteral("[Conference] No answer from ") + peerId +
                                        QStringLiteral(" after reconnecting, giving up"));
    cancelReconnectTimer(peerId);
    m_participants.remove(peerId);
    record->dispose();
    // Losing the last member this way raises the all-lost flag, as _reconnectPeer does.
    if (m_participants.isEmpty())
        m_allPeersLost = true;
    notifyListeners();
}
