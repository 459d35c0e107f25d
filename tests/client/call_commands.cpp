// Commands of the one-to-one call engine: one WebRTCService per client, driven the way
// the chat screen and the call screen drive it, and a snapshot of the call.
//   call-init {ended_ms?}             creates and initialises the service
//   call-start {peer_id, peer_name, video}
//   call-answer                       accepts the ringing call (the engine's own peer)
//   call-reject, call-end, call-mute, call-camera, call-speaker, call-switch
//   call-state                        the snapshot below (times in ms since the epoch)
//   call-cpu                          CPU time this process has used, in ms
//   call-crash                        ends the process at once

#include "client_host.h"
#include "plugins/webrtc_gst_plugin.h"
#include "services/webrtc_service.h"

#include <QDateTime>
#include <cstdio>
#include <cstdlib>
#include <plugins/plugin_registry.h>
#include <plugins/webrtc_plugin.h>
#include <sys/resource.h>

namespace {

// When the current call first reached connected and showed a remote frame.
struct CallTimes : QObject {
    qint64 connectedAt = 0;
    qint64 firstFrameAt = 0;
    qint64 acceptedAt = 0;
};

WebRTCService& call(ClientHost& host)
{
    auto* service = host.findChild<WebRTCService*>();
    if (!service)
        throw CommandError("call-init first");
    return *service;
}

CallTimes* g_times = nullptr; // one call engine per process

CallTimes& times(ClientHost&)
{
    if (!g_times)
        throw CommandError("call-init first");
    return *g_times;
}

quint64 buffers(const MediaStreamPtr& stream, bool audio)
{
    quint64 total = 0;
    if (stream)
        for (const auto& t : audio ? stream->getAudioTracks() : stream->getVideoTracks())
            total += t->bufferCount();
    return total;
}

Json trackFlags(const MediaStreamPtr& stream, bool audio)
{
    Json flags = Json::array();
    if (stream)
        for (const auto& t : audio ? stream->getAudioTracks() : stream->getVideoTracks())
            flags.push_back(t->enabled());
    return flags;
}

Json snapshot(ClientHost& host)
{
    WebRTCService& c = call(host);
    const CallTimes& t = times(host);
    return Json{
        {"state", toS(toString(c.callState()))},
        {"type", toS(toString(c.callType()))},
        {"peer_id", c.peerId() ? Json(toS(*c.peerId())) : Json(nullptr)},
        {"peer_name", toS(c.peerName())},
        {"is_caller", c.isCaller()},
        {"is_muted", c.isMuted()},
        {"is_camera_off", c.isCameraOff()},
        {"is_speaker_on", c.isSpeakerOn()},
        {"is_front_camera", c.isFrontCamera()},
        {"has_pc", bool(c.peerConnection())},
        {"ice", c.peerConnection() ? Json(toS(toString(c.peerConnection()->iceConnectionState())))
                                   : Json(nullptr)},
        {"local_audio_enabled", trackFlags(c.localStream(), true)},
        {"local_video_enabled", trackFlags(c.localStream(), false)},
        {"local_frames", c.localRenderer()->framesRendered()},
        {"remote_audio_tracks", c.remoteStream() ? c.remoteStream()->getAudioTracks().size() : 0},
        {"remote_video_tracks", c.remoteStream() ? c.remoteStream()->getVideoTracks().size() : 0},
        {"remote_audio_buffers", buffers(c.remoteStream(), true)},
        {"remote_frames", c.remoteRenderer()->framesRendered()},
        {"remote_size", {c.remoteRenderer()->videoWidth(), c.remoteRenderer()->videoHeight()}},
        {"accepted_at", t.acceptedAt},
        {"connected_at", t.connectedAt},
        {"first_frame_at", t.firstFrameAt}};
}

#define COMMAND(name) static CommandRegistration reg_##name

COMMAND(call_init)
("call-init", [](ClientHost& host, Json args) -> QCoro::Task<Json> {
    if (!plugin<WebRtcPlugin>()) {
        auto webrtc = std::make_shared<GstWebRtcPlugin>();
        if (!webrtc->initialize())
            throw CommandError(toS(webrtc->lastError()));
        PluginRegistry::instance().registerPlugin<WebRtcPlugin>(QStringLiteral("WebRTC"), webrtc);
    }
    if (host.findChild<WebRTCService*>())
        throw CommandError("already initialised");
    auto* service = new WebRTCService(&host);
    auto* t = new CallTimes;
    t->setParent(&host);
    g_times = t;
    if (args.contains("ended_ms"))
        service->setEndedDelayMs(args["ended_ms"].get<int>());
    QObject::connect(service, &WebRTCService::changed, t, [service, t] {
        if (service->callState() == CallState::connected && !t->connectedAt)
            t->connectedAt = QDateTime::currentMSecsSinceEpoch();
        if (service->callState() == CallState::ringing || service->callState() == CallState::idle) {
            t->connectedAt = 0;
            t->firstFrameAt = 0;
        }
    });
    QObject::connect(service->remoteRenderer(), &RTCVideoRenderer::frameChanged, t, [service, t] {
        if (!t->firstFrameAt && service->remoteRenderer()->renderVideo())
            t->firstFrameAt = QDateTime::currentMSecsSinceEpoch();
    });
    co_await service->initialize(&host.chat());
    co_return Json();
});

COMMAND(call_start)
("call-start", [](ClientHost& host, Json args) -> QCoro::Task<Json> {
    co_await call(host).startCall(argString(args, "peer_id"), argString(args, "peer_name"),
                                  args.value("video", false));
    co_return snapshot(host);
});

COMMAND(call_answer)
("call-answer", [](ClientHost& host, Json) -> QCoro::Task<Json> {
    WebRTCService& c = call(host);
    if (!c.peerId())
        throw CommandError("no call to answer");
    times(host).acceptedAt = QDateTime::currentMSecsSinceEpoch();
    co_await c.answerCall(*c.peerId(), c.callType() == CallType::video);
    co_return snapshot(host);
});

COMMAND(call_reject)
("call-reject", [](ClientHost& host, Json) -> QCoro::Task<Json> {
    call(host).rejectCall();
    co_return snapshot(host);
});

COMMAND(call_end)
("call-end", [](ClientHost& host, Json) -> QCoro::Task<Json> {
    call(host).endCall();
    co_return snapshot(host);
});

COMMAND(call_mute)
("call-mute", [](ClientHost& host, Json) -> QCoro::Task<Json> {
    call(host).toggleMute();
    co_return snapshot(host);
});

COMMAND(call_camera)
("call-camera", [](ClientHost& host, Json) -> QCoro::Task<Json> {
    call(host).toggleCamera();
    co_return snapshot(host);
});

COMMAND(call_speaker)
("call-speaker", [](ClientHost& host, Json) -> QCoro::Task<Json> {
    call(host).toggleSpeaker();
    co_return snapshot(host);
});

COMMAND(call_switch)
("call-switch", [](ClientHost& host, Json) -> QCoro::Task<Json> {
    co_await call(host).switchCamera();
    co_return snapshot(host);
});

COMMAND(call_state)
("call-state", [](ClientHost& host, Json) -> QCoro::Task<Json> { co_return snapshot(host); });

COMMAND(call_cpu)
("call-cpu", [](ClientHost&, Json) -> QCoro::Task<Json> {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    const auto ms = [](const timeval& tv) { return qint64(tv.tv_sec) * 1000 + tv.tv_usec / 1000; };
    co_return Json(ms(usage.ru_utime) + ms(usage.ru_stime));
});

COMMAND(call_crash)
("call-crash", [](ClientHost&, Json) -> QCoro::Task<Json> {
    std::fflush(stdout);
    std::_Exit(3);
    co_return Json();
});

} // namespace
