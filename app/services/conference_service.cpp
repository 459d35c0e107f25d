/*
 * Runs one user's conference life cycle: invitation, start or join, leave and rejoin, local media,
 * and intake of signalling frames from chat. Frames arrive through a queued connection, are
 * appended to m_signalQueue and handled one at a time, each handler awaited before the next frame.
 * _cleanup increments m_generation; coroutines compare it after each wait and discard their
 * results if the conference was left or restarted. Every state change ends in notifyListeners,
 * which emits changed.
 */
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

QString errorText(const std::exception& e)
{
    return QString::fromUtf8(e.what());
}

} // namespace

// Delegates with default-constructed timings.
ConferenceService::ConferenceService(QObject* parent)
    : ConferenceService(ConferenceTimings{}, parent)
{
}

ConferenceService::ConferenceService(ConferenceTimings timings, QObject* parent)
    : QObject(parent), m_localRenderer(new RTCVideoRenderer(this)), m_media(new LocalMedia(this)),
      m_ringtone(lcConference, QStringLiteral("[Conference] Ringtone error: ")), m_timings(timings)
{
}

// Safe to reach after an explicit dispose: m_disposed makes the second call do nothing.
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
    // initialize runs again after every login: one subscription, so each frame is
    // queued once. Subscribed before the renderer's first wait (GStreamer may still be
    // starting), so no invitation sent meanwhile goes unheard.
    if (m_signalSubscription)
        QObject::disconnect(*m_signalSubscription);
    m_signalSubscription.reset();
    if (chat)
        m_signalSubscription = QObject::connect(
            chat, &ChatService::confSignals, this,
            [this](const Json& frame) { _handleSignal(frame); }, Qt::QueuedConnection);
    // Awaited after the subscription is in place, so frames arriving during this wait are already
    // queued.
    co_await m_localRenderer->initialize();
    if (!self)
        co_return;
}

// Tears down the conference, stops frame intake and empties the queue. m_disposed also makes
// _handleSignal drop any later frames.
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
    m_ringtone.dispose();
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
    // A frame appended while a handler waits is taken by the loop already running rather than
    // starting a second one.
    if (m_processingSignals || m_signalQueue.isEmpty())
        co_return;
    QPointer<ConferenceService> self(this);
    m_processingSignals = true;
    while (!m_signalQueue.isEmpty()) {
        // First in, first out: frames are handled in arrival order.
        Json frame = m_signalQueue.takeFirst();
        QString error;
        try {
            co_await _handleSignalImpl(std::move(frame));
        } catch (const std::exception& e) {
            error = errorText(e);
        } catch (...) {
            error = QStringLiteral("unknown error");
        }
        // If the service died during a handler, the loop stops at once, leaving the rest of the
        // queue unread.
        if (!self)
            co_return;
        if (!error.isNull())
            qCDebug(lcConference).noquote()
                << (QStringLiteral("[Conference] Signal handling error: ") + error);
    }
    m_processingSignals = false;
}

QCoro::Task<void> ConferenceService::_handleSignalImpl(Json frame)
{
    // A throw while reading fields ends only this frame; _processNextSignal catches and logs it.
    const FrameFields fields(frame, "conference frame");
    const QString type = fields.string("type");
    const QString from = fields.string("from");
    // A missing group id reads as empty, which the membership check and the handlers compare
    // against the conference's group id.
    const QString frameGroupId = fields.optString("group_id").value_or(QStringLiteral(""));
    Json payload = decodePayload<std::runtime_error>(fields.find("payload"));

    // Signalling belongs to a running conference, and is taken only from a member of
    // its group: anybody who knows the user's id could otherwise
    // offer a connection and be answered with the camera and microphone.
    const bool signalling = type == QLatin1String("conf-accept") ||
                            type == QLatin1String("conf-leave") ||
                            type == QLatin1String("conf-offer") ||
                            type == QLatin1String("conf-answer") ||
                            type == QLatin1String("conf-ice");
    if (signalling && !m_groupId)
        co_return; // no conference to take part in
    if (signalling && !_fromConferenceMember(from, frameGroupId)) {
        qCDebug(lcConference).noquote()
            << (QStringLiteral("[Conference] Dropped ") + type + QStringLiteral(" from ") + from +
                QStringLiteral(": not a member of the conference's group"));
        co_return;
    }

    // A frame of any other type is dropped without a log. conf-accept and conf-leave are handled
    // without waiting; the set-up that conf-accept starts is not awaited.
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

bool ConferenceService::_fromConferenceMember(const QString& from,
                                              const QString& frameGroupId) const
{
    // Drops the frame unless its group id equals ours, the chat service is present, and that group
    // lists the sender among its members.
    if (!m_groupId || frameGroupId != *m_groupId || !m_chatService)
        return false;
    const ChatGroup* group = m_chatService->groups().find(*m_groupId);
    return group && group->members.contains(from);
}

void ConferenceService::_onConfInvite(const QString& from, const QString& frameGroupId,
                                      const Json& payload)
{
    // A member who starts the conference anew brings back a user who lost every peer.
    if (m_state == ConferenceState::active && m_groupId == frameGroupId && m_allPeersLost) {
        rejoinConference();
        return;
    }
    // Outside idle an invitation is ignored, e.g. one arriving during an active conference of
    // another group.
    if (m_state != ConferenceState::idle)
        return;

    // Checked before anything is recorded, so a malformed invitation leaves no half of
    // itself behind.
    const FrameFields invitation(payload, "invitation");
    const QString name = invitation.optString("group_name").value_or(QStringLiteral("会议"));
    // Any mode but exactly "audio" (missing, another text, another type) is video.
    const Json* mode = invitation.find("mode");
    const bool audio = mode && mode->is_string() && mode->get_ref<const std::string&>() == "audio";
    m_pendingInviteMode = audio ? ConferenceMode::audio : ConferenceMode::video;

    // Falls back to the first eight characters of the id when the sender is not a contact.
    QString inviter = from.left(8);
    if (m_chatService) {
        if (const ChatUser* contact = m_chatService->contacts().find(from))
            inviter = contact->username;
    }
    m_pendingInviteGroupId = frameGroupId;
    m_pendingInviteGroupName = name;
    m_pendingInviteFromName = inviter;
    // The ringtone plays until declineInvite, joinConference or _cleanup stops it.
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
    // The state stays inviting until local media are ready.
    _enter(gid, gname, newMode, ConferenceState::inviting);
    notifyListeners();

    // The invitation goes out before the devices open, so members can accept while acquisition
    // runs.
    if (m_chatService)
        m_chatService->sendConfInvite(gid, gname, conferenceModeName(newMode));

    const quint64 generation = m_generation;
    co_await _acquireLocalMedia();
    if (!self || generation != m_generation)
        co_return; // left while the media were being acquired
    // Active even when acquisition failed; the connections are then built receive-only.
    m_state = ConferenceState::active;
    notifyListeners();
}

QCoro::Task<void> ConferenceService::joinConference(QString gid, QString gname,
                                                    ConferenceMode newMode)
{
    QPointer<ConferenceService> self(this);
    // Unlike startConference, no state check: joining replaces whatever conference data was
    // recorded.
    _enter(gid, gname, newMode, ConferenceState::joining);
    _clearPendingInvite();
    m_pendingInviteMode = ConferenceMode::video;
    notifyListeners();

    _stopRingtone();

    const quint64 generation = m_generation;
    co_await _acquireLocalMedia();
    if (!self || generation != m_generation)
        co_return;
    m_state = ConferenceState::active;
    notifyListeners();

    // Sent only once media are settled. The accept makes each member offer to us, and _createPC
    // then adds our tracks.
    if (m_chatService)
        m_chatService->sendConfAccept(gid);
}

void ConferenceService::_enter(const QString& gid, const QString& gname, ConferenceMode mode,
                               ConferenceState state)
{
    m_groupId = gid;
    m_groupName = gname;
    m_mode = mode;
    m_state = state;
    // Each new conference starts on the front camera.
    m_media->setFrontCamera(true);
}

void ConferenceService::_clearPendingInvite()
{
    m_pendingInviteGroupId.reset();
    m_pendingInviteGroupName.reset();
    m_pendingInviteFromName.reset();
}

void ConferenceService::declineInvite()
{
    _stopRingtone();
    _clearPendingInvite();
    notifyListeners();
}

void ConferenceService::leaveConference()
{
    if (m_groupId && m_chatService)
        m_chatService->sendConfLeave(*m_groupId);
    _cleanup();
    m_state = ConferenceState::ended;
    notifyListeners();
    // ended lasts m_timings.endedMs, then falls back to idle.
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
    // Drops every current record; the accept below makes each member offer anew.
    disposeParticipants();
    // Existing media are kept; only a conference without a stream opens the devices again.
    if (!m_media->stream()) {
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
    m_media->toggleMute();
    notifyListeners();
}

void ConferenceService::toggleCamera()
{
    m_media->toggleCamera();
    notifyListeners();
}

QCoro::Task<void> ConferenceService::switchCamera()
{
    QPointer<ConferenceService> self(this);
    bool switched = false;
    try {
        // A throw leaves switched false, and listeners are then not notified.
        switched = co_await m_media->switchCamera();
    } catch (const std::exception&) {
        // The camera stays as it was; so does the mirroring flag.
    }
    if (self && switched)
        notifyListeners();
}

QCoro::Task<void> ConferenceService::_acquireLocalMedia()
{
    QPointer<ConferenceService> self(this);
    const quint64 generation = m_generation;
    const bool audioOnly = m_mode == ConferenceMode::audio;
    // Audio-only sends no video. Otherwise the camera is asked for an ideal 640 by 480.
    Json constraints =
        audioOnly ? Json{{"audio", true}, {"video", false}}
                  : Json{{"audio", true},
                         {"video", {{"width", {{"ideal", 640}}}, {"height", {{"ideal", 480}}}}}};
    MediaStreamPtr stream;
    QString error;
    try {
        stream = co_await m_media->acquire(std::move(constraints));
    } catch (const std::exception& e) {
        error = errorText(e);
    }
    // Left while the devices were opening: the late stream is already let go.
    if (!self || generation != m_generation)
        co_return;
    // On failure the camera is marked off and the conference continues without local media.
    if (!stream) {
        qCDebug(lcConference).noquote()
            << QStringLiteral("[Conference] Failed to acquire media: ") + error;
        m_media->setCameraOff(true);
        notifyListeners();
        co_return;
    }
    if (audioOnly)
        m_media->setCameraOff(true);
    else
        m_localRenderer->setSrcObject(stream);
    notifyListeners();
}

void ConferenceService::_cleanup()
{
    // Incremented first, so every coroutine still waiting sees the change when it resumes.
    ++m_generation;
    m_media->release();
    m_localRenderer->setSrcObject(nullptr);
    disposeParticipants();
    m_media->resetToggles();
    m_allPeersLost = false;
    // Every pending reconnect timer is stopped, so none fires into the next conference.
    for (QTimer* timer : std::as_const(m_reconnectTimers)) {
        timer->stop();
        timer->deleteLater();
    }
    m_reconnectTimers.clear();
    m_groupId.reset();
    m_groupName.reset();
    m_mode = ConferenceMode::video;
    _clearPendingInvite();
    m_pendingInviteMode = ConferenceMode::video;
    _stopRingtone();
}

QCoro::Task<void> ConferenceService::_playRingtone()
{
    // play is not awaited; this coroutine finishes at once.
    m_ringtone.play(QStringLiteral("sounds/ringing.mp3"));
    co_return;
}

void ConferenceService::_stopRingtone()
{
    m_ringtone.stop();
}

// --- peer mesh ---
