// Commands of the conference engine: one ConferenceService per client, driven like the
// home screen and the conference pages drive it, and a snapshot of its mesh.
//   conf-init {ended_ms?, reconnect_ms?,   creates and initialises the service
//              rebuild_answer_ms?}
//   conf-start / conf-join {group_id, group_name, mode: "audio"|"video"}
//   conf-accept-invite                      joins the pending invitation
//   conf-decline, conf-leave, conf-rejoin, conf-mute, conf-camera
//   conf-state                              the snapshot below
//   conf-proc                               CPU ms and resident kB of this process
//   conf-crash                              ends the process at once (no conf-leave)

#include "client_host.h"
#include "plugins/webrtc_gst_plugin.h"
#include "rtc/media_stream.h"
#include "rtc/rtc_peer_connection.h"
#include "rtc/rtc_video_renderer.h"
#include "services/chat_service.h"
#include "services/conference_service.h"

#include <QDateTime>
#include <QFile>
#include <QPointer>
#include <QTimer>
#include <cstdio>
#include <cstdlib>
#include <plugins/plugin_registry.h>
#include <plugins/webrtc_plugin.h>
#include <unistd.h>

namespace {

ConferenceService& conference(ClientHost& host)
{
    // conf-init creates the service as a child of the host, which is how it is found here.
    auto* service = host.findChild<ConferenceService*>();
    if (!service)
        throw CommandError("conf-init first");
    return *service;
}

ConferenceMode modeArg(const Json& args)
{
    // The match is exact and case-sensitive.
    const QString mode = argString(args, "mode");
    if (mode == QLatin1String("audio"))
        return ConferenceMode::audio;
    if (mode == QLatin1String("video"))
        return ConferenceMode::video;
    throw CommandError("mode must be \"audio\" or \"video\"");
}

Json optText(const std::optional<QString>& v)
{
    return v ? Json(toS(*v)) : Json(nullptr);
}

// Sums bufferCount() over the stream's audio or video tracks; a null stream counts 0.
quint64 buffersOf(const MediaStreamPtr& stream, bool audio)
{
    if (!stream)
        return 0;
    quint64 total = 0;
    for (const auto& track : audio ? stream->getAudioTracks() : stream->getVideoTracks())
        total += track->bufferCount();
    return total;
}

Json snapshot(ConferenceService& c)
{
    Json members = Json::array();
    // Participants appear in the order participants() iterates; "ice" and "signaling" stay null
    // for members without a peer connection.
    for (const auto& [id, p] : c.participants()) {
        Json m{{"id", toS(id)},
               {"name", toS(p->displayName)},
               {"has_pc", bool(p->peerConnection)},
               {"ice", nullptr},
               {"signaling", nullptr},
               {"has_stream", bool(p->stream)},
               {"audio_tracks", p->stream ? p->stream->getAudioTracks().size() : 0},
               {"video_tracks", p->stream ? p->stream->getVideoTracks().size() : 0},
               {"audio_buffers", buffersOf(p->stream, true)},
               {"frames", p->renderer->framesRendered()},
               {"pending_candidates", p->pendingCandidates.size()},
               {"remote_description_set", p->remoteDescriptionSet}};
        if (p->peerConnection) {
            m["ice"] = toS(toString(p->peerConnection->iceConnectionState()));
            m["signaling"] = toS(toString(p->peerConnection->signalingState()));
        }
        members.push_back(m);
    }
    // Stays null unless an invitation's group id is held.
    Json pending = nullptr;
    if (c.pendingInviteGroupId())
        pending = Json{{"group_id", toS(*c.pendingInviteGroupId())},
                       {"group_name", optText(c.pendingInviteGroupName())},
                       {"from_name", optText(c.pendingInviteFromName())},
                       {"mode", toS(conferenceModeName(c.pendingInviteMode()))}};
    return Json{{"state", toS(toString(c.state()))},
                {"mode", toS(conferenceModeName(c.mode()))},
                {"group_id", optText(c.groupId())},
                {"group_name", optText(c.groupName())},
                {"is_muted", c.isMuted()},
                {"is_camera_off", c.isCameraOff()},
                {"all_peers_lost", c.allPeersLost()},
                {"local_tracks", c.localStream() ? c.localStream()->getTracks().size() : 0},
                {"local_frames", c.localRenderer()->framesRendered()},
                {"pending_invite", pending},
                {"participants", members}};
}

#define COMMAND(name) static CommandRegistration reg_##name

COMMAND(conf_init)
("conf-init", [](ClientHost& host, Json args) -> QCoro::Task<Json> {
    // The WebRTC plugin is registered once per process and reused by later conf-init calls; it
    // stays registered even when the check below then throws "already initialised".
    if (!plugin<WebRtcPlugin>()) {
        auto webrtc = std::make_shared<GstWebRtcPlugin>();
        if (!webrtc->initialize())
            throw CommandError(toS(webrtc->lastError()));
        PluginRegistry::instance().registerPlugin<WebRtcPlugin>(QStringLiteral("WebRTC"), webrtc);
    }
    if (host.findChild<ConferenceService*>())
        throw CommandError("already initialised");
    ConferenceTimings timings;
    // Each timing keeps its default when its key is absent; a present value of the wrong type
    // makes value() throw.
    timings.endedMs = args.value("ended_ms", timings.endedMs);
    timings.reconnectMs = args.value("reconnect_ms", timings.reconnectMs);
    timings.rebuildAnswerMs = args.value("rebuild_answer_ms", timings.rebuildAnswerMs);
    // Parented to host, so conference() finds it and it is deleted with the host.
    auto* service = new ConferenceService(timings, &host);
    co_await service->initialize(&host.chat());
    co_return Json();
});

COMMAND(conf_start)
("conf-start", [](ClientHost& host, Json args) -> QCoro::Task<Json> {
    co_await conference(host).startConference(argString(args, "group_id"),
                                              argString(args, "group_name"), modeArg(args));
    co_return snapshot(conference(host));
});

COMMAND(conf_join)
("conf-join", [](ClientHost& host, Json args) -> QCoro::Task<Json> {
    co_await conference(host).joinConference(argString(args, "group_id"),
                                             argString(args, "group_name"), modeArg(args));
    co_return snapshot(conference(host));
});

// What the home screen's invitation dialog does on accept. With "at" (ms since the
// epoch) the join is only scheduled for that moment and the command answers at once,
// so several clients can join at the same instant.
COMMAND(conf_accept_invite)
("conf-accept-invite", [](ClientHost& host, Json args) -> QCoro::Task<Json> {
    ConferenceService& c = conference(host);
    if (!c.pendingInviteGroupId())
        throw CommandError("no pending invitation");
    const QString gid = *c.pendingInviteGroupId();
    // Used as the name when the invitation carries no group name.
    const QString name = c.pendingInviteGroupName().value_or(QStringLiteral("会议"));
    const ConferenceMode mode = c.pendingInviteMode();
    if (args.contains("at")) {
        // A moment already past gives a negative wait, clamped to 0 below: with "at" 2000 ms ago
        // the join runs on the next pass of the event loop.
        const qint64 wait = args["at"].get<qint64>() - QDateTime::currentMSecsSinceEpoch();
        // The QPointer skips the join if the service is deleted before the timer fires; the join's
        // task is started but its result is not awaited.
        QPointer<ConferenceService> target(&c);
        QTimer::singleShot(std::max<qint64>(0, wait), &c, [target, gid, name, mode] {
            if (target)
                target->joinConference(gid, name, mode);
        });
        co_return Json();
    }
    co_await c.joinConference(gid, name, mode);
    co_return snapshot(c);
});

COMMAND(conf_decline)
("conf-decline", [](ClientHost& host, Json) -> QCoro::Task<Json> {
    conference(host).declineInvite();
    co_return snapshot(conference(host));
});

COMMAND(conf_leave)
("conf-leave", [](ClientHost& host, Json) -> QCoro::Task<Json> {
    conference(host).leaveConference();
    co_return snapshot(conference(host));
});

COMMAND(conf_rejoin)
("conf-rejoin", [](ClientHost& host, Json) -> QCoro::Task<Json> {
    co_await conference(host).rejoinConference();
    co_return snapshot(conference(host));
});

COMMAND(conf_mute)
("conf-mute", [](ClientHost& host, Json) -> QCoro::Task<Json> {
    conference(host).toggleMute();
    co_return snapshot(conference(host));
});

COMMAND(conf_camera)
("conf-camera", [](ClientHost& host, Json) -> QCoro::Task<Json> {
    conference(host).toggleCamera();
    co_return snapshot(conference(host));
});

COMMAND(conf_state)
("conf-state",
 [](ClientHost& host, Json) -> QCoro::Task<Json> { co_return snapshot(conference(host)); });

// CPU time this process has used (ms), the part of it spent on the UI thread (ms), and
// its resident memory (kB), for benchmarks.
qint64 cpuMsOf(const QString& statPath)
{
    QFile stat(statPath);
    if (!stat.open(QIODevice::ReadOnly))
        return 0;
    // Fields after the command name: utime and stime are the 12th and 13th.
    const QByteArray line = stat.readAll();
    // Fields are read after the last ')' plus its space because the command name may hold spaces;
    // f[0] is the state field.
    const QList<QByteArray> f = line.mid(line.lastIndexOf(')') + 2).split(' ');
    if (f.size() <= 12)
        return 0;
    // Ticks are multiplied before dividing, so 250 ticks at 100 ticks per second give 250 * 1000 /
    // 100 = 2500 ms.
    return (f[11].toLongLong() + f[12].toLongLong()) * 1000 / sysconf(_SC_CLK_TCK);
}

COMMAND(conf_proc)
("conf-proc", [](ClientHost&, Json) -> QCoro::Task<Json> {
    const qint64 cpuMs = cpuMsOf(QStringLiteral("/proc/self/stat"));
    // The main thread's task id equals the process id, so this entry is the UI thread.
    const qint64 uiCpuMs = cpuMsOf(QStringLiteral("/proc/self/task/%1/stat").arg(getpid()));
    qint64 rssKb = 0;
    QFile status(QStringLiteral("/proc/self/status"));
    if (status.open(QIODevice::ReadOnly)) {
        for (const QByteArray& l : status.readAll().split('\n')) {
            if (l.startsWith("VmRSS:"))
                rssKb = l.mid(6).trimmed().split(' ').first().toLongLong();
        }
    }
    co_return Json{{"cpu_ms", cpuMs}, {"ui_cpu_ms", uiCpuMs}, {"rss_kb", rssKb}};
});

// A member whose process dies: no conf-leave, the sockets just go away.
COMMAND(conf_crash)
("conf-crash", [](ClientHost&, Json) -> QCoro::Task<Json> {
    // Flushed first because _Exit skips destructors and atexit handlers, so buffered lines would
    // be lost and no leave is ever sent.
    std::fflush(stdout);
    std::_Exit(9);
    // Never reached; its co_return is what makes the lambda a coroutine.
    co_return Json();
});

} // namespace
