// Commands of the one-to-one call engine: one WebRTCService per client, driven the way
// the chat screen and the call screen drive it, and a snapshot of the call.
//   call-init {ended_ms?}             creates and initialises the service
//   call-start {peer_id, peer_name, video}
//   call-answer                       accepts the ringing call (the engine's own peer)
//   call-reject, call-end, call-mute, call-camera, call-speaker, call-switch
//   call-state                        the snapshot below (times in ms since the epoch;
//                                     remote_luma: mean brightness of the remote picture,
//                                     remote_audio_level: peak of the last sound, 0..1)
//   call-cpu                          CPU time this process has used, in ms
//   call-crash                        ends the process at once
//   call-net-reset                    starts a measuring window for call-net
//   call-net                          since call-net-reset: video frames sent (encoded) and
//                                     shown, the longest time without a new remote frame
//                                     and without new remote sound, remote audio buffers,
//                                     the video bitrate sent (bit/s), and the connection's
//                                     counters (retransmitted packets, NACKs and key frame
//                                     requests each way, the rate its receiver takes)

#include "client_host.h"
#include "plugins/webrtc_gst_plugin.h"
#include "services/webrtc_service.h"

#include <QDateTime>
#include <QElapsedTimer>
#include <QImage>
#include <QTimer>
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <plugins/plugin_registry.h>
#include <plugins/webrtc_plugin.h>
#include <sys/resource.h>

namespace {

// When the current call first reached connected and showed a remote frame.
struct CallTimes : QObject {
    // Set the first time the engine reports connected, and cleared back to 0 when it reports
    // ringing or idle, so each call gets its own value.
    qint64 connectedAt = 0;
    // Set on the first remote frame that arrives while the remote renderer's renderVideo() is
    // true, and cleared along with connectedAt.
    qint64 firstFrameAt = 0;
    // Stamped by call-answer. The changed handler never clears it, so it keeps the last answer's
    // time across calls.
    qint64 acceptedAt = 0;
};

// A measuring window over the current call (call-net-reset, call-net).
struct NetWindow : QObject {
    // Invalid until call-net-reset starts it. The frame handler skips freeze tracking while it is
    // invalid, and call-net refuses to answer.
    QElapsedTimer clock;
    // Window time of the last remote frame. It is reset to 0, so a freeze is also measured from
    // the window's start.
    qint64 lastFrameMs = 0;
    qint64 longestFreezeMs = 0;
    // Baselines taken at call-net-reset. call-net reports its current counters minus these, so
    // only activity inside the window is counted.
    quint64 frames0 = 0;
    quint64 sent0 = 0;
    quint64 audio0 = 0;
    // Remote audio buffer count that audioWatch last saw, paired with the window time it last
    // changed.
    quint64 lastAudio = 0;
    qint64 lastAudioMs = 0;
    qint64 longestAudioGapMs = 0;
    quint64 bytes0 = 0;
    quint64 rtx0 = 0;
    QTimer audioWatch; // remote sound comes in 20 ms buffers
};
// Created by call-init in the same synchronous run that creates the service. call-net-reset and
// call-net call call(host) before using it, and that throws until call-init has run.
NetWindow* g_net = nullptr;

// The service is found as a child of the host rather than through a global, so any command before
// call-init fails with a CommandError.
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
    // Both this and call() throw the same error, so snapshot fails the same way whichever one is
    // reached first.
    if (!g_times)
        throw CommandError("call-init first");
    return *g_times;
}

// Sums bufferCount over either the audio or the video tracks; a null stream gives 0.
quint64 buffers(const MediaStreamPtr& stream, bool audio)
{
    quint64 total = 0;
    if (stream)
        for (const auto& t : audio ? stream->getAudioTracks() : stream->getVideoTracks())
            total += t->bufferCount();
    return total;
}

// One enabled flag per track, in track order; an empty array when there is no stream.
Json trackFlags(const MediaStreamPtr& stream, bool audio)
{
    Json flags = Json::array();
    if (stream)
        for (const auto& t : audio ? stream->getAudioTracks() : stream->getVideoTracks())
            flags.push_back(t->enabled());
    return flags;
}

// Mean brightness (0..255) of the remote picture, sampled on a grid; -1 without one.
int remoteLuma(const WebRTCService& c)
{
    const QImage frame = c.remoteRenderer()->currentFrame();
    if (frame.isNull())
        return -1;
    qint64 sum = 0;
    int n = 0;
    // Samples every 8th pixel in both directions. For example, a 640x480 frame gives 80 × 60 =
    // 4800 samples, each counted in n as x advances.
    for (int y = 0; y < frame.height(); y += 8)
        for (int x = 0; x < frame.width(); x += 8, ++n)
            sum += qGray(frame.pixel(x, y));
    return n ? int(sum / n) : -1;
}

double remoteAudioLevel(const WebRTCService& c)
{
    // Takes the loudest of the remote audio tracks; it stays 0 without a remote stream or tracks.
    double level = 0;
    if (c.remoteStream())
        for (const auto& t : c.remoteStream()->getAudioTracks())
            level = std::max(level, t->audioLevel());
    return level;
}

// Every field reads the service's current state. The three times are ms since the epoch, and 0
// means not reached.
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
        {"remote_luma", remoteLuma(c)},
        {"remote_audio_level", remoteAudioLevel(c)},
        {"accepted_at", t.acceptedAt},
        {"connected_at", t.connectedAt},
        {"first_frame_at", t.firstFrameAt}};
}

// Each use defines a static registration object, so commands are registered during static
// initialisation, before any command runs.
#define COMMAND(name) static CommandRegistration reg_##name

COMMAND(call_init)
("call-init", [](ClientHost& host, Json args) -> QCoro::Task<Json> {
    // The WebRTC plugin is registered once per process and reused afterwards. If it fails to
    // initialise, the command fails with the plugin's lastError text.
    if (!plugin<WebRtcPlugin>()) {
        auto webrtc = std::make_shared<GstWebRtcPlugin>();
        if (!webrtc->initialize())
            throw CommandError(toS(webrtc->lastError()));
        PluginRegistry::instance().registerPlugin<WebRtcPlugin>(QStringLiteral("WebRTC"), webrtc);
    }
    // A second call-init is refused, but only after the plugin step, which is a no-op by then.
    if (host.findChild<WebRTCService*>())
        throw CommandError("already initialised");
    auto* service = new WebRTCService(&host);
    auto* t = new CallTimes;
    t->setParent(&host);
    g_times = t;
    if (args.contains("ended_ms"))
        service->setEndedDelayMs(args["ended_ms"].get<int>());
    // These connections are made before initialize is awaited, so changes signalled during
    // initialisation are not missed.
    QObject::connect(service, &WebRTCService::changed, t, [service, t] {
        if (service->callState() == CallState::connected && !t->connectedAt)
            t->connectedAt = QDateTime::currentMSecsSinceEpoch();
        if (service->callState() == CallState::ringing || service->callState() == CallState::idle) {
            t->connectedAt = 0;
            t->firstFrameAt = 0;
        }
    });
    // Besides the first-frame time, each remote frame closes a freeze gap. For example, frames at
    // window times 100 and 450 make longestFreezeMs at least 350.
    QObject::connect(service->remoteRenderer(), &RTCVideoRenderer::frameChanged, t, [service, t] {
        if (!t->firstFrameAt && service->remoteRenderer()->renderVideo())
            t->firstFrameAt = QDateTime::currentMSecsSinceEpoch();
        if (g_net && g_net->clock.isValid()) {
            const qint64 now = g_net->clock.elapsed();
            g_net->longestFreezeMs = std::max(g_net->longestFreezeMs, now - g_net->lastFrameMs);
            g_net->lastFrameMs = now;
        }
    });
    g_net = new NetWindow;
    g_net->setParent(&host);
    // Polls every 10 ms. A gap is the time since the buffer count last changed, so it is measured
    // to within one tick.
    g_net->audioWatch.setInterval(10);
    QObject::connect(&g_net->audioWatch, &QTimer::timeout, g_net, [service] {
        const quint64 audio = buffers(service->remoteStream(), true);
        const qint64 now = g_net->clock.elapsed();
        // For example, if the count changes at 100 and next at 160, the tick at 150 records a gap
        // of 50, and the tick at 160 resets lastAudioMs to 160.
        if (audio != g_net->lastAudio) {
            g_net->lastAudio = audio;
            g_net->lastAudioMs = now;
        }
        g_net->longestAudioGapMs = std::max(g_net->longestAudioGapMs, now - g_net->lastAudioMs);
    });
    co_await service->initialize(&host.chat());
    co_return Json();
});

COMMAND(call_start)
("call-start", [](ClientHost& host, Json args) -> QCoro::Task<Json> {
    // Waits for startCall to finish, then returns the snapshot as it stands at that moment.
    co_await call(host).startCall(argString(args, "peer_id"), argString(args, "peer_name"),
                                  args.value("video", false));
    co_return snapshot(host);
});

COMMAND(call_answer)
("call-answer", [](ClientHost& host, Json) -> QCoro::Task<Json> {
    WebRTCService& c = call(host);
    // Answers the engine's own current peer. With no peer there is nothing ringing, so the command
    // fails.
    if (!c.peerId())
        throw CommandError("no call to answer");
    // Stamped before answerCall is awaited, so it marks when the command began. Video is requested
    // only when the incoming call is a video call.
    times(host).acceptedAt = QDateTime::currentMSecsSinceEpoch();
    co_await c.answerCall(*c.peerId(), c.callType() == CallType::video);
    co_return snapshot(host);
});

COMMAND(call_reject)
("call-reject", [](ClientHost& host, Json) -> QCoro::Task<Json> {
    // Reject, end and the toggles act without waiting, so the snapshot shows the state right after
    // the call returns.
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
    // switchCamera is awaited so that the snapshot reflects the camera in use after the switch.
    co_await call(host).switchCamera();
    co_return snapshot(host);
});

COMMAND(call_state)
("call-state", [](ClientHost& host, Json) -> QCoro::Task<Json> { co_return snapshot(host); });

COMMAND(call_cpu)
("call-cpu", [](ClientHost&, Json) -> QCoro::Task<Json> {
    // User plus system CPU time of this process. For example, 1 s and 250000 µs of user time with
    // no system time gives 1250 ms.
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    const auto ms = [](const timeval& tv) { return qint64(tv.tv_sec) * 1000 + tv.tv_usec / 1000; };
    co_return Json(ms(usage.ru_utime) + ms(usage.ru_stime));
});

// Counts encoded frames over every local video track; 0 without a local stream.
quint64 framesSent(const WebRTCService& c)
{
    quint64 total = 0;
    if (c.localStream())
        for (const auto& t : c.localStream()->getVideoTracks())
            total += t->framesEncoded();
    return total;
}

COMMAND(call_net_reset)
("call-net-reset", [](ClientHost& host, Json) -> QCoro::Task<Json> {
    WebRTCService& c = call(host);
    NetWindow& w = *g_net;
    // Restarting the clock makes the window valid and moves its zero; every baseline below is then
    // read against the same moment.
    w.clock.start();
    w.lastFrameMs = 0;
    w.longestFreezeMs = 0;
    w.frames0 = c.remoteRenderer()->framesRendered();
    w.sent0 = framesSent(c);
    // lastAudio starts equal to the baseline, so the first tick does not count the existing
    // buffers as a change.
    w.audio0 = w.lastAudio = buffers(c.remoteStream(), true);
    w.lastAudioMs = 0;
    w.longestAudioGapMs = 0;
    // Without a peer connection, default-constructed stats are used as the baselines.
    const RTCTransportStats s = c.peerConnection() ? c.peerConnection()->stats() : RTCTransportStats{};
    w.bytes0 = s.videoBytesSent;
    w.rtx0 = s.retransmittedPackets;
    // The audio poll keeps running after this command; a later reset only clears its figures.
    w.audioWatch.start();
    co_return Json();
});

COMMAND(call_net)
("call-net", [](ClientHost& host, Json) -> QCoro::Task<Json> {
    WebRTCService& c = call(host);
    NetWindow& w = *g_net;
    if (!w.clock.isValid())
        throw CommandError("call-net-reset first");
    // At least 1 ms, so the bitrate division below never divides by zero.
    const qint64 ms = std::max<qint64>(1, w.clock.elapsed());
    const RTCTransportStats s = c.peerConnection() ? c.peerConnection()->stats() : RTCTransportStats{};
    co_return Json{
        {"ms", ms},
        {"frames_sent", framesSent(c) - w.sent0},
        {"frames_shown", c.remoteRenderer()->framesRendered() - w.frames0},
        {"longest_freeze_ms", std::max(w.longestFreezeMs, ms - w.lastFrameMs)},
        {"audio_buffers", buffers(c.remoteStream(), true) - w.audio0},
        {"longest_audio_gap_ms", w.longestAudioGapMs},
        {"video_bitrate", double(s.videoBytesSent - w.bytes0) * 8000.0 / double(ms)},
        {"retransmitted", s.retransmittedPackets - w.rtx0},
        {"nacks_received", s.nacksReceived},
        {"nacks_sent", s.nacksSent},
        {"key_frame_requests_received", s.keyFrameRequestsReceived},
        {"key_frame_requests_sent", s.keyFrameRequestsSent},
        {"loss", s.videoLossFraction},
        {"rtt", s.roundTripTime},
        {"rate_estimate", s.videoRateEstimate}};
});

COMMAND(call_crash)
("call-crash", [](ClientHost&, Json) -> QCoro::Task<Json> {
    // _Exit skips exit handlers and stream flushing, so stdout is flushed first. The process ends
    // with status 3, and the co_return below is never reached.
    std::fflush(stdout);
    std::_Exit(3);
    co_return Json();
});

} // namespace
