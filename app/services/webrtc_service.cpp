/*
 * Runs one call at a time from signalling frames relayed by ChatService: call-invite, accept,
 * reject and end frames move the call state and ringtone, while offer, answer and ice-candidate
 * frames from the current peer drive the peer connection. _createPC builds the connection from
 * iceConfiguration() and wires its callbacks; _getMedia captures local media and adds its tracks.
 * _cleanup increments m_generation, and each coroutine compares the generation it saved before
 * awaiting, so work from an ended call stops instead of touching the next one. m_localMediaPending
 * and localMediaSettled hold an incoming offer until the callee's tracks are attached.
 */
#include "services/webrtc_service.h"

#include "core/json_fields.h"
#include "core/logging.h"
#include "services/chat_service.h"
#include "services/run_detached.h"

#include <QCoro/QCoroSignal>
#include <QTimer>
#include <exception>
#include <plugins/plugin_registry.h>
#include <plugins/webrtc_plugin.h>
#include <stdexcept>

namespace {

// The relay server run for Quorra: STUN on 3478, TURN over UDP and TCP on 3478, TURN
// over TLS on 5349.
const char* const kRelayHost = "relay.quorra.chat";
const char* const kDefaultTurnUser = "quorra";
const char* const kDefaultTurnCredential = "47302815";

// Read from the registered WebRtcPlugin when there is one, else the fallback, returned as UTF-8
// for the JSON configuration.
std::string setting(const char* key, const char* fallback)
{
    const QString def = QString::fromUtf8(fallback);
    auto* webrtc = plugin<WebRtcPlugin>();
    return (webrtc ? webrtc->setting(QString::fromUtf8(key), def) : def).toStdString();
}

// Received frames: "type" and "from" are texts (absent gives the empty text), the payload
// is decoded when read (absent gives an empty map). A value of another type, or a
// payload that is not a map, fails the handler.
using FrameFields = FieldReader<std::runtime_error>;

QString text(const FrameFields& fields, const char* key)
{
    // An absent key gives the empty text; a value of another type throws.
    return fields.optString(key).value_or(QString());
}

nlohmann::ordered_json payloadOf(const FrameFields& fields)
{
    return decodePayload<std::runtime_error>(fields.find("payload"));
}

// The constraints are built outside the coroutines: GCC cannot keep braced string
// literals in a coroutine frame.
nlohmann::ordered_json mediaConstraints(bool isVideo)
{
    // Audio is always requested; for video the front camera with an ideal 1280x720 frame.
    nlohmann::ordered_json video = false;
    if (isVideo)
        video = {
            {"facingMode", "user"}, {"width", {{"ideal", 1280}}}, {"height", {{"ideal", 720}}}};
    return {{"audio", true}, {"video", video}};
}

nlohmann::ordered_json offerConstraints(bool isVideo)
{
    return {{"offerToReceiveAudio", true}, {"offerToReceiveVideo", isVideo}};
}

} // namespace

nlohmann::ordered_json iceConfiguration()
{
    using J = nlohmann::ordered_json;
    const std::string relay = kRelayHost;
    // The TURN user and credential can be overridden in settings; all three TURN entries share
    // them and the STUN entries carry none.
    const std::string user = setting("webrtc/turn_username", kDefaultTurnUser);
    const std::string credential = setting("webrtc/turn_credential", kDefaultTurnCredential);
    const auto turn = [&](const std::string& url) {
        return J{{"urls", url}, {"username", user}, {"credential", credential}};
    };
    return J{{"iceServers", J::array({
                                J{{"urls", "stun:stun.cloudflare.com:3478"}},
                                J{{"urls", "stun:stun.nextcloud.com:3478"}},
                                J{{"urls", "stun:" + relay + ":3478"}},
                                J{{"urls", "stun:stun.l.google.com:19302"}},
                                J{{"urls", "stun:stun1.l.google.com:19302"}},
                                turn("turn:" + relay + ":3478?transport=udp"),
                                turn("turn:" + relay + ":3478?transport=tcp"),
                                turn("turns:" + relay + ":5349?transport=tcp"),
                            })}};
}

WebRTCService::WebRTCService(QObject* parent)
    : QObject(parent), m_media(new LocalMedia(this)),
      m_ringtone(lcCall, QStringLiteral("[WebRTC] Ringtone error: ")),
      m_localRenderer(new RTCVideoRenderer(this)), m_remoteRenderer(new RTCVideoRenderer(this))
{
}

// Disposes unless dispose() already ran, which is idempotent anyway.
WebRTCService::~WebRTCService()
{
    if (!m_disposed)
        dispose();
}

void WebRTCService::notifyListeners()
{
    Q_EMIT changed();
}

QCoro::Task<void> WebRTCService::initialize(ChatService* chatService)
{
    QPointer<WebRTCService> self(this);
    m_chatService = chatService;
    // A new login subscribes again: the earlier subscriptions go, so that each frame
    // reaches the handlers once.
    if (m_signalSubscription)
        QObject::disconnect(*m_signalSubscription);
    if (m_callSignalSubscription)
        QObject::disconnect(*m_callSignalSubscription);
    m_signalSubscription.reset();
    m_callSignalSubscription.reset();
    // Subscribed before the renderers' first wait (GStreamer may still be starting), so
    // no frame sent meanwhile goes unheard.
    if (chatService)
        subscribe(chatService);
    // The renderers are initialized one after the other; the service may be destroyed during the
    // first wait.
    co_await m_localRenderer->initialize();
    if (!self)
        co_return;
    co_await m_remoteRenderer->initialize();
}

void WebRTCService::subscribe(ChatService* chatService)
{
    // Connections are kept so initialize and dispose can cut them; each frame starts its own
    // detached coroutine, so handlers of several frames can interleave at their awaits.
    m_signalSubscription = QObject::connect(
        chatService, &ChatService::webrtcSignals, this,
        [this](const Json& frame) {
            runDetached(_handleSignal(frame), lcCall(), QStringLiteral("[WebRTC] Signal handling"));
        },
        Qt::QueuedConnection);
    m_callSignalSubscription = QObject::connect(
        chatService, &ChatService::callSignals, this,
        [this](const Json& frame) {
            runDetached(_handleCallSignal(frame), lcCall(),
                        QStringLiteral("[WebRTC] Call signal handling"));
        },
        Qt::QueuedConnection);
}

QCoro::Task<void> WebRTCService::startCall(QString id, QString name, bool isVideo)
{
    // The caller side only rings and invites; the connection is built when call-accept arrives in
    // _handleCallSignal.
    m_peerId = id;
    m_peerName = name;
    m_peerAvatar.reset();
    m_callType = isVideo ? CallType::video : CallType::audio;
    m_isCaller = true;
    m_media->setFrontCamera(true);
    m_callState = CallState::ringing;
    notifyListeners();
    runDetached(_playRingtone(true), lcCall(), QStringLiteral("[WebRTC] Ringtone"));
    if (m_chatService)
        m_chatService->sendCallInvite(id, isVideo);
    co_return;
}

QCoro::Task<void> WebRTCService::answerCall(QString id, bool isVideo)
{
    QPointer<WebRTCService> self(this);
    _stopRingtone();
    m_peerId = id;
    m_callType = isVideo ? CallType::video : CallType::audio;
    m_isCaller = false;
    m_media->setFrontCamera(true);
    m_callState = CallState::connecting;
    // Saved so the awaits below notice a call ended meanwhile by _cleanup.
    const quint64 generation = m_generation;
    notifyListeners();
    // Listeners run inside notifyListeners may already have ended the call, so the generation is
    // checked before accepting.
    if (m_chatService && generation == m_generation)
        m_chatService->sendCallAccept(id);
    // The caller's offer may arrive while the media are being captured; it is answered
    // only once they are attached, so that the answer carries this side's tracks.
    m_localMediaPending = true;
    // On an exception the pending flag is still settled, so a waiting offer is released, and the
    // exception goes on.
    try {
        // A call that ended meanwhile gets neither connection nor media.
        if (generation == m_generation)
            co_await _createPC();
        if (self && generation == m_generation)
            co_await _getMedia(isVideo);
    } catch (...) {
        if (self)
            settleLocalMedia();
        throw;
    }
    if (self)
        settleLocalMedia();
}

bool WebRTCService::fromPeer(const QString& from) const
{
    // False while there is no current peer or the sender is empty.
    return m_peerId && !from.isEmpty() && *m_peerId == from;
}

void WebRTCService::settleLocalMedia()
{
    // Emits only while pending, so repeated calls emit once.
    if (!m_localMediaPending)
        return;
    m_localMediaPending = false;
    Q_EMIT localMediaSettled();
}

void WebRTCService::rejectCall()
{
    // Goes straight to idle, unlike endCall, which passes through ended.
    if (m_peerId && m_chatService)
        m_chatService->sendCallReject(*m_peerId);
    _stopRingtone();
    _cleanup();
    m_callState = CallState::idle;
    notifyListeners();
}

void WebRTCService::endCall()
{
    if (m_peerId && m_chatService)
        m_chatService->sendCallEnd(*m_peerId);
    _stopRingtone();
    _cleanup();
    enterEnded();
}

void WebRTCService::enterEnded()
{
    // The call shows as ended for m_endedDelayMs before returning to idle.
    m_callState = CallState::ended;
    notifyListeners();
    // Each entry into ended has its own delay; it acts only if the state is still ended.
    QTimer::singleShot(m_endedDelayMs, this, [this] {
        if (m_callState != CallState::ended)
            return;
        m_callState = CallState::idle;
        notifyListeners();
    });
}

QCoro::Task<void> WebRTCService::_handleCallSignal(Json frame)
{
    QPointer<WebRTCService> self(this);
    // A field of the wrong type throws and ends this handler.
    const FrameFields fields(frame, "call frame");
    const QString type = text(fields, "type");
    const QString from = text(fields, "from");

    if (type == QLatin1String("call-invite")) {
        if (m_callState != CallState::idle) {
            // Busy: the inviter is told the call is over; nothing changes here.
            if (m_chatService)
                m_chatService->sendCallEnd(from);
            co_return;
        }
        const Json payload = payloadOf(fields);
        m_peerId = from;
        // An unknown caller is named by the first 8 characters of its id.
        const ChatUser* contact = m_chatService ? m_chatService->contacts().find(from) : nullptr;
        if (contact) {
            m_peerName = contact->username;
            m_peerAvatar = contact->avatarUrl;
        } else {
            m_peerName = from.left(8);
            m_peerAvatar.reset();
        }
        // Video only when the payload holds a boolean true "video"; anything else makes an audio
        // call.
        const bool video = payload.is_object() && payload.contains("video") &&
                           payload["video"].is_boolean() && payload["video"].get<bool>();
        m_callType = video ? CallType::video : CallType::audio;
        m_isCaller = false;
        m_callState = CallState::ringing;
        runDetached(_playRingtone(false), lcCall(), QStringLiteral("[WebRTC] Ringtone"));
        notifyListeners();
    } else if (type == QLatin1String("call-accept")) {
        // Only a caller still ringing accepts, and only from its own peer.
        if (!m_isCaller || m_callState != CallState::ringing || !fromPeer(from))
            co_return;
        _stopRingtone();
        m_callState = CallState::connecting;
        const quint64 generation = m_generation;
        notifyListeners();
        if (generation != m_generation)
            co_return;
        // After each await the generation is rechecked, so an accept for a call ended meanwhile
        // sends no offer.
        co_await _createPC();
        if (!self || generation != m_generation)
            co_return;
        co_await _getMedia(m_callType == CallType::video);
        if (!self || generation != m_generation || !m_peerConnection)
            co_return;
        // Held locally across the awaits, as _cleanup resets the member.
        RTCPeerConnectionPtr pc = m_peerConnection;
        const RTCSessionDescription offer =
            co_await pc->createOffer(offerConstraints(m_callType == CallType::video));
        co_await pc->setLocalDescription(offer);
        if (self && m_chatService)
            m_chatService->sendOffer(from, offer.toMap());
    } else if (type == QLatin1String("call-reject") || type == QLatin1String("call-end")) {
        // Only the other party of the current call can end it.
        if (!fromPeer(from))
            co_return;
        _stopRingtone();
        _cleanup();
        enterEnded();
    }
}

QCoro::Task<void> WebRTCService::_handleSignal(Json frame)
{
    QPointer<WebRTCService> self(this);
    const FrameFields fields(frame, "WebRTC frame");
    const QString type = text(fields, "type");
    const QString from = text(fields, "from");
    // Read before the sender check, so a malformed payload fails the handler even from another
    // sender.
    const Json payload = payloadOf(fields);
    // Descriptions and candidates are taken from the other party of the call only.
    if (!fromPeer(from))
        co_return;

    if (type == QLatin1String("offer")) {
        // An offer can arrive before answerCall built the connection; it then builds one and waits
        // until local media are settled.
        if (!m_peerConnection)
            co_await _createPC();
        if (self && m_localMediaPending)
            co_await qCoro(this, &WebRTCService::localMediaSettled);
        // The connection may have been closed by _cleanup while waiting.
        if (!self || !m_peerConnection)
            co_return;
        RTCPeerConnectionPtr pc = m_peerConnection;
        co_await pc->setRemoteDescription(RTCSessionDescription::fromMap(payload));
        const RTCSessionDescription answer = co_await pc->createAnswer();
        co_await pc->setLocalDescription(answer);
        if (self && m_chatService)
            m_chatService->sendAnswer(from, answer.toMap());
    } else if (type == QLatin1String("answer")) {
        // An answer with no connection is dropped.
        if (RTCPeerConnectionPtr pc = m_peerConnection)
            co_await pc->setRemoteDescription(RTCSessionDescription::fromMap(payload));
    } else if (type == QLatin1String("ice-candidate")) {
        // No queue: a candidate that finds no peer connection is dropped.
        if (RTCPeerConnectionPtr pc = m_peerConnection)
            co_await pc->addCandidate(RTCIceCandidate::fromMap(payload));
    }
}

QCoro::Task<void> WebRTCService::_createPC()
{
    QPointer<WebRTCService> self(this);
    const quint64 generation = m_generation;
    RTCPeerConnectionPtr pc = co_await createPeerConnection(iceConfiguration(), Json::object());
    // The call ended or the service went while building: the new connection is closed and never
    // stored.
    if (!self || generation != m_generation) {
        // The call ended while the connection was being built.
        pc->close();
        co_return;
    }
    m_peerConnection = pc;
    // Each callback checks self, as the connection may report after the service is gone.
    pc->onIceCandidate = [this, self](const RTCIceCandidate& candidate) {
        if (self && m_peerId && m_chatService)
            m_chatService->sendIceCandidate(*m_peerId, candidate.toMap());
    };
    pc->onIceConnectionState = [this, self](RTCIceConnectionState state) {
        if (!self)
            return;
        // Connected stops any ringtone still playing.
        if (state == RTCIceConnectionState::Connected) {
            m_callState = CallState::connected;
            _stopRingtone();
            notifyListeners();
        } else if (state == RTCIceConnectionState::Disconnected ||
                   state == RTCIceConnectionState::Failed) {
            // Disconnected or failed ends the call, telling the peer and passing through ended.
            endCall();
        }
    };
    pc->onTrack = [this, self](const RTCTrackEvent& event) {
        if (!self || event.streams.isEmpty())
            return;
        // The first stream of the track event becomes the remote stream shown.
        m_remoteStream = event.streams.first();
        m_remoteRenderer->setSrcObject(m_remoteStream);
        notifyListeners();
    };
}

QCoro::Task<void> WebRTCService::_getMedia(bool isVideo)
{
    QPointer<WebRTCService> self(this);
    const quint64 generation = m_generation;
    const MediaStreamPtr stream = co_await m_media->acquire(mediaConstraints(isVideo));
    // No stream: the call ended while the devices were opening, and they are let go.
    if (!self || !stream)
        co_return;
    m_localRenderer->setSrcObject(stream);
    for (const auto& track : stream->getTracks()) {
        // Rechecked before each track, as every addTrack awaits and the call may end in between.
        if (!self || generation != m_generation)
            co_return; // ended meanwhile: the clean-up released the stream
        if (RTCPeerConnectionPtr pc = m_peerConnection)
            co_await pc->addTrack(track, stream);
    }
    if (self && generation == m_generation)
        notifyListeners();
}

void WebRTCService::_cleanup()
{
    // Incremented first, so coroutines resumed by the steps below already see the call as over.
    ++m_generation;
    m_media->release();
    m_remoteStream.reset();
    if (m_peerConnection) {
        m_peerConnection->close();
        m_peerConnection.reset();
    }
    m_localRenderer->setSrcObject(nullptr);
    m_remoteRenderer->setSrcObject(nullptr);
    m_media->resetToggles();
    m_peerId.reset();
    m_isCaller = false;
    m_peerAvatar.reset();
    // An offer waiting for the callee's media is released (and finds no connection).
    settleLocalMedia();
}

void WebRTCService::toggleMute()
{
    m_media->toggleMute();
    notifyListeners();
}

void WebRTCService::toggleCamera()
{
    m_media->toggleCamera();
    notifyListeners();
}

void WebRTCService::toggleSpeaker()
{
    // A flag only, shown to listeners.
    m_isSpeakerOn = !m_isSpeakerOn;
    notifyListeners();
}

QCoro::Task<void> WebRTCService::switchCamera()
{
    QPointer<WebRTCService> self(this);
    // Listeners hear only of a switch that happened.
    const bool switched = co_await m_media->switchCamera();
    if (self && switched)
        notifyListeners();
}

QCoro::Task<void> WebRTCService::_playRingtone(bool outgoing)
{
    // The caller hears the calling sound, the callee the ringing one.
    m_ringtone.play(QString::fromLatin1(outgoing ? "sounds/calling.mp3" : "sounds/ringing.mp3"));
    co_return;
}

void WebRTCService::_stopRingtone()
{
    m_ringtone.stop();
}

void WebRTCService::dispose()
{
    // Only the first call acts; cleanup comes before the subscriptions and renderers are let go.
    if (m_disposed)
        return;
    m_disposed = true;
    _cleanup();
    if (m_signalSubscription)
        QObject::disconnect(*m_signalSubscription);
    if (m_callSignalSubscription)
        QObject::disconnect(*m_callSignalSubscription);
    m_signalSubscription.reset();
    m_callSignalSubscription.reset();
    m_ringtone.dispose();
    m_localRenderer->dispose();
    m_remoteRenderer->dispose();
}
