#include "services/webrtc_service.h"

#include "rtc/media_devices.h"
#include "services/chat_service.h"

#include <QCoro/QCoroSignal>
#include <QDebug>
#include <QTimer>
#include <exception>
#include <plugins/audio_player_plugin.h>
#include <plugins/plugin_registry.h>
#include <plugins/webrtc_plugin.h>

namespace {

// The relay server run for Quorra: STUN on 3478, TURN over UDP and TCP on 3478, TURN
// over TLS on 5349.
const char* const kRelayHost = "relay.quorra.chat";
const char* const kDefaultTurnUser = "quorra";
const char* const kDefaultTurnCredential = "47302815";

std::string setting(const char* key, const char* fallback)
{
    const QString def = QString::fromUtf8(fallback);
    auto* webrtc = plugin<WebRtcPlugin>();
    return (webrtc ? webrtc->setting(QString::fromUtf8(key), def) : def).toStdString();
}

QString textOf(const nlohmann::ordered_json& frame, const char* key)
{
    if (frame.is_object() && frame.contains(key) && frame[key].is_string())
        return QString::fromStdString(frame[key].get<std::string>());
    return {};
}

// The frame's payload: JSON text is decoded (malformed text throws), a map is taken as it
// is, anything else gives an empty map.
nlohmann::ordered_json decodePayload(const nlohmann::ordered_json& frame)
{
    if (!frame.is_object() || !frame.contains("payload"))
        return nlohmann::ordered_json::object();
    const auto& payload = frame["payload"];
    if (payload.is_string())
        return nlohmann::ordered_json::parse(payload.get<std::string>());
    if (payload.is_object())
        return payload;
    return nlohmann::ordered_json::object();
}

// The constraints are built outside the coroutines: GCC cannot keep braced string
// literals in a coroutine frame.
nlohmann::ordered_json mediaConstraints(bool isVideo)
{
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

// Handlers run without anyone awaiting them; a failure ends the handler and is reported
// like any uncaught asynchronous error, and the engine keeps the state it had reached.
QCoro::Task<void> reportFailure(QCoro::Task<void> task)
{
    try {
        co_await std::move(task);
    } catch (const std::exception& e) {
        qWarning().noquote() << "Unhandled asynchronous error:" << e.what();
    }
}

void runDetached(QCoro::Task<void> task)
{
    reportFailure(std::move(task));
}

} // namespace

QString toString(CallState state)
{
    switch (state) {
    case CallState::idle:
        return QStringLiteral("CallState.idle");
    case CallState::ringing:
        return QStringLiteral("CallState.ringing");
    case CallState::connecting:
        return QStringLiteral("CallState.connecting");
    case CallState::connected:
        return QStringLiteral("CallState.connected");
    case CallState::ended:
        return QStringLiteral("CallState.ended");
    }
    return {};
}

QString toString(CallType type)
{
    return type == CallType::video ? QStringLiteral("CallType.video")
                                   : QStringLiteral("CallType.audio");
}

nlohmann::ordered_json iceConfiguration()
{
    using J = nlohmann::ordered_json;
    const std::string relay = kRelayHost;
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
    : QObject(parent), localRenderer(new RTCVideoRenderer(this)),
      remoteRenderer(new RTCVideoRenderer(this))
{
    if (auto* players = plugin<AudioPlayerPlugin>())
        _ringtonePlayer = players->createPlayer();
}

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
    _chatService = chatService;
    co_await localRenderer->initialize();
    co_await remoteRenderer->initialize();
    if (!self)
        co_return;
    // A new login subscribes again: the earlier subscriptions go, so that each frame
    // reaches the handlers once.
    if (_signalSubscription)
        QObject::disconnect(*_signalSubscription);
    if (_callSignalSubscription)
        QObject::disconnect(*_callSignalSubscription);
    _signalSubscription.reset();
    _callSignalSubscription.reset();
    if (!chatService)
        co_return;
    _signalSubscription = QObject::connect(
        chatService, &ChatService::webrtcSignals, this,
        [this](const Json& frame) { runDetached(_handleSignal(frame)); }, Qt::QueuedConnection);
    _callSignalSubscription = QObject::connect(
        chatService, &ChatService::callSignals, this,
        [this](const Json& frame) { runDetached(_handleCallSignal(frame)); }, Qt::QueuedConnection);
}

QCoro::Task<void> WebRTCService::startCall(QString id, QString name, bool isVideo)
{
    peerId = id;
    peerName = name;
    peerAvatar.reset();
    callType = isVideo ? CallType::video : CallType::audio;
    isCaller = true;
    isFrontCamera = true;
    callState = CallState::ringing;
    notifyListeners();
    runDetached(_playRingtone(true));
    if (_chatService)
        _chatService->sendCallInvite(id, isVideo);
    co_return;
}

QCoro::Task<void> WebRTCService::answerCall(QString id, bool isVideo)
{
    QPointer<WebRTCService> self(this);
    _stopRingtone();
    peerId = id;
    callType = isVideo ? CallType::video : CallType::audio;
    isCaller = false;
    isFrontCamera = true;
    callState = CallState::connecting;
    notifyListeners();
    if (_chatService)
        _chatService->sendCallAccept(id);
    // The caller's offer may arrive while the media are being captured; it is answered
    // only once they are attached, so that the answer carries this side's tracks.
    m_localMediaPending = true;
    try {
        co_await _createPC();
        if (self)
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
    return peerId && !from.isEmpty() && *peerId == from;
}

void WebRTCService::settleLocalMedia()
{
    if (!m_localMediaPending)
        return;
    m_localMediaPending = false;
    Q_EMIT localMediaSettled();
}

void WebRTCService::rejectCall()
{
    if (peerId && _chatService)
        _chatService->sendCallReject(*peerId);
    _stopRingtone();
    _cleanup();
    callState = CallState::idle;
    notifyListeners();
}

void WebRTCService::endCall()
{
    if (peerId && _chatService)
        _chatService->sendCallEnd(*peerId);
    _stopRingtone();
    _cleanup();
    enterEnded();
}

void WebRTCService::enterEnded()
{
    callState = CallState::ended;
    notifyListeners();
    // Each entry into ended has its own delay; it acts only if the state is still ended.
    QTimer::singleShot(m_endedDelayMs, this, [this] {
        if (callState != CallState::ended)
            return;
        callState = CallState::idle;
        notifyListeners();
    });
}

QCoro::Task<void> WebRTCService::_handleCallSignal(Json frame)
{
    QPointer<WebRTCService> self(this);
    const QString type = textOf(frame, "type");
    const QString from = textOf(frame, "from");

    if (type == QLatin1String("call-invite")) {
        if (callState != CallState::idle) {
            // Busy: the inviter is told the call is over; nothing changes here.
            if (_chatService)
                _chatService->sendCallEnd(from);
            co_return;
        }
        const Json payload = decodePayload(frame);
        peerId = from;
        const ChatUser* contact = _chatService ? _chatService->contacts().find(from) : nullptr;
        if (contact) {
            peerName = contact->username;
            peerAvatar = contact->avatarUrl;
        } else {
            peerName = from.left(8);
            peerAvatar.reset();
        }
        const bool video = payload.is_object() && payload.contains("video") &&
                           payload["video"].is_boolean() && payload["video"].get<bool>();
        callType = video ? CallType::video : CallType::audio;
        isCaller = false;
        callState = CallState::ringing;
        runDetached(_playRingtone(false));
        notifyListeners();
    } else if (type == QLatin1String("call-accept")) {
        if (!isCaller || callState != CallState::ringing || !fromPeer(from))
            co_return;
        _stopRingtone();
        callState = CallState::connecting;
        notifyListeners();
        co_await _createPC();
        if (!self)
            co_return;
        co_await _getMedia(callType == CallType::video);
        if (!self || !_peerConnection)
            co_return;
        RTCPeerConnectionPtr pc = _peerConnection;
        const RTCSessionDescription offer =
            co_await pc->createOffer(offerConstraints(callType == CallType::video));
        co_await pc->setLocalDescription(offer);
        if (self && _chatService)
            _chatService->sendOffer(from, offer.toMap());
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
    const QString type = textOf(frame, "type");
    const QString from = textOf(frame, "from");
    const Json payload = decodePayload(frame);
    // Descriptions and candidates are taken from the other party of the call only.
    if (!fromPeer(from))
        co_return;

    if (type == QLatin1String("offer")) {
        if (!_peerConnection)
            co_await _createPC();
        if (self && m_localMediaPending)
            co_await qCoro(this, &WebRTCService::localMediaSettled);
        if (!self || !_peerConnection)
            co_return;
        RTCPeerConnectionPtr pc = _peerConnection;
        co_await pc->setRemoteDescription(RTCSessionDescription::fromMap(payload));
        const RTCSessionDescription answer = co_await pc->createAnswer();
        co_await pc->setLocalDescription(answer);
        if (self && _chatService)
            _chatService->sendAnswer(from, answer.toMap());
    } else if (type == QLatin1String("answer")) {
        if (RTCPeerConnectionPtr pc = _peerConnection)
            co_await pc->setRemoteDescription(RTCSessionDescription::fromMap(payload));
    } else if (type == QLatin1String("ice-candidate")) {
        // No queue: a candidate that finds no peer connection is dropped.
        if (RTCPeerConnectionPtr pc = _peerConnection)
            co_await pc->addCandidate(RTCIceCandidate::fromMap(payload));
    }
}

QCoro::Task<void> WebRTCService::_createPC()
{
    QPointer<WebRTCService> self(this);
    RTCPeerConnectionPtr pc = co_await createPeerConnection(iceConfiguration(), Json::object());
    if (!self)
        co_return;
    _peerConnection = pc;
    pc->onIceCandidate = [this, self](const RTCIceCandidate& candidate) {
        if (self && peerId && _chatService)
            _chatService->sendIceCandidate(*peerId, candidate.toMap());
    };
    pc->onIceConnectionState = [this, self](RTCIceConnectionState state) {
        if (!self)
            return;
        if (state == RTCIceConnectionState::Connected) {
            callState = CallState::connected;
            _stopRingtone();
            notifyListeners();
        } else if (state == RTCIceConnectionState::Disconnected ||
                   state == RTCIceConnectionState::Failed) {
            endCall();
        }
    };
    pc->onTrack = [this, self](const RTCTrackEvent& event) {
        if (!self || event.streams.isEmpty())
            return;
        remoteStream = event.streams.first();
        remoteRenderer->setSrcObject(remoteStream);
        notifyListeners();
    };
}

QCoro::Task<void> WebRTCService::_getMedia(bool isVideo)
{
    QPointer<WebRTCService> self(this);
    MediaStreamPtr stream = co_await MediaDevices::getUserMedia(mediaConstraints(isVideo));
    if (!self) {
        stream->dispose();
        co_return;
    }
    localStream = stream;
    localRenderer->setSrcObject(stream);
    for (const auto& track : stream->getTracks())
        if (RTCPeerConnectionPtr pc = _peerConnection)
            co_await pc->addTrack(track, stream);
    if (self)
        notifyListeners();
}

void WebRTCService::_cleanup()
{
    if (localStream) {
        for (const auto& track : localStream->getTracks())
            track->stop();
        localStream->dispose();
    }
    localStream.reset();
    remoteStream.reset();
    if (_peerConnection) {
        _peerConnection->close();
        _peerConnection.reset();
    }
    localRenderer->setSrcObject(nullptr);
    remoteRenderer->setSrcObject(nullptr);
    isMuted = false;
    isCameraOff = false;
    peerId.reset();
    isCaller = false;
    peerAvatar.reset();
    // An offer waiting for the callee's media is released (and finds no connection).
    settleLocalMedia();
}

void WebRTCService::toggleMute()
{
    isMuted = !isMuted;
    if (localStream)
        for (const auto& track : localStream->getAudioTracks())
            track->setEnabled(!isMuted);
    notifyListeners();
}

void WebRTCService::toggleCamera()
{
    isCameraOff = !isCameraOff;
    if (localStream)
        for (const auto& track : localStream->getVideoTracks())
            track->setEnabled(!isCameraOff);
    notifyListeners();
}

void WebRTCService::toggleSpeaker()
{
    isSpeakerOn = !isSpeakerOn;
    notifyListeners();
}

QCoro::Task<void> WebRTCService::switchCamera()
{
    QPointer<WebRTCService> self(this);
    const auto videos = localStream ? localStream->getVideoTracks() : QList<MediaStreamTrackPtr>();
    if (videos.isEmpty())
        co_return;
    co_await MediaDevices::switchCamera(videos.first());
    if (!self)
        co_return;
    isFrontCamera = !isFrontCamera;
    notifyListeners();
}

QCoro::Task<void> WebRTCService::_playRingtone(bool outgoing)
{
    try {
        if (!_ringtonePlayer)
            throw std::runtime_error("no audio player");
        _ringtonePlayer->stop();
        _ringtonePlayer->setLooping(true);
        _ringtonePlayer->setSource(
            QString::fromLatin1(outgoing ? "sounds/calling.mp3" : "sounds/ringing.mp3"));
        if (!_ringtonePlayer->play())
            throw std::runtime_error(_ringtonePlayer->lastError().toStdString());
    } catch (const std::exception& e) {
        qDebug().noquote() << QString::fromLatin1("[WebRTC] Ringtone error: ") +
                                  QString::fromStdString(e.what());
    }
    co_return;
}

void WebRTCService::_stopRingtone()
{
    if (_ringtonePlayer)
        _ringtonePlayer->stop();
}

void WebRTCService::dispose()
{
    if (m_disposed)
        return;
    m_disposed = true;
    _cleanup();
    if (_signalSubscription)
        QObject::disconnect(*_signalSubscription);
    if (_callSignalSubscription)
        QObject::disconnect(*_callSignalSubscription);
    _signalSubscription.reset();
    _callSignalSubscription.reset();
    _ringtonePlayer.reset();
    localRenderer->dispose();
    remoteRenderer->dispose();
}
