#include "rtc/rtc_internal.h"

#define GST_USE_UNSTABLE_API
#include "rtc/rtc_peer_connection.h"

#include <QDateTime>
#include <QDebug>
#include <QElapsedTimer>
#include <QHash>
#include <QSet>
#include <QRegularExpression>
#include <QStringList>
#include <QTimer>
#include <QUrl>
#include <coroutine>
#include <gst/sdp/sdp.h>
#include <gst/video/video.h>
#include <gst/webrtc/webrtc.h>

using namespace rtcinternal;

namespace {

constexpr int kOpusPayload = 111;
// RTCP alone arrives at least every ~6 s, so a transport quiet for 10 s has lost its peer.
constexpr int kLivenessTickMs = 1000;
constexpr qint64 kSilentTransportMs = 10000;
constexpr int kVp8Payload = 96;
constexpr int kRtcpIntervalMs = 100;

// RTP caps of what a connection sends or receives, with the payload type in use.
GstCaps* rtpCaps(bool audio, int payload)
{
    const QByteArray text =
        audio ? QStringLiteral("application/x-rtp,media=audio,encoding-name=OPUS,payload=%1,"
                               "clock-rate=48000,encoding-params=(string)2,"
                               "useinbandfec=(string)1")
                    .arg(payload)
                    .toUtf8()
              : QStringLiteral("application/x-rtp,media=video,encoding-name=VP8,payload=%1,"
                               "clock-rate=90000")
                    .arg(payload)
                    .toUtf8();
    return gst_caps_from_string(text.constData());
}

// One operation waiting for webrtcbin's answer; completed on the Qt thread.
struct Pending {
    bool done = false;
    QString error;
    std::optional<RTCSessionDescription> description;
    std::coroutine_handle<> waiter;

    void complete(QString err, std::optional<RTCSessionDescription> desc = std::nullopt)
    {
        if (done)
            return;
        done = true;
        error = std::move(err);
        description = std::move(desc);
        if (auto h = std::exchange(waiter, {}))
            h.resume();
    }
};

struct PendingAwaiter {
    std::shared_ptr<Pending> op;
    bool await_ready() const noexcept { return op->done; }
    void await_suspend(std::coroutine_handle<> h) noexcept { op->waiter = h; }
    // Never throws: GCC mishandles awaiter temporaries when await_resume throws.
    Pending* await_resume() const noexcept { return op.get(); }
};

// Waits for the operation; throws its error.
QCoro::Task<std::optional<RTCSessionDescription>> awaitPending(std::shared_ptr<Pending> op)
{
    PendingAwaiter awaiter{op};
    Pending* done = co_await awaiter;
    if (!done->error.isEmpty())
        throw RtcError(done->error);
    co_return done->description;
}

RTCSignalingState signalingFromGst(GstWebRTCSignalingState s)
{
    switch (s) {
    case GST_WEBRTC_SIGNALING_STATE_STABLE:
        return RTCSignalingState::Stable;
    case GST_WEBRTC_SIGNALING_STATE_CLOSED:
        return RTCSignalingState::Closed;
    case GST_WEBRTC_SIGNALING_STATE_HAVE_LOCAL_OFFER:
        return RTCSignalingState::HaveLocalOffer;
    case GST_WEBRTC_SIGNALING_STATE_HAVE_REMOTE_OFFER:
        return RTCSignalingState::HaveRemoteOffer;
    case GST_WEBRTC_SIGNALING_STATE_HAVE_LOCAL_PRANSWER:
        return RTCSignalingState::HaveLocalPrAnswer;
    case GST_WEBRTC_SIGNALING_STATE_HAVE_REMOTE_PRANSWER:
        return RTCSignalingState::HaveRemotePrAnswer;
    }
    return RTCSignalingState::Stable;
}

QString sdpText(GstWebRTCSessionDescription* desc)
{
    gchar* text = gst_sdp_message_as_text(desc->sdp);
    QString out = QString::fromUtf8(text);
    g_free(text);
    return out;
}

QString sdpTypeName(GstWebRTCSDPType type)
{
    return QString::fromUtf8(gst_webrtc_sdp_type_to_string(type));
}

std::optional<RTCSessionDescription> descriptionProperty(GstElement* webrtc, const char* name)
{
    GstWebRTCSessionDescription* desc = nullptr;
    g_object_get(webrtc, name, &desc, nullptr);
    if (!desc)
        return std::nullopt;
    RTCSessionDescription out{sdpText(desc), sdpTypeName(desc->type)};
    gst_webrtc_session_description_free(desc);
    return out;
}

// The media sections of an SDP text, each from its "m=" line to the next.
QStringList mediaSections(const QString& sdp)
{
    QStringList sections;
    const QStringList lines = sdp.split(QRegularExpression(QStringLiteral("\r?\n")));
    for (const QString& line : lines) {
        if (line.startsWith(QLatin1String("m=")))
            sections << QString();
        if (!sections.isEmpty())
            sections.last() += line + QLatin1Char('\n');
    }
    return sections;
}

// The stream id a media section announces ("a=msid:<stream> <track>" or the ssrc form).
QString streamIdOf(const QString& section)
{
    for (const QString& line : section.split(QLatin1Char('\n'))) {
        if (line.startsWith(QLatin1String("a=msid:"))) {
            const QString id = line.mid(7).section(QLatin1Char(' '), 0, 0).trimmed();
            if (!id.isEmpty() && id != QLatin1String("-"))
                return id;
        }
        const int at = line.indexOf(QLatin1String(" msid:"));
        if (line.startsWith(QLatin1String("a=ssrc:")) && at > 0) {
            const QString id = line.mid(at + 6).section(QLatin1Char(' '), 0, 0).trimmed();
            if (!id.isEmpty())
                return id;
        }
    }
    return QStringLiteral("default");
}

QString attributeOf(const QString& section, const QString& name)
{
    const QString prefix = QStringLiteral("a=") + name + QLatin1Char(':');
    for (const QString& line : section.split(QLatin1Char('\n')))
        if (line.startsWith(prefix))
            return line.mid(prefix.size()).trimmed();
    return {};
}

// webrtcbin names a sent track's stream only once media have flowed on it (in its ssrc
// lines). Name it from the start: "a=msid:<stream> <track>" on each sending m-line of
// a kind this connection sends, where the line has no msid yet.
QString withMsid(const QString& sdp, const QHash<QString, QPair<QString, QString>>& senderByKind)
{
    QStringList lines = sdp.split(QStringLiteral("\r\n"));
    QStringList out;
    QString kind;
    bool sending = false;
    bool named = false;
    const auto flush = [&] {
        if (!kind.isEmpty() && sending && !named && senderByKind.contains(kind)) {
            const auto& [stream, track] = senderByKind[kind];
            const qsizetype at =
                out.isEmpty() || !out.last().isEmpty() ? out.size() : out.size() - 1;
            out.insert(at, QStringLiteral("a=msid:%1 %2").arg(stream, track));
        }
    };
    for (const QString& line : lines) {
        if (line.startsWith(QLatin1String("m="))) {
            flush();
            kind = line.mid(2).section(QLatin1Char(' '), 0, 0);
            // A rejected m-line (port 0 without bundle-only) carries nothing.
            sending = true;
            named = false;
        } else if (line == QLatin1String("a=recvonly") || line == QLatin1String("a=inactive")) {
            sending = false;
        } else if (line.startsWith(QLatin1String("a=msid:")) ||
                   (line.startsWith(QLatin1String("a=ssrc:")) &&
                    line.contains(QLatin1String(" msid:")))) {
            named = true;
        }
        out << line;
    }
    flush();
    return out.join(QStringLiteral("\r\n"));
}

// webrtcbin lists transport-wide congestion feedback on every codec, yet sends no such
// feedback and adds no header extension for it; nor does it read REMB. Its senders
// follow the receiver reports only, so the description offers neither: a peer then
// sends nothing the connection would ignore.
QString withoutUnusedFeedback(const QString& sdp)
{
    static const QRegularExpression unused(
        QStringLiteral("^a=rtcp-fb:\\S+ (transport-cc|goog-remb)$"));
    QStringList lines = sdp.split(QStringLiteral("\r\n"));
    lines.removeIf([](const QString& line) { return unused.match(line).hasMatch(); });
    return lines.join(QStringLiteral("\r\n"));
}

} // namespace

// Data shared with GStreamer's threads. Freed only after the pipeline has stopped and
// the signal handlers are gone.
struct PcShared {
    std::weak_ptr<RTCPeerConnection> owner;
    GstElement* pipeline = nullptr;
    bool testMedia = false;
    std::mutex mutex;
    std::vector<MediaStreamTrackPtr> remoteTracks;
    // Payload types the remote description gives NACK feedback for.
    QSet<int> nackPayloads;
    // Packets delivered by the ICE transports (media, RTCP, DTLS), for the liveness watch.
    std::atomic<quint64> packetsIn{0};
    // Key frame requests (PLI, FIR) that came up from the receivers of our video.
    std::atomic<quint32> keyFrameRequestsIn{0};
};

// One poll of webrtcbin's statistics, as far as sending is concerned.
struct PolledStats {
    struct Outbound {
        quint32 ssrc = 0;
        bool video = false;
        quint64 bytes = 0;
        quint64 packets = 0;
        quint32 nacks = 0;
        quint32 keyFrameRequests = 0;
    };
    // A receiver report about one of our streams.
    struct Report {
        quint32 ssrc = 0;
        double fractionLost = 0;
        double rtt = -1;
        double jitter = -1;
        qint64 packetsLost = 0;
        // What makes each report differ from the one before: the highest sequence
        // number it has seen and when it saw our last sender report.
        quint32 highestSeq = 0;
        quint32 lastSr = 0;
        quint32 sinceLastSr = 0;
        bool operator==(const Report&) const = default;
    };
    std::vector<Outbound> outbound;
    std::vector<Report> reports;
    quint32 nacksSent = 0;
    quint32 keyFrameRequestsSent = 0;
};

struct RTCPeerConnection::Private {
    GstElement* pipeline = nullptr;
    GstElement* webrtc = nullptr;
    PcShared* shared = nullptr;
    bool closed = false;
    RTCIceConnectionState iceState = RTCIceConnectionState::New;
    RTCPeerConnectionState connectionState = RTCPeerConnectionState::New;
    bool audioTransceiver = false;
    bool videoTransceiver = false;
    struct Sender {
        MediaStreamTrackPtr track;
        GstElement* appsrc; // fed by the track's encoder
        SendRateControl rate;
        std::optional<PolledStats::Report> lastReport;
        int lossPercent = 0;
        quint64 lastPackets = 0;
        quint64 lastRequests = 0;
        quint64 lastBytes = 0;
        qint64 lastPollMs = -1;
    };
    std::vector<Sender> senders;
    // Payload types this connection sends with (each connection payloads on its own).
    int audioPayload = kOpusPayload;
    int videoPayload = kVp8Payload;
    QHash<QString, QPair<QString, QString>> senderByKind; // kind -> stream id, track id
    std::vector<std::shared_ptr<Pending>> pending;
    QHash<QString, MediaStreamPtr> remoteStreams;
    QList<MediaStreamPtr> remoteStreamOrder;
    // libnice notices no peer that silently goes away, so a connected transport that
    // has carried nothing for a while is reported disconnected (and connected again
    // when packets return), as browsers do.
    std::unique_ptr<QTimer> liveness;
    QElapsedTimer quietFor;
    quint64 lastPacketsIn = 0;
    bool silenced = false;
    RTCTransportStats stats;
    quint64 retransmissionRequests = 0; // packets the receiver asked for again
    // The last report block each remote source sent about our streams, to tell a new
    // one from a repeat.
    QHash<quint32, PolledStats::Report> reportsSeen;

    // The longest round trip among the report blocks that came since the last poll,
    // whichever of our streams they are about (all share the one bundled transport and
    // its queues); -1 when none came. Read from the RTP sessions' sources: webrtcbin's
    // statistics show one stale block per stream at best.
    double freshRoundTrip(const PolledStats& polled);

    std::shared_ptr<Pending> newPending()
    {
        std::erase_if(pending, [](const auto& p) { return p->done; });
        auto op = std::make_shared<Pending>();
        if (closed)
            op->complete(QStringLiteral("the peer connection is closed"));
        else
            pending.push_back(op);
        return op;
    }

    // Qt-thread side of webrtcbin's notifications.
    static void iceStateChanged(const std::shared_ptr<RTCPeerConnection>& pc,
                                RTCIceConnectionState state);
    static void connectionStateChanged(const std::shared_ptr<RTCPeerConnection>& pc,
                                       RTCPeerConnectionState state);
    static void remoteTrackAdded(const std::shared_ptr<RTCPeerConnection>& pc,
                                 MediaStreamTrackPtr track, int mline);
    static void livenessTick(const std::shared_ptr<RTCPeerConnection>& pc);
    static void statsPolled(const std::shared_ptr<RTCPeerConnection>& pc, const PolledStats& polled);

    void failPending()
    {
        auto ops = std::move(pending);
        pending.clear();
        for (auto& op : ops)
            if (!op->done)
                postToQt([op] { op->complete(QStringLiteral("the peer connection is closed")); });
    }
};

namespace {

struct PromiseData {
    std::shared_ptr<Pending> op;
    const char* field; // "offer", "answer" or null
};

void onPromise(GstPromise* promise, gpointer data)
{
    auto* pd = static_cast<PromiseData*>(data);
    QString error;
    std::optional<RTCSessionDescription> desc;
    const GstPromiseResult result = gst_promise_wait(promise);
    const GstStructure* reply = gst_promise_get_reply(promise);
    if (result != GST_PROMISE_RESULT_REPLIED) {
        error = QStringLiteral("the operation was interrupted");
    } else if (reply && gst_structure_has_field(reply, "error")) {
        GError* gerror = nullptr;
        gst_structure_get(reply, "error", G_TYPE_ERROR, &gerror, nullptr);
        error = gerror ? QString::fromUtf8(gerror->message) : QStringLiteral("unknown error");
        if (gerror)
            g_error_free(gerror);
    } else if (pd->field) {
        GstWebRTCSessionDescription* d = nullptr;
        if (reply)
            gst_structure_get(reply, pd->field, GST_TYPE_WEBRTC_SESSION_DESCRIPTION, &d, nullptr);
        if (!d) {
            error = QStringLiteral("no %1 was created").arg(QString::fromUtf8(pd->field));
        } else {
            desc = RTCSessionDescription{sdpText(d), sdpTypeName(d->type)};
            gst_webrtc_session_description_free(d);
        }
    }
    auto op = pd->op;
    postToQt([op, error, desc] { op->complete(error, desc); });
}

GstPromise* makePromise(std::shared_ptr<Pending> op, const char* field)
{
    return gst_promise_new_with_change_func(
        onPromise, new PromiseData{std::move(op), field},
        [](gpointer p) { delete static_cast<PromiseData*>(p); });
}

void onIceCandidateFound(GstElement* webrtc, guint mline, gchar* candidate, gpointer data)
{
    auto* shared = static_cast<PcShared*>(data);
    RTCIceCandidate c;
    c.candidate = QString::fromUtf8(candidate);
    c.sdpMLineIndex = int(mline);
    if (auto local = descriptionProperty(webrtc, "local-description")) {
        const QStringList sections = mediaSections(*local->sdp);
        if (int(mline) < sections.size())
            c.sdpMid = attributeOf(sections[int(mline)], QStringLiteral("mid"));
    }
    if (!c.sdpMid)
        c.sdpMid = QString::number(mline);
    std::weak_ptr<RTCPeerConnection> owner = shared->owner;
    postToQt([owner, c] {
        if (auto pc = owner.lock(); pc && !pc->isClosed())
            if (auto cb = pc->onIceCandidate)
                cb(c);
    });
}

void onIceStateNotify(GObject* webrtc, GParamSpec*, gpointer data);
void onConnectionStateNotify(GObject* webrtc, GParamSpec*, gpointer data);
void onSignalingStateNotify(GObject* webrtc, GParamSpec*, gpointer data);
void onPadAdded(GstElement* webrtc, GstPad* pad, gpointer data);

// Video is repaired by retransmission (NACK, and RTX on its own payload type): a lost
// packet is sent again instead of waiting for a whole new key frame. Set before the
// offer or answer is made, so both carry it; an answer keeps it only where the offer
// has it.
void useRetransmission(GstWebRTCRTPTransceiver* transceiver)
{
    if (transceiver && g_object_class_find_property(G_OBJECT_GET_CLASS(transceiver), "do-nack"))
        g_object_set(transceiver, "do-nack", TRUE, nullptr);
}

// Each received stream's jitter buffer (webrtcbin has turned retransmission on or off
// for it already). It asks for a packet again only once a later one shows the gap,
// instead of as soon as the next packet is due: packets that merely come in bursts
// (a frame's packets together, a busy machine) are then not asked for twice. Lost
// packets become gap events, which Opus conceals and VP8 answers with a key frame
// request.
// webrtcbin decides a received stream's retransmission by the transceiver it finds for
// the bundle, often the audio one, so video might never be asked for again (or Opus
// would be). Decide it here by the stream's first packet: its payload type is one the
// remote description gives NACK feedback for.
struct JitterBufferWatch {
    PcShared* shared;
    GstElement* jitterBuffer;
};

GstPadProbeReturn decideRetransmission(GstPad*, GstPadProbeInfo* info, gpointer data)
{
    auto* watch = static_cast<JitterBufferWatch*>(data);
    GstBuffer* buffer = nullptr;
    if (GST_PAD_PROBE_INFO_TYPE(info) & GST_PAD_PROBE_TYPE_BUFFER)
        buffer = GST_PAD_PROBE_INFO_BUFFER(info);
    else if (GST_PAD_PROBE_INFO_TYPE(info) & GST_PAD_PROBE_TYPE_BUFFER_LIST)
        buffer = gst_buffer_list_get(GST_PAD_PROBE_INFO_BUFFER_LIST(info), 0);
    guint8 header[2];
    if (!buffer || gst_buffer_extract(buffer, 0, header, 2) != 2)
        return GST_PAD_PROBE_OK;
    const int payload = header[1] & 0x7f; // the RTP header's payload type
    bool nack = false;
    {
        std::lock_guard lock(watch->shared->mutex);
        nack = watch->shared->nackPayloads.contains(payload);
    }
    g_object_set(watch->jitterBuffer, "do-retransmission", nack ? TRUE : FALSE, nullptr);
    return GST_PAD_PROBE_REMOVE;
}

void onNewJitterBuffer(GstElement* rtpbin, GstElement* jitterBuffer, guint session, guint,
                       gpointer data)
{
    g_object_set(jitterBuffer, "rtx-next-seqnum", FALSE, "do-lost", TRUE, nullptr);
    if (GstPad* sink = gst_element_get_static_pad(jitterBuffer, "sink")) {
        gst_pad_add_probe(
            sink, GstPadProbeType(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_BUFFER_LIST),
            decideRetransmission, new JitterBufferWatch{static_cast<PcShared*>(data), jitterBuffer},
            [](gpointer p) { delete static_cast<JitterBufferWatch*>(p); });
        gst_object_unref(sink);
    }
    // Reports and requests go out at least every 100 ms rather than every 5 s: a
    // NACK that waits for the next regular report comes too late to repair anything,
    // and the sender's rate follows the reports.
    GstElement* rtpSession = nullptr;
    g_signal_emit_by_name(rtpbin, "get-session", session, &rtpSession);
    if (rtpSession) {
        g_object_set(rtpSession, "rtcp-min-interval", guint64(kRtcpIntervalMs * GST_MSECOND),
                     nullptr);
        gst_object_unref(rtpSession);
    }
}

// Transceivers that webrtcbin makes for a remote offer's m-lines.
void onNewTransceiver(GstElement*, GstWebRTCRTPTransceiver* transceiver, gpointer)
{
    GstWebRTCKind kind = GST_WEBRTC_KIND_UNKNOWN;
    g_object_get(transceiver, "kind", &kind, nullptr);
    if (kind == GST_WEBRTC_KIND_VIDEO)
        useRetransmission(transceiver);
}

GstBusSyncReply onPcMessage(GstBus*, GstMessage* message, gpointer)
{
    if (GST_MESSAGE_TYPE(message) == GST_MESSAGE_ERROR) {
        const QString text = errorText(message);
        postToQt([text] { qWarning().noquote() << "[rtc] Peer connection error:" << text; });
    }
    return GST_BUS_DROP;
}

// "turn:host:port?transport=udp" with user and password becomes webrtcbin's
// "turn://user:pass@host:port?transport=udp".
QString turnUri(const QString& url, const QString& user, const QString& pass)
{
    const int colon = url.indexOf(QLatin1Char(':'));
    const QString scheme = url.left(colon);
    const QString rest = url.mid(colon + 1);
    return scheme + QStringLiteral("://") + QString::fromUtf8(QUrl::toPercentEncoding(user)) +
           QLatin1Char(':') + QString::fromUtf8(QUrl::toPercentEncoding(pass)) + QLatin1Char('@') +
           rest;
}

void configureIce(GstElement* webrtc, const nlohmann::ordered_json& configuration)
{
    GObject* ice = nullptr;
    g_object_get(webrtc, "ice-agent", &ice, nullptr);
    GObject* agent = nullptr;
    if (ice && g_object_class_find_property(G_OBJECT_GET_CLASS(ice), "agent"))
        g_object_get(ice, "agent", &agent, nullptr);
    // No port mapping requests onto the local network.
    if (agent && g_object_class_find_property(G_OBJECT_GET_CLASS(agent), "upnp"))
        g_object_set(agent, "upnp", FALSE, nullptr);
    // Keep-alives that expect a reply, so that a peer that vanished (its process or
    // network gone) turns the connection failed instead of leaving it up for ever.
    if (agent && g_object_class_find_property(G_OBJECT_GET_CLASS(agent), "keepalive-conncheck"))
        g_object_set(agent, "keepalive-conncheck", TRUE, nullptr);

    if (loopbackIceOnly()) {
        if (ice) {
            gboolean ok = FALSE;
            g_signal_emit_by_name(ice, "add-local-ip-address", "127.0.0.1", &ok);
            if (g_object_class_find_property(G_OBJECT_GET_CLASS(ice), "ice-tcp"))
                g_object_set(ice, "ice-tcp", FALSE, nullptr);
        }
    } else if (configuration.is_object() && configuration.contains("iceServers") &&
               configuration["iceServers"].is_array()) {
        bool stunSet = false;
        for (const auto& server : configuration["iceServers"]) {
            if (!server.is_object() || !server.contains("urls"))
                continue;
            QStringList urls;
            if (server["urls"].is_string())
                urls << QString::fromStdString(server["urls"].get<std::string>());
            else if (server["urls"].is_array())
                for (const auto& u : server["urls"])
                    if (u.is_string())
                        urls << QString::fromStdString(u.get<std::string>());
            const auto field = [&](const char* key) {
                return server.contains(key) && server[key].is_string()
                           ? QString::fromStdString(server[key].get<std::string>())
                           : QString();
            };
            for (const QString& url : urls) {
                if (url.startsWith(QLatin1String("stun:"))) {
                    // webrtcbin takes a single STUN server: the first one listed.
                    if (!stunSet) {
                        const QByteArray uri = ("stun://" + url.mid(5)).toUtf8();
                        g_object_set(webrtc, "stun-server", uri.constData(), nullptr);
                        stunSet = true;
                    }
                } else if (url.startsWith(QLatin1String("turn:")) ||
                           url.startsWith(QLatin1String("turns:"))) {
                    const QByteArray uri =
                        turnUri(url, field("username"), field("credential")).toUtf8();
                    gboolean ok = FALSE;
                    g_signal_emit_by_name(webrtc, "add-turn-server", uri.constData(), &ok);
                }
            }
        }
    }
    if (agent)
        g_object_unref(agent);
    if (ice)
        g_object_unref(ice);
}

} // namespace

RTCPeerConnection::RTCPeerConnection() : d(std::make_unique<Private>()) {}

RTCPeerConnection::~RTCPeerConnection()
{
    close();
    if (d->pipeline)
        gst_object_unref(d->pipeline);
    delete d->shared;
}

QCoro::Task<std::shared_ptr<RTCPeerConnection>>
RTCPeerConnection::create(nlohmann::ordered_json configuration, nlohmann::ordered_json)
{
    ensureGstreamer();
    std::shared_ptr<RTCPeerConnection> pc(new RTCPeerConnection());
    auto* d = pc->d.get();
    d->pipeline = gst_pipeline_new(nullptr);
    gst_object_ref_sink(d->pipeline);
    d->webrtc = makeElement("webrtcbin");
    g_object_set(d->webrtc, "bundle-policy", GST_WEBRTC_BUNDLE_POLICY_MAX_BUNDLE, nullptr);
    gst_bin_add(GST_BIN(d->pipeline), d->webrtc);
    useSharedClock(d->pipeline);
    configureIce(d->webrtc, configuration);

    d->shared = new PcShared;
    d->shared->owner = pc;
    d->shared->pipeline = d->pipeline;
    d->shared->testMedia = useTestMedia();

    GstBus* bus = gst_element_get_bus(d->pipeline);
    gst_bus_set_sync_handler(bus, onPcMessage, nullptr, nullptr);
    gst_object_unref(bus);

    g_signal_connect(d->webrtc, "on-ice-candidate", G_CALLBACK(onIceCandidateFound), d->shared);
    g_signal_connect(d->webrtc, "notify::ice-connection-state", G_CALLBACK(onIceStateNotify),
                     d->shared);
    g_signal_connect(d->webrtc, "notify::connection-state", G_CALLBACK(onConnectionStateNotify),
                     d->shared);
    g_signal_connect(d->webrtc, "notify::signaling-state", G_CALLBACK(onSignalingStateNotify),
                     d->shared);
    g_signal_connect(d->webrtc, "pad-added", G_CALLBACK(onPadAdded), d->shared);
    g_signal_connect(d->webrtc, "on-new-transceiver", G_CALLBACK(onNewTransceiver), nullptr);
    if (GstElement* rtpbin = gst_bin_get_by_name(GST_BIN(d->webrtc), "rtpbin")) {
        g_signal_connect(rtpbin, "new-jitterbuffer", G_CALLBACK(onNewJitterBuffer), d->shared);
        gst_object_unref(rtpbin);
    }

    if (gst_element_set_state(d->pipeline, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE)
        throw RtcError(QStringLiteral("cannot start the peer connection"));

    d->liveness = std::make_unique<QTimer>();
    d->liveness->setInterval(kLivenessTickMs);
    std::weak_ptr<RTCPeerConnection> weak = pc;
    QObject::connect(d->liveness.get(), &QTimer::timeout, d->liveness.get(), [weak] {
        if (auto owner = weak.lock())
            RTCPeerConnection::Private::livenessTick(owner);
    });
    d->quietFor.start();
    d->liveness->start();
    co_return pc;
}

namespace {

void onIceStateNotify(GObject* webrtc, GParamSpec*, gpointer data)
{
    auto* shared = static_cast<PcShared*>(data);
    GstWebRTCICEConnectionState state = GST_WEBRTC_ICE_CONNECTION_STATE_NEW;
    g_object_get(webrtc, "ice-connection-state", &state, nullptr);
    const auto s = RTCIceConnectionState(int(state));
    std::weak_ptr<RTCPeerConnection> owner = shared->owner;
    postToQt([owner, s] {
        if (auto pc = owner.lock())
            RTCPeerConnection::Private::iceStateChanged(pc, s);
    });
}

void onConnectionStateNotify(GObject* webrtc, GParamSpec*, gpointer data)
{
    auto* shared = static_cast<PcShared*>(data);
    GstWebRTCPeerConnectionState state = GST_WEBRTC_PEER_CONNECTION_STATE_NEW;
    g_object_get(webrtc, "connection-state", &state, nullptr);
    const auto s = RTCPeerConnectionState(int(state));
    std::weak_ptr<RTCPeerConnection> owner = shared->owner;
    postToQt([owner, s] {
        if (auto pc = owner.lock())
            RTCPeerConnection::Private::connectionStateChanged(pc, s);
    });
}

void onSignalingStateNotify(GObject* webrtc, GParamSpec*, gpointer data)
{
    auto* shared = static_cast<PcShared*>(data);
    GstWebRTCSignalingState state = GST_WEBRTC_SIGNALING_STATE_STABLE;
    g_object_get(webrtc, "signaling-state", &state, nullptr);
    const auto s = signalingFromGst(state);
    std::weak_ptr<RTCPeerConnection> owner = shared->owner;
    postToQt([owner, s] {
        if (auto pc = owner.lock(); pc && !pc->isClosed())
            if (auto cb = pc->onSignalingState)
                cb(s);
    });
}

bool carriesS16(GstPad* pad)
{
    GstCaps* caps = gst_pad_get_current_caps(pad);
    if (!caps)
        return false;
    const gchar* format = gst_structure_get_string(gst_caps_get_structure(caps, 0), "format");
    const bool s16 = format && g_str_equal(format, "S16LE");
    gst_caps_unref(caps);
    return s16;
}

// Counts the received audio buffers and keeps the peak of the last one.
GstPadProbeReturn countBuffers(GstPad* pad, GstPadProbeInfo* info, gpointer data)
{
    auto* track = static_cast<MediaStreamTrack::Private*>(data);
    track->buffers++;
    GstBuffer* buffer = GST_PAD_PROBE_INFO_BUFFER(info);
    GstMapInfo map;
    if (buffer && carriesS16(pad) && gst_buffer_map(buffer, &map, GST_MAP_READ)) {
        int peak = 0;
        const auto* samples = reinterpret_cast<const qint16*>(map.data);
        for (gsize i = 0; i < map.size / 2; ++i)
            peak = std::max(peak, std::abs(int(samples[i])));
        gst_buffer_unmap(buffer, &map);
        track->audioPeak = std::min(peak, 32767);
    }
    return GST_PAD_PROBE_OK;
}

GstFlowReturn onRemoteFrame(GstAppSink* sink, gpointer data)
{
    GstSample* sample = gst_app_sink_pull_sample(sink);
    if (sample) {
        static_cast<MediaStreamTrack::Private*>(data)->deliverFrame(imageFromSample(sample));
        gst_sample_unref(sample);
    }
    return GST_FLOW_OK;
}

// The depayloader asks for a key frame on every frame it drops while it waits for one
// after a loss (the jitter buffer reports a packet lost only once retransmission has
// given up on it). The sender answers one request per kKeyFrameGapMs; more only load a
// link that is already losing packets, and a key frame's packets are sent again like
// any other. So one request goes out per gap.
struct KeyFrameRequestGate {
    std::atomic<qint64> lastMs{0};
};

GstPadProbeReturn throttleKeyFrameRequests(GstPad*, GstPadProbeInfo* info, gpointer data)
{
    GstEvent* event = GST_PAD_PROBE_INFO_EVENT(info);
    if (!event || !gst_video_event_is_force_key_unit(event))
        return GST_PAD_PROBE_OK;
    auto* gate = static_cast<KeyFrameRequestGate*>(data);
    const qint64 now = g_get_monotonic_time() / 1000;
    const qint64 last = gate->lastMs.load();
    if (last > 0 && now - last < MediaStreamTrack::Private::kKeyFrameGapMs)
        return GST_PAD_PROBE_DROP;
    gate->lastMs = now;
    return GST_PAD_PROBE_OK;
}

// A remote RTP stream arrived: depayload, decode and hand it to a new remote track.
void onPadAdded(GstElement*, GstPad* pad, gpointer data)
{
    if (GST_PAD_DIRECTION(pad) != GST_PAD_SRC)
        return;
    auto* shared = static_cast<PcShared*>(data);
    GstCaps* caps = gst_pad_get_current_caps(pad);
    if (!caps)
        caps = gst_pad_query_caps(pad, nullptr);
    const GstStructure* s = gst_caps_get_structure(caps, 0);
    const gchar* media = s ? gst_structure_get_string(s, "media") : nullptr;
    const QString kind = QString::fromUtf8(media ? media : "");
    gst_caps_unref(caps);

    int mline = -1;
    GstWebRTCRTPTransceiver* transceiver = nullptr;
    g_object_get(pad, "transceiver", &transceiver, nullptr);
    if (transceiver) {
        guint index = 0;
        g_object_get(transceiver, "mlineindex", &index, nullptr);
        mline = int(index);
        gst_object_unref(transceiver);
    }

    GstBin* bin = GST_BIN(shared->pipeline);
    std::vector<GstElement*> chain;
    MediaStreamTrackPtr track;
    try {
        if (kind == QLatin1String("video")) {
            auto d = std::make_unique<MediaStreamTrack::Private>(kind, QString(), false);
            auto* td = d.get();
            track = std::make_shared<MediaStreamTrack>(std::move(d));
            GstElement* depay = makeElement("rtpvp8depay");
            if (g_object_class_find_property(G_OBJECT_GET_CLASS(depay), "request-keyframe"))
                g_object_set(depay, "request-keyframe", TRUE, "wait-for-keyframe", TRUE, nullptr);
            GstPad* depaySink = gst_element_get_static_pad(depay, "sink");
            gst_pad_add_probe(depaySink, GST_PAD_PROBE_TYPE_EVENT_UPSTREAM, throttleKeyFrameRequests,
                              new KeyFrameRequestGate,
                              [](gpointer p) { delete static_cast<KeyFrameRequestGate*>(p); });
            gst_object_unref(depaySink);
            GstElement* filter = makeElement("capsfilter");
            GstCaps* bgrx = gst_caps_from_string("video/x-raw,format=BGRx");
            g_object_set(filter, "caps", bgrx, nullptr);
            gst_caps_unref(bgrx);
            GstElement* sink = makeElement("appsink");
            g_object_set(sink, "sync", FALSE, "max-buffers", 1u, "drop", TRUE, nullptr);
            GstAppSinkCallbacks callbacks{};
            callbacks.new_sample = onRemoteFrame;
            gst_app_sink_set_callbacks(GST_APP_SINK(sink), &callbacks, td, nullptr);
            chain = {makeElement("queue"),        depay,  makeElement("vp8dec"),
                     makeElement("videoconvert"), filter, sink};
        } else if (kind == QLatin1String("audio")) {
            auto d = std::make_unique<MediaStreamTrack::Private>(kind, QString(), false);
            auto* td = d.get();
            track = std::make_shared<MediaStreamTrack>(std::move(d));
            GstElement* gate = makeElement("volume");
            GstElement* sink = nullptr;
            if (shared->testMedia) {
                sink = makeElement("fakesink");
                g_object_set(sink, "sync", FALSE, nullptr);
            } else {
                sink = makeElement("autoaudiosink");
            }
            GstPad* sinkPad = gst_element_get_static_pad(gate, "src");
            gst_pad_add_probe(sinkPad, GST_PAD_PROBE_TYPE_BUFFER, countBuffers, td, nullptr);
            gst_object_unref(sinkPad);
            td->setGate(gate);
            // Lost packets are rebuilt from the next packet's redundant copy where the
            // sender added one, and concealed otherwise.
            GstElement* decoder = makeElement("opusdec");
            g_object_set(decoder, "plc", TRUE, "use-inband-fec", TRUE, nullptr);
            chain = {makeElement("queue"),
                     makeElement("rtpopusdepay"),
                     decoder,
                     makeElement("audioconvert"),
                     makeElement("audioresample"),
                     gate,
                     sink};
        } else {
            chain = {makeElement("fakesink")};
        }
    } catch (const RtcError& e) {
        for (GstElement* e2 : chain)
            gst_object_unref(e2);
        const QString text = e.text();
        postToQt([text] { qWarning().noquote() << "[rtc] Cannot receive:" << text; });
        return;
    }
    for (GstElement* e : chain)
        gst_bin_add(bin, e);
    for (size_t i = 1; i < chain.size(); ++i)
        gst_element_link(chain[i - 1], chain[i]);
    GstPad* first = gst_element_get_static_pad(chain.front(), "sink");
    gst_pad_link(pad, first);
    gst_object_unref(first);
    for (GstElement* e : chain)
        gst_element_sync_state_with_parent(e);

    if (!track)
        return;
    {
        std::lock_guard lock(shared->mutex);
        shared->remoteTracks.push_back(track);
    }
    std::weak_ptr<RTCPeerConnection> owner = shared->owner;
    postToQt([owner, track, mline] {
        if (auto pc = owner.lock())
            RTCPeerConnection::Private::remoteTrackAdded(pc, track, mline);
    });
}

GstWebRTCSessionDescription* toGst(const RTCSessionDescription& description)
{
    const QString type = description.type.value_or(QString());
    GstWebRTCSDPType gtype;
    if (type == QLatin1String("offer"))
        gtype = GST_WEBRTC_SDP_TYPE_OFFER;
    else if (type == QLatin1String("answer"))
        gtype = GST_WEBRTC_SDP_TYPE_ANSWER;
    else if (type == QLatin1String("pranswer"))
        gtype = GST_WEBRTC_SDP_TYPE_PRANSWER;
    else if (type == QLatin1String("rollback"))
        gtype = GST_WEBRTC_SDP_TYPE_ROLLBACK;
    else
        throw RtcError(QStringLiteral("invalid session description type \"%1\"").arg(type));
    GstSDPMessage* sdp = nullptr;
    gst_sdp_message_new(&sdp);
    const QByteArray text = description.sdp.value_or(QString()).toUtf8();
    if (gst_sdp_message_parse_buffer(reinterpret_cast<const guint8*>(text.constData()),
                                     guint(text.size()), sdp) != GST_SDP_OK ||
        gst_sdp_message_medias_len(sdp) == 0) {
        gst_sdp_message_free(sdp);
        throw RtcError(QStringLiteral("invalid SDP"));
    }
    return gst_webrtc_session_description_new(gtype, sdp);
}

} // namespace

void RTCPeerConnection::Private::iceStateChanged(const std::shared_ptr<RTCPeerConnection>& pc,
                                                 RTCIceConnectionState state)
{
    auto* d = pc->d.get();
    if (d->closed || d->iceState == state)
        return;
    // "completed" implies "connected": report it first when webrtcbin skipped it.
    if (state == RTCIceConnectionState::Completed &&
        d->iceState != RTCIceConnectionState::Connected)
        iceStateChanged(pc, RTCIceConnectionState::Connected);
    if (d->closed)
        return;
    d->iceState = state;
    if (auto cb = pc->onIceConnectionState)
        cb(state);
}

namespace {

// A number from a statistics structure, whatever its integer or floating type.
double statNumber(const GstStructure* s, const char* field, double fallback = 0)
{
    const GValue* v = gst_structure_get_value(s, field);
    if (!v)
        return fallback;
    switch (G_VALUE_TYPE(v)) {
    case G_TYPE_DOUBLE:
        return g_value_get_double(v);
    case G_TYPE_INT:
        return g_value_get_int(v);
    case G_TYPE_UINT:
        return g_value_get_uint(v);
    case G_TYPE_INT64:
        return double(g_value_get_int64(v));
    case G_TYPE_UINT64:
        return double(g_value_get_uint64(v));
    default:
        return fallback;
    }
}

PolledStats parseStats(const GstStructure* reply)
{
    PolledStats out;
    QHash<quint32, bool> videoBySsrc; // the codec entries tell the kind of what we send
    std::vector<const GstStructure*> entries;
    const int n = gst_structure_n_fields(reply);
    for (int i = 0; i < n; ++i) {
        const GValue* v = gst_structure_get_value(reply, gst_structure_nth_field_name(reply, i));
        if (v && G_VALUE_HOLDS(v, GST_TYPE_STRUCTURE))
            entries.push_back(gst_value_get_structure(v));
    }
    for (const GstStructure* s : entries) {
        GstWebRTCStatsType type;
        if (!gst_structure_get(s, "type", GST_TYPE_WEBRTC_STATS_TYPE, &type, nullptr))
            continue;
        if (type == GST_WEBRTC_STATS_CODEC) {
            const gchar* mime = gst_structure_get_string(s, "mime-type");
            guint ssrc = 0;
            if (mime && gst_structure_get_uint(s, "ssrc", &ssrc))
                videoBySsrc.insert(ssrc, g_str_has_prefix(mime, "video/"));
        } else if (type == GST_WEBRTC_STATS_INBOUND_RTP) {
            out.nacksSent += quint32(statNumber(s, "nack-count"));
            out.keyFrameRequestsSent +=
                quint32(statNumber(s, "pli-count") + statNumber(s, "fir-count"));
        }
    }
    for (const GstStructure* s : entries) {
        GstWebRTCStatsType type;
        if (!gst_structure_get(s, "type", GST_TYPE_WEBRTC_STATS_TYPE, &type, nullptr))
            continue;
        guint ssrc = 0;
        gst_structure_get_uint(s, "ssrc", &ssrc);
        if (type == GST_WEBRTC_STATS_OUTBOUND_RTP) {
            PolledStats::Outbound o;
            o.ssrc = ssrc;
            o.video = videoBySsrc.value(ssrc, false);
            o.bytes = quint64(statNumber(s, "bytes-sent"));
            o.packets = quint64(statNumber(s, "packets-sent"));
            o.nacks = quint32(statNumber(s, "nack-count"));
            o.keyFrameRequests = quint32(statNumber(s, "pli-count") + statNumber(s, "fir-count"));
            out.outbound.push_back(o);
        } else if (type == GST_WEBRTC_STATS_REMOTE_INBOUND_RTP) {
            PolledStats::Report r;
            r.ssrc = ssrc;
            r.fractionLost = statNumber(s, "fraction-lost");
            if (r.fractionLost > 1)
                r.fractionLost /= 256.0; // the report's own 8-bit form
            r.rtt = statNumber(s, "round-trip-time", -1);
            r.jitter = statNumber(s, "jitter", -1);
            r.packetsLost = qint64(statNumber(s, "packets-lost"));
            const GValue* source = gst_structure_get_value(s, "gst-rtpsource-stats");
            if (source && G_VALUE_HOLDS(source, GST_TYPE_STRUCTURE)) {
                const GstStructure* rb = gst_value_get_structure(source);
                r.highestSeq = quint32(statNumber(rb, "rb-exthighestseq"));
                r.lastSr = quint32(statNumber(rb, "rb-lsr"));
            }
            out.reports.push_back(r);
        }
    }
    return out;
}

void onStatsReply(GstPromise* promise, gpointer data)
{
    if (gst_promise_wait(promise) != GST_PROMISE_RESULT_REPLIED)
        return;
    const GstStructure* reply = gst_promise_get_reply(promise);
    if (!reply)
        return;
    const PolledStats polled = parseStats(reply);
    std::weak_ptr<RTCPeerConnection> owner = *static_cast<std::weak_ptr<RTCPeerConnection>*>(data);
    postToQt([owner, polled] {
        if (auto pc = owner.lock())
            RTCPeerConnection::Private::statsPolled(pc, polled);
    });
}

GstPadProbeReturn countIncoming(GstPad*, GstPadProbeInfo* info, gpointer data)
{
    quint64 n = 1;
    if (GST_PAD_PROBE_INFO_TYPE(info) & GST_PAD_PROBE_TYPE_BUFFER_LIST)
        n = gst_buffer_list_length(GST_PAD_PROBE_INFO_BUFFER_LIST(info));
    static_cast<PcShared*>(data)->packetsIn += n;
    return GST_PAD_PROBE_OK;
}

} // namespace

void RTCPeerConnection::Private::livenessTick(const std::shared_ptr<RTCPeerConnection>& pc)
{
    auto* d = pc->d.get();
    if (d->closed)
        return;
    // The ICE transports' sources appear as descriptions are applied: count each once.
    GstIterator* it = gst_bin_iterate_recurse(GST_BIN(d->webrtc));
    GValue item = G_VALUE_INIT;
    bool more = true;
    quint64 retransmitted = 0;
    quint64 requests = 0;
    while (more) {
        switch (gst_iterator_next(it, &item)) {
        case GST_ITERATOR_OK: {
            auto* element = GST_ELEMENT(g_value_get_object(&item));
            GstElementFactory* factory = gst_element_get_factory(element);
            if (factory && g_str_equal(GST_OBJECT_NAME(factory), "rtprtxsend")) {
                guint sent = 0, asked = 0;
                g_object_get(element, "num-rtx-packets", &sent, "num-rtx-requests", &asked, nullptr);
                retransmitted += sent;
                requests += asked;
            }
            if (factory && g_str_equal(GST_OBJECT_NAME(factory), "nicesrc") &&
                !g_object_get_data(G_OBJECT(element), "quorra-liveness")) {
                g_object_set_data(G_OBJECT(element), "quorra-liveness", GINT_TO_POINTER(1));
                if (GstPad* src = gst_element_get_static_pad(element, "src")) {
                    gst_pad_add_probe(
                        src,
                        GstPadProbeType(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_BUFFER_LIST),
                        countIncoming, d->shared, nullptr);
                    gst_object_unref(src);
                }
            }
            g_value_reset(&item);
            break;
        }
        case GST_ITERATOR_RESYNC:
            gst_iterator_resync(it);
            retransmitted = 0;
            requests = 0;
            break;
        default:
            more = false;
            break;
        }
    }
    g_value_unset(&item);
    gst_iterator_free(it);
    d->stats.retransmittedPackets = std::max(d->stats.retransmittedPackets, retransmitted);
    d->retransmissionRequests = std::max(d->retransmissionRequests, requests);

    const quint64 packets = d->shared->packetsIn.load();
    const bool up = d->iceState == RTCIceConnectionState::Connected ||
                    d->iceState == RTCIceConnectionState::Completed;
    // The receivers' reports drive the senders' rates.
    if (up) {
        GstPromise* promise = gst_promise_new_with_change_func(
            onStatsReply, new std::weak_ptr<RTCPeerConnection>(pc),
            [](gpointer p) { delete static_cast<std::weak_ptr<RTCPeerConnection>*>(p); });
        g_signal_emit_by_name(d->webrtc, "get-stats", nullptr, promise);
        gst_promise_unref(promise);
    }
    if (packets != d->lastPacketsIn) {
        d->lastPacketsIn = packets;
        d->quietFor.restart();
        if (d->silenced) {
            d->silenced = false;
            if (d->iceState == RTCIceConnectionState::Disconnected)
                iceStateChanged(pc, RTCIceConnectionState::Connected);
        }
    } else if (!up) {
        d->quietFor.restart(); // silence only counts on a connected transport
    } else if (d->quietFor.elapsed() >= kSilentTransportMs) {
        d->silenced = true;
        iceStateChanged(pc, RTCIceConnectionState::Disconnected);
    }
}

double RTCPeerConnection::Private::freshRoundTrip(const PolledStats& polled)
{
    GstElement* rtpbin = gst_bin_get_by_name(GST_BIN(webrtc), "rtpbin");
    if (!rtpbin)
        return -1;
    double rtt = -1;
    for (guint id = 0; id < 4; ++id) {
        GObject* session = nullptr;
        g_signal_emit_by_name(rtpbin, "get-internal-session", id, &session);
        if (!session)
            continue;
        G_GNUC_BEGIN_IGNORE_DEPRECATIONS
        GValueArray* sources = nullptr;
        g_object_get(session, "sources", &sources, nullptr);
        for (guint i = 0; sources && i < sources->n_values; ++i) {
            GObject* source = G_OBJECT(g_value_get_object(g_value_array_get_nth(sources, i)));
            GstStructure* st = nullptr;
            g_object_get(source, "stats", &st, nullptr);
            if (!st)
                continue;
            gboolean internal = TRUE, haveRb = FALSE;
            guint remote = 0, about = 0, roundTrip = 0;
            gst_structure_get(st, "internal", G_TYPE_BOOLEAN, &internal, "have-rb", G_TYPE_BOOLEAN,
                              &haveRb, "ssrc", G_TYPE_UINT, &remote, "rb-ssrc", G_TYPE_UINT, &about,
                              "rb-round-trip", G_TYPE_UINT, &roundTrip, nullptr);
            PolledStats::Report r;
            r.ssrc = about;
            r.highestSeq = quint32(statNumber(st, "rb-exthighestseq"));
            r.lastSr = quint32(statNumber(st, "rb-lsr"));
            r.sinceLastSr = quint32(statNumber(st, "rb-dlsr"));
            gst_structure_free(st);
            const bool ours = std::any_of(polled.outbound.begin(), polled.outbound.end(),
                                          [about](const auto& o) { return o.ssrc == about; });
            if (internal || !haveRb || !ours || r.lastSr == 0)
                continue;
            const auto seen = reportsSeen.constFind(remote);
            if (seen != reportsSeen.constEnd() && *seen == r)
                continue;
            reportsSeen.insert(remote, r);
            // The block's round trip, 16.16 fixed point seconds.
            rtt = std::max(rtt, roundTrip / 65536.0);
        }
        if (sources)
            g_value_array_free(sources);
        G_GNUC_END_IGNORE_DEPRECATIONS
        g_object_unref(session);
    }
    gst_object_unref(rtpbin);
    return rtt;
}

void RTCPeerConnection::Private::statsPolled(const std::shared_ptr<RTCPeerConnection>& pc,
                                             const PolledStats& polled)
{
    auto* d = pc->d.get();
    if (d->closed)
        return;
    d->stats.nacksSent = polled.nacksSent;
    d->stats.keyFrameRequestsSent = polled.keyFrameRequestsSent;
    const qint64 now = QDateTime::currentMSecsSinceEpoch();
    const double rtt = d->freshRoundTrip(polled);
    if (rtt > 0)
        d->stats.roundTripTime = rtt;
    for (Sender& sender : d->senders) {
        const bool video = sender.track->kind() == QLatin1String("video");
        const auto out = std::find_if(polled.outbound.begin(), polled.outbound.end(),
                                      [video](const auto& o) { return o.video == video; });
        if (out == polled.outbound.end())
            continue;
        if (video) {
            d->stats.videoBytesSent = out->bytes;
            d->stats.videoPacketsSent = out->packets;
            d->stats.nacksReceived = out->nacks;
            d->stats.keyFrameRequestsReceived =
                std::max(out->keyFrameRequests, d->shared->keyFrameRequestsIn.load());
        }
        const auto found =
            std::find_if(polled.reports.begin(), polled.reports.end(),
                         [ssrc = out->ssrc](const auto& r) { return r.ssrc == ssrc; });
        // The statistics repeat the last report until the next one comes.
        std::optional<PolledStats::Report> report;
        if (found != polled.reports.end() && sender.lastReport != *found)
            report = sender.lastReport = *found;
        MediaStreamTrack::Private* track = sender.track->d_func();
        if (video) {
            // Loss as the receiver's NACKs tell it (a receiver that repairs by
            // retransmission counts repaired packets as received in its reports), or
            // as its report says where that is higher.
            const quint64 sent = out->packets - std::min(out->packets, sender.lastPackets);
            const quint64 asked = d->retransmissionRequests -
                                  std::min(d->retransmissionRequests, sender.lastRequests);
            const quint64 bytes = out->bytes - std::min(out->bytes, sender.lastBytes);
            const qint64 pollMs = sender.lastPollMs < 0 ? 0 : now - sender.lastPollMs;
            sender.lastPackets = out->packets;
            sender.lastRequests = d->retransmissionRequests;
            sender.lastBytes = out->bytes;
            sender.lastPollMs = now;
            if (sent == 0)
                continue;
            double loss = std::min(1.0, double(asked) / double(sent));
            if (report)
                loss = std::max(loss, report->fractionLost);
            const int sentBps = pollMs > 0 ? int(bytes * 8000 / quint64(pollMs)) : 0;
            const int rate = sender.rate.update(loss, rtt, sentBps, now);
            d->stats.videoLossFraction = loss;
            d->stats.videoRateEstimate = rate;
            track->reportReceiver(sender.appsrc, rate, std::nullopt);
        } else if (report) {
            // Redundancy follows a loss burst at once and fades out slowly after it.
            sender.lossPercent = std::max(int(std::lround(report->fractionLost * 100)),
                                          sender.lossPercent * 3 / 4);
            track->reportReceiver(sender.appsrc, std::nullopt, sender.lossPercent);
        }
    }
}

void RTCPeerConnection::Private::connectionStateChanged(
    const std::shared_ptr<RTCPeerConnection>& pc, RTCPeerConnectionState state)
{
    auto* d = pc->d.get();
    if (d->closed || d->connectionState == state)
        return;
    d->connectionState = state;
    if (auto cb = pc->onConnectionState)
        cb(state);
}

void RTCPeerConnection::Private::remoteTrackAdded(const std::shared_ptr<RTCPeerConnection>& pc,
                                                  MediaStreamTrackPtr track, int mline)
{
    auto* d = pc->d.get();
    if (d->closed)
        return;
    QString streamId = QStringLiteral("default");
    if (auto remote = pc->remoteDescription()) {
        const QStringList sections = mediaSections(*remote->sdp);
        if (mline >= 0 && mline < sections.size())
            streamId = streamIdOf(sections[mline]);
    }
    MediaStreamPtr stream = d->remoteStreams.value(streamId);
    const bool newStream = !stream;
    if (newStream) {
        stream = std::make_shared<MediaStream>(streamId, false);
        d->remoteStreams.insert(streamId, stream);
        d->remoteStreamOrder << stream;
    }
    stream->addTrack(track);
    if (newStream)
        if (auto cb = pc->onAddStream)
            cb(stream);
    if (d->closed)
        return;
    if (auto cb = pc->onTrack)
        cb(RTCTrackEvent{track, {stream}});
}

QCoro::Task<RTCSessionDescription>
RTCPeerConnection::createOffer(nlohmann::ordered_json constraints)
{
    auto self = shared_from_this();
    const auto flag = [&](const char* key) {
        return constraints.is_object() && constraints.contains(key) &&
               constraints[key].is_boolean() && constraints[key].get<bool>();
    };
    if (flag("offerToReceiveAudio") && !d->audioTransceiver)
        co_await addTransceiver(QStringLiteral("audio"), TransceiverDirection::RecvOnly);
    if (flag("offerToReceiveVideo") && !d->videoTransceiver)
        co_await addTransceiver(QStringLiteral("video"), TransceiverDirection::RecvOnly);
    auto op = d->newPending();
    if (!op->done)
        g_signal_emit_by_name(d->webrtc, "create-offer", nullptr, makePromise(op, "offer"));
    auto desc = co_await awaitPending(op);
    desc->sdp = withoutUnusedFeedback(withMsid(*desc->sdp, d->senderByKind));
    co_return *desc;
}

QCoro::Task<RTCSessionDescription> RTCPeerConnection::createAnswer(nlohmann::ordered_json)
{
    auto self = shared_from_this();
    auto op = d->newPending();
    if (!op->done)
        g_signal_emit_by_name(d->webrtc, "create-answer", nullptr, makePromise(op, "answer"));
    auto desc = co_await awaitPending(op);
    desc->sdp = withoutUnusedFeedback(withMsid(*desc->sdp, d->senderByKind));
    co_return *desc;
}

QCoro::Task<void> RTCPeerConnection::setLocalDescription(RTCSessionDescription description)
{
    auto self = shared_from_this();
    GstWebRTCSessionDescription* desc = toGst(description);
    auto op = d->newPending();
    if (!op->done)
        g_signal_emit_by_name(d->webrtc, "set-local-description", desc, makePromise(op, nullptr));
    gst_webrtc_session_description_free(desc);
    co_await awaitPending(op);
}

QCoro::Task<void> RTCPeerConnection::setRemoteDescription(RTCSessionDescription description)
{
    auto self = shared_from_this();
    GstWebRTCSessionDescription* desc = toGst(description);
    {
        static const QRegularExpression nack(QStringLiteral("^a=rtcp-fb:(\\d+) nack\\s*$"));
        QSet<int> payloads;
        for (const QString& line : description.sdp.value_or(QString()).split(QLatin1Char('\n'))) {
            const auto m = nack.match(line.trimmed());
            if (m.hasMatch())
                payloads.insert(m.captured(1).toInt());
        }
        std::lock_guard lock(d->shared->mutex);
        d->shared->nackPayloads = payloads;
    }
    auto op = d->newPending();
    if (!op->done)
        g_signal_emit_by_name(d->webrtc, "set-remote-description", desc, makePromise(op, nullptr));
    gst_webrtc_session_description_free(desc);
    co_await awaitPending(op);
}

QCoro::Task<void> RTCPeerConnection::addCandidate(RTCIceCandidate candidate)
{
    if (d->closed)
        throw RtcError(QStringLiteral("the peer connection is closed"));
    const QString text = candidate.candidate.value_or(QString()).trimmed();
    if (text.isEmpty())
        co_return;
    int mline = candidate.sdpMLineIndex.value_or(-1);
    if (mline < 0 && candidate.sdpMid) {
        if (auto remote = remoteDescription()) {
            const QStringList sections = mediaSections(*remote->sdp);
            for (int i = 0; i < sections.size(); ++i)
                if (attributeOf(sections[i], QStringLiteral("mid")) == *candidate.sdpMid)
                    mline = i;
        }
    }
    if (mline < 0)
        mline = 0;
    const QByteArray bytes = text.toUtf8();
    g_signal_emit_by_name(d->webrtc, "add-ice-candidate", guint(mline), bytes.constData());
    co_return;
}

namespace {

struct KeyFrameForward {
    std::weak_ptr<MediaStreamTrack> track;
    PcShared* shared;
};

GstPadProbeReturn forwardKeyFrameRequest(GstPad*, GstPadProbeInfo* info, gpointer data)
{
    GstEvent* event = GST_PAD_PROBE_INFO_EVENT(info);
    if (!event || !gst_video_event_is_force_key_unit(event))
        return GST_PAD_PROBE_OK;
    auto* forward = static_cast<KeyFrameForward*>(data);
    ++forward->shared->keyFrameRequestsIn;
    if (auto track = forward->track.lock())
        track->d_func()->requestKeyFrame(true);
    return GST_PAD_PROBE_OK;
}

} // namespace

QCoro::Task<void> RTCPeerConnection::addTrack(MediaStreamTrackPtr track, MediaStreamPtr stream)
{
    if (d->closed)
        throw RtcError(QStringLiteral("the peer connection is closed"));
    if (!track || !track->isLocal() || !track->d_func()->rawCaps)
        throw RtcError(QStringLiteral("addTrack: not a local track"));
    const bool audio = track->kind() == QLatin1String("audio");
    // The track's encoder is shared by every connection sending it: this connection
    // only payloads its frames, with its own payload type.
    std::vector<GstElement*> chain;
    try {
        GstElement* appsrc = makeElement("appsrc");
        GstCaps* encoded = gst_caps_from_string(
            audio ? "audio/x-opus,rate=48000,channels=1,channel-mapping-family=0" : "video/x-vp8");
        g_object_set(appsrc, "caps", encoded, "is-live", TRUE, "format", GST_FORMAT_TIME,
                     "do-timestamp", FALSE, "max-buffers", guint64(60), "leaky-type",
                     2 /* downstream */, nullptr);
        gst_caps_unref(encoded);
        chain.push_back(appsrc);
        const int payload = audio ? d->audioPayload : d->videoPayload;
        GstElement* rtpFilter = makeElement("capsfilter");
        GstCaps* caps = rtpCaps(audio, payload);
        g_object_set(rtpFilter, "caps", caps, nullptr);
        gst_caps_unref(caps);
        if (audio) {
            GstElement* pay = makeElement("rtpopuspay");
            g_object_set(pay, "pt", guint(payload), nullptr);
            chain.insert(chain.end(), {pay, makeElement("queue"), rtpFilter});
        } else {
            GstElement* pay = makeElement("rtpvp8pay");
            g_object_set(pay, "pt", guint(payload), nullptr);
            gst_util_set_object_arg(G_OBJECT(pay), "picture-id-mode", "15-bit");
            chain.insert(chain.end(), {pay, makeElement("queue"), rtpFilter});
        }
    } catch (...) {
        for (GstElement* e : chain)
            gst_object_unref(e);
        throw;
    }
    for (GstElement* e : chain)
        gst_bin_add(GST_BIN(d->pipeline), e);
    for (size_t i = 1; i < chain.size(); ++i)
        if (!gst_element_link(chain[i - 1], chain[i]))
            throw RtcError(QStringLiteral("addTrack: cannot link the sending chain"));
    GstPad* sinkPad = gst_element_request_pad_simple(d->webrtc, "sink_%u");
    if (stream && g_object_class_find_property(G_OBJECT_GET_CLASS(sinkPad), "msid")) {
        const QByteArray msid = stream->id().toUtf8();
        g_object_set(sinkPad, "msid", msid.constData(), nullptr);
    }
    GstPad* srcPad = gst_element_get_static_pad(chain.back(), "src");
    const GstPadLinkReturn linked = gst_pad_link(srcPad, sinkPad);
    gst_object_unref(srcPad);
    if (!audio) {
        GstWebRTCRTPTransceiver* transceiver = nullptr;
        g_object_get(sinkPad, "transceiver", &transceiver, nullptr);
        useRetransmission(transceiver);
        if (transceiver)
            gst_object_unref(transceiver);
    }
    gst_object_unref(sinkPad);
    if (linked != GST_PAD_LINK_OK) {
        throw RtcError(QStringLiteral("addTrack: cannot link to the peer connection"));
    }
    for (GstElement* e : chain)
        gst_element_sync_state_with_parent(e);
    (audio ? d->audioTransceiver : d->videoTransceiver) = true;
    if (!audio) {
        // A receiver's PLI/FIR comes up to the appsrc as a force-key-unit request: pass
        // it on to the shared encoder.
        GstPad* pad = gst_element_get_static_pad(chain.front(), "src");
        gst_pad_add_probe(pad, GST_PAD_PROBE_TYPE_EVENT_UPSTREAM, forwardKeyFrameRequest,
                          new KeyFrameForward{track, d->shared},
                          [](gpointer p) { delete static_cast<KeyFrameForward*>(p); });
        gst_object_unref(pad);
    }
    track->d_func()->addEncoderInput(chain.front());
    d->senders.push_back({track, chain.front()});
    if (stream)
        d->senderByKind.insert(track->kind(), {stream->id(), track->id()});
    co_return;
}

QCoro::Task<void> RTCPeerConnection::addTransceiver(QString kind, TransceiverDirection direction)
{
    if (d->closed)
        throw RtcError(QStringLiteral("the peer connection is closed"));
    const bool audio = kind == QLatin1String("audio");
    if (!audio && kind != QLatin1String("video"))
        throw RtcError(QStringLiteral("addTransceiver: unknown kind \"%1\"").arg(kind));
    GstWebRTCRTPTransceiverDirection dir = GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_SENDRECV;
    switch (direction) {
    case TransceiverDirection::SendRecv:
        dir = GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_SENDRECV;
        break;
    case TransceiverDirection::SendOnly:
        dir = GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_SENDONLY;
        break;
    case TransceiverDirection::RecvOnly:
        dir = GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_RECVONLY;
        break;
    case TransceiverDirection::Inactive:
        dir = GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_INACTIVE;
        break;
    }
    GstCaps* caps = rtpCaps(audio, audio ? d->audioPayload : d->videoPayload);
    GstWebRTCRTPTransceiver* transceiver = nullptr;
    g_signal_emit_by_name(d->webrtc, "add-transceiver", dir, caps, &transceiver);
    gst_caps_unref(caps);
    if (!transceiver)
        throw RtcError(QStringLiteral("addTransceiver failed"));
    if (!audio)
        useRetransmission(transceiver);
    gst_object_unref(transceiver);
    (audio ? d->audioTransceiver : d->videoTransceiver) = true;
    co_return;
}

QCoro::Task<RTCSignalingState> RTCPeerConnection::getSignalingState() const
{
    co_return signalingState();
}

RTCSignalingState RTCPeerConnection::signalingState() const
{
    if (d->closed)
        return RTCSignalingState::Closed;
    GstWebRTCSignalingState state = GST_WEBRTC_SIGNALING_STATE_STABLE;
    g_object_get(d->webrtc, "signaling-state", &state, nullptr);
    return signalingFromGst(state);
}

RTCIceConnectionState RTCPeerConnection::iceConnectionState() const
{
    return d->closed ? RTCIceConnectionState::Closed : d->iceState;
}

RTCPeerConnectionState RTCPeerConnection::connectionState() const
{
    return d->closed ? RTCPeerConnectionState::Closed : d->connectionState;
}

std::optional<RTCSessionDescription> RTCPeerConnection::localDescription() const
{
    return d->webrtc ? descriptionProperty(d->webrtc, "local-description") : std::nullopt;
}

std::optional<RTCSessionDescription> RTCPeerConnection::remoteDescription() const
{
    return d->webrtc ? descriptionProperty(d->webrtc, "remote-description") : std::nullopt;
}

QList<MediaStreamPtr> RTCPeerConnection::remoteStreams() const
{
    return d->remoteStreamOrder;
}

RTCTransportStats RTCPeerConnection::stats() const
{
    return d->stats;
}

bool RTCPeerConnection::isClosed() const
{
    return d->closed;
}

void RTCPeerConnection::close()
{
    if (d->closed)
        return;
    d->closed = true;
    if (d->liveness)
        d->liveness->stop();
    // Local tracks stop feeding this connection before its pipeline goes down.
    for (const auto& sender : d->senders)
        sender.track->d_func()->removeEncoderInput(sender.appsrc);
    if (d->pipeline) {
        gst_element_set_state(d->pipeline, GST_STATE_NULL);
        g_signal_handlers_disconnect_by_data(d->webrtc, d->shared);
    }
    d->senders.clear();
    if (d->shared) {
        std::lock_guard lock(d->shared->mutex);
        for (auto& t : d->shared->remoteTracks)
            t->d_func()->ended = true;
    }
    d->iceState = RTCIceConnectionState::Closed;
    d->connectionState = RTCPeerConnectionState::Closed;
    d->failPending();
}
