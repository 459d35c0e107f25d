#include "rtc/media_devices.h"

#include "rtc/rtc_internal.h"

#include <QCoro/QCoroTimer>
#include <QDebug>
#include <chrono>

using namespace rtcinternal;

namespace {

// Devices of one class ("Video/Source", "Audio/Source"), monitors of outputs left out.
QList<GstDevice*> listDevices(const char* deviceClass)
{
    ensureGstreamer();
    QList<GstDevice*> out;
    GstDeviceMonitor* monitor = gst_device_monitor_new();
    gst_device_monitor_add_filter(monitor, deviceClass, nullptr);
    if (gst_device_monitor_start(monitor)) {
        GList* devices = gst_device_monitor_get_devices(monitor);
        for (GList* l = devices; l; l = l->next) {
            auto* device = GST_DEVICE(l->data);
            gchar* klass = gst_device_get_device_class(device);
            const bool monitorOfOutput = klass && g_strrstr(klass, "Monitor");
            g_free(klass);
            if (monitorOfOutput)
                gst_object_unref(device);
            else
                out << device;
        }
        g_list_free(devices);
        gst_device_monitor_stop(monitor);
    }
    gst_object_unref(monitor);
    return out;
}

QStringList deviceNames(const char* deviceClass)
{
    QStringList names;
    for (GstDevice* device : listDevices(deviceClass)) {
        gchar* name = gst_device_get_display_name(device);
        names << QString::fromUtf8(name);
        g_free(name);
        gst_object_unref(device);
    }
    return names;
}

void freeDevices(const QList<GstDevice*>& devices)
{
    for (GstDevice* d : devices)
        gst_object_unref(d);
}

// The number from a constraint written as a number or as {"ideal"|"exact"|"max"|"min": n}.
std::optional<int> constraintNumber(const nlohmann::ordered_json& video, const char* key)
{
    if (!video.is_object() || !video.contains(key))
        return std::nullopt;
    const auto& v = video[key];
    if (v.is_number())
        return v.get<int>();
    if (v.is_object())
        for (const char* k : {"exact", "ideal", "max", "min"})
            if (v.contains(k) && v[k].is_number())
                return v[k].get<int>();
    return std::nullopt;
}

bool wants(const nlohmann::ordered_json& constraints, const char* key)
{
    if (!constraints.is_object() || !constraints.contains(key))
        return false;
    const auto& v = constraints[key];
    return v.is_object() || (v.is_boolean() && v.get<bool>());
}

GstFlowReturn onEncodedSample(GstAppSink* sink, gpointer data)
{
    GstSample* sample = gst_app_sink_pull_sample(sink);
    if (sample) {
        static_cast<MediaStreamTrack::Private*>(data)->deliverEncoded(sample);
        gst_sample_unref(sample);
    }
    return GST_FLOW_OK;
}

GstPadProbeReturn countCaptured(GstPad*, GstPadProbeInfo*, gpointer data)
{
    static_cast<MediaStreamTrack::Private*>(data)->buffers++;
    return GST_PAD_PROBE_OK;
}

// The gate applies the track's enabled flag; what passes it is what the track carries.
void useGate(MediaStreamTrack::Private* track, GstElement* gate)
{
    GstPad* pad = gst_element_get_static_pad(gate, "src");
    gst_pad_add_probe(pad, GST_PAD_PROBE_TYPE_BUFFER, countCaptured, track, nullptr);
    gst_object_unref(pad);
    track->setGate(gate);
}

// The track's one encoder, behind a valve that stays shut while no connection sends
// the track: valve -> [video: scale and rate to the shape the link takes] -> encoder
// -> appsink handing frames to the connections.
struct EncoderChain {
    std::vector<GstElement*> elements; // in link order
    GstElement* valve = nullptr;
    GstElement* shapeFilter = nullptr;
    GstElement* encoder = nullptr;
    GstElement* sink = nullptr;
};

EncoderChain makeEncoderChain(const char* kind)
{
    EncoderChain chain;
    try {
        chain.valve = makeElement("valve");
        g_object_set(chain.valve, "drop", TRUE, nullptr);
        chain.elements.push_back(chain.valve);
        if (g_str_equal(kind, "audio")) {
            chain.encoder = makeElement("opusenc");
            // In-band FEC: each packet can carry a coarse copy of the one before, sized
            // by the loss the receivers report (packet-loss-percentage, kept current).
            g_object_set(chain.encoder, "bitrate", 32000, "inband-fec", TRUE, nullptr);
            chain.elements.push_back(chain.encoder);
        } else {
            // Pass-through while the shape is the captured one.
            GstElement* scale = makeElement("videoscale");
            chain.elements.push_back(scale);
            GstElement* rate = makeElement("videorate");
            g_object_set(rate, "drop-only", TRUE, nullptr);
            chain.elements.push_back(rate);
            chain.shapeFilter = makeElement("capsfilter");
            chain.elements.push_back(chain.shapeFilter);
            chain.encoder = makeElement("vp8enc");
            // One thread: libvpx's second thread waits for the first in a busy loop,
            // which with several encoders and decoders on the machine (a conference)
            // costs more than it gains. Eight live 640x480 encoders for 10 s took 20 s
            // of CPU with two threads each and 9 s with one, and encoded far fewer
            // frames with two once the cores were busy.
            g_object_set(chain.encoder, "deadline", gint64(1), "cpu-used", 8, "threads", 1, "end-usage", 1 /* cbr */, "target-bitrate",
                         SendRateControl::kCeilingBps, "keyframe-max-dist", 60, "lag-in-frames",
                         0, nullptr);
            gst_util_set_object_arg(G_OBJECT(chain.encoder), "error-resilient", "default");
            // Real-time rate control as WebRTC stacks set up libvpx: a rate buffer of one
            // second instead of six, little overshoot and key frames of at most three
            // frames' worth, so that a lower target takes effect at once and a key frame
            // asked for by a receiver does not flood a narrow link.
            g_object_set(chain.encoder, "buffer-size", 1000, "buffer-initial-size", 500,
                         "buffer-optimal-size", 600, "undershoot", 100, "overshoot", 15,
                         "max-intra-bitrate", 300, nullptr);
            chain.elements.push_back(chain.encoder);
        }
        chain.sink = makeElement("appsink");
        // Nothing reaches it while the valve is shut: it must not hold the pipeline back
        // from playing by waiting for a first buffer.
        g_object_set(chain.sink, "async", FALSE, nullptr);
        chain.elements.push_back(chain.sink);
        return chain;
    } catch (...) {
        for (GstElement* e : chain.elements)
            gst_object_unref(e);
        throw;
    }
}

bool linkChain(const std::vector<GstElement*>& elements)
{
    for (size_t i = 1; i < elements.size(); ++i)
        if (!gst_element_link(elements[i - 1], elements[i]))
            return false;
    return true;
}

GstFlowReturn onFrameSample(GstAppSink* sink, gpointer data)
{
    GstSample* sample = gst_app_sink_pull_sample(sink);
    if (sample) {
        static_cast<MediaStreamTrack::Private*>(data)->deliverFrame(imageFromSample(sample));
        gst_sample_unref(sample);
    }
    return GST_FLOW_OK;
}

void attachAppSink(GstElement* appsink, GstFlowReturn (*fn)(GstAppSink*, gpointer),
                   MediaStreamTrack::Private* track)
{
    GstAppSinkCallbacks callbacks{};
    callbacks.new_sample = fn;
    gst_app_sink_set_callbacks(GST_APP_SINK(appsink), &callbacks, track, nullptr);
    g_object_set(appsink, "sync", FALSE, "emit-signals", FALSE, nullptr);
}

// Errors of a capture pipeline: the first one is kept for the start-up check, later
// ones are reported; nothing else stays on the bus.
struct CaptureBus {
    std::mutex mutex;
    QString firstError;
};

GstBusSyncReply onCaptureMessage(GstBus*, GstMessage* message, gpointer data)
{
    if (GST_MESSAGE_TYPE(message) == GST_MESSAGE_ERROR) {
        auto* bus = static_cast<CaptureBus*>(data);
        const QString text = errorText(message);
        std::lock_guard lock(bus->mutex);
        if (bus->firstError.isEmpty())
            bus->firstError = text;
        postToQt([text] { qWarning().noquote() << "[rtc] Capture error:" << text; });
    }
    return GST_BUS_DROP;
}

GstElement* buildAudioCapture(MediaStreamTrack::Private* track, bool testSource)
{
    GstElement* pipeline = gst_pipeline_new(nullptr);
    try {
        GstElement* src = makeElement(testSource ? "audiotestsrc" : "autoaudiosrc");
        if (testSource)
            g_object_set(src, "is-live", TRUE, "wave", 0 /* sine */, "freq", 440.0, "volume", 0.1,
                         nullptr);
        GstElement* convert = makeElement("audioconvert");
        GstElement* resample = makeElement("audioresample");
        GstElement* filter = makeElement("capsfilter");
        g_object_set(filter, "caps", track->rawCaps, nullptr);
        GstElement* gate = makeElement("volume");
        gst_bin_add_many(GST_BIN(pipeline), src, convert, resample, filter, gate, nullptr);
        const EncoderChain enc = makeEncoderChain("audio");
        for (GstElement* e : enc.elements)
            gst_bin_add(GST_BIN(pipeline), e);
        if (!gst_element_link_many(src, convert, resample, filter, gate, enc.valve, nullptr) ||
            !linkChain(enc.elements))
            throw RtcError(QStringLiteral("cannot link the audio capture"));
        attachAppSink(enc.sink, onEncodedSample, track);
        useGate(track, gate);
        track->setEncoder(enc.encoder, enc.valve);
    } catch (...) {
        gst_object_unref(pipeline);
        throw;
    }
    return pipeline;
}

GstElement* buildVideoCapture(MediaStreamTrack::Private* track, bool testSource, GstDevice* device,
                              int pattern)
{
    GstElement* pipeline = gst_pipeline_new(nullptr);
    try {
        GstElement* src = nullptr;
        if (testSource) {
            src = makeElement("videotestsrc");
            // Each "camera" of the test source shows its own picture: smpte, ball.
            g_object_set(src, "is-live", TRUE, "pattern", pattern % 2 == 0 ? 0 : 18, nullptr);
        } else {
            src = gst_device_create_element(device, nullptr);
            if (!src)
                throw RtcError(QStringLiteral("cannot open the camera"));
        }
        GstElement* convert = makeElement("videoconvert");
        GstElement* scale = makeElement("videoscale");
        GstElement* rate = makeElement("videorate");
        GstElement* filter = makeElement("capsfilter");
        g_object_set(filter, "caps", track->rawCaps, nullptr);
        GstElement* gate = makeElement("videobalance");
        GstElement* tee = makeElement("tee");
        GstElement* encQueue = makeElement("queue");
        GstElement* viewQueue = makeElement("queue");
        GstElement* viewConvert = makeElement("videoconvert");
        GstElement* viewFilter = makeElement("capsfilter");
        GstElement* viewSink = makeElement("appsink");
        for (GstElement* q : {encQueue, viewQueue})
            g_object_set(q, "leaky", 2 /* downstream */, "max-size-buffers", 2u, "max-size-bytes",
                         0u, "max-size-time", guint64(0), nullptr);
        GstCaps* bgrx = gst_caps_from_string("video/x-raw,format=BGRx");
        g_object_set(viewFilter, "caps", bgrx, nullptr);
        gst_caps_unref(bgrx);
        g_object_set(viewSink, "max-buffers", 1u, "drop", TRUE, nullptr);
        gst_bin_add_many(GST_BIN(pipeline), src, convert, scale, rate, filter, gate, tee, encQueue,
                         viewQueue, viewConvert, viewFilter, viewSink, nullptr);
        const EncoderChain enc = makeEncoderChain("video");
        for (GstElement* e : enc.elements)
            gst_bin_add(GST_BIN(pipeline), e);
        g_object_set(enc.shapeFilter, "caps", track->rawCaps, nullptr);
        if (!gst_element_link_many(src, convert, scale, rate, filter, gate, tee, nullptr) ||
            !gst_element_link_many(tee, encQueue, enc.valve, nullptr) || !linkChain(enc.elements) ||
            !gst_element_link_many(tee, viewQueue, viewConvert, viewFilter, viewSink, nullptr))
            throw RtcError(QStringLiteral("cannot link the video capture"));
        attachAppSink(enc.sink, onEncodedSample, track);
        attachAppSink(viewSink, onFrameSample, track);
        useGate(track, gate);
        track->setEncoder(enc.encoder, enc.valve, enc.shapeFilter);
    } catch (...) {
        gst_object_unref(pipeline);
        throw;
    }
    return pipeline;
}

GstBusSyncReply onCaptureMessageShared(GstBus* gstBus, GstMessage* message, gpointer data)
{
    return onCaptureMessage(gstBus, message,
                            static_cast<std::shared_ptr<CaptureBus>*>(data)->get());
}

// Starts a capture pipeline and waits (without blocking the Qt thread) until it runs
// or fails.
QCoro::Task<void> startCapture(Capture* capture, std::shared_ptr<CaptureBus> bus)
{
    using namespace std::chrono_literals;
    GstBus* gstBus = gst_element_get_bus(capture->pipeline);
    gst_bus_set_sync_handler(
        gstBus, onCaptureMessageShared, new std::shared_ptr<CaptureBus>(bus),
        [](gpointer p) { delete static_cast<std::shared_ptr<CaptureBus>*>(p); });
    gst_object_unref(gstBus);
    if (gst_element_set_state(capture->pipeline, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE) {
        std::lock_guard lock(bus->mutex);
        throw RtcError(bus->firstError.isEmpty() ? QStringLiteral("cannot start the capture")
                                                 : bus->firstError);
    }
    for (int i = 0; i < 250; ++i) {
        {
            std::lock_guard lock(bus->mutex);
            if (!bus->firstError.isEmpty())
                throw RtcError(bus->firstError);
        }
        GstState state = GST_STATE_NULL;
        gst_element_get_state(capture->pipeline, &state, nullptr, 0);
        if (state == GST_STATE_PLAYING)
            co_return;
        co_await QCoro::sleepFor(20ms);
    }
    throw RtcError(QStringLiteral("the capture did not start"));
}

QCoro::Task<MediaStreamTrackPtr> captureTrack(QString kind, const nlohmann::ordered_json& video)
{
    const bool test = useTestMedia();
    auto d = std::make_unique<MediaStreamTrack::Private>(kind, QString(), true);
    auto* track = d.get();
    auto result = std::make_shared<MediaStreamTrack>(std::move(d));
    auto capture = std::make_unique<Capture>();
    capture->track = track;

    if (kind == QLatin1String("audio")) {
        // Test sources only where the tests ask for them: a machine without a microphone
        // fails the capture instead of sending a tone to the peer.
        if (!test) {
            const QList<GstDevice*> microphones = listDevices("Audio/Source");
            const bool none = microphones.isEmpty();
            freeDevices(microphones);
            if (none)
                throw RtcError(QStringLiteral("no microphone found"));
        }
        track->rawCaps = gst_caps_from_string(
            "audio/x-raw,format=S16LE,layout=interleaved,rate=48000,channels=1");
        capture->testSource = test;
        capture->pipeline = buildAudioCapture(track, test);
    } else {
        capture->width = constraintNumber(video, "width").value_or(640);
        capture->height = constraintNumber(video, "height").value_or(480);
        // A test camera may be given a fixed size (benchmarks): QUORRA_TEST_VIDEO_SIZE=WxH.
        const QStringList fixed = qEnvironmentVariable("QUORRA_TEST_VIDEO_SIZE").split('x');
        if (test && fixed.size() == 2 && fixed[0].toInt() > 0 && fixed[1].toInt() > 0) {
            capture->width = fixed[0].toInt();
            capture->height = fixed[1].toInt();
        }
        capture->width = std::clamp(capture->width, 16, 3840) & ~1;
        capture->height = std::clamp(capture->height, 16, 2160) & ~1;
        track->rawCaps = gst_caps_new_simple(
            "video/x-raw", "format", G_TYPE_STRING, "I420", "width", G_TYPE_INT, capture->width,
            "height", G_TYPE_INT, capture->height, "framerate", GST_TYPE_FRACTION, 30, 1,
            "pixel-aspect-ratio", GST_TYPE_FRACTION, 1, 1, nullptr);
        const QList<GstDevice*> cameras = test ? QList<GstDevice*>() : listDevices("Video/Source");
        if (!test && cameras.isEmpty())
            throw RtcError(QStringLiteral("no camera found"));
        capture->testSource = test;
        try {
            capture->pipeline = buildVideoCapture(track, capture->testSource, cameras.value(0),
                                                  capture->deviceIndex);
        } catch (...) {
            freeDevices(cameras);
            throw;
        }
        freeDevices(cameras);
    }
    useSharedClock(capture->pipeline);
    track->capture = std::move(capture);
    co_await startCapture(track->capture.get(), std::make_shared<CaptureBus>());
    co_return result;
}

} // namespace

Capture::~Capture()
{
    stop();
}

void Capture::stop()
{
    if (!pipeline)
        return;
    gst_element_set_state(pipeline, GST_STATE_NULL);
    gst_object_unref(pipeline);
    pipeline = nullptr;
}

namespace MediaDevices {

QCoro::Task<MediaStreamPtr> getUserMedia(nlohmann::ordered_json constraints)
{
    const bool audio = wants(constraints, "audio");
    const bool video = wants(constraints, "video");
    if (!audio && !video)
        throw RtcError(QStringLiteral("getUserMedia: neither audio nor video requested"));
    auto stream = std::make_shared<MediaStream>(newId(), true);
    // Each awaited track goes into a named local first: GCC 12 may destroy a temporary
    // twice when it shares a full expression with co_await.
    try {
        if (audio) {
            const nlohmann::ordered_json noVideo;
            MediaStreamTrackPtr track = co_await captureTrack(QStringLiteral("audio"), noVideo);
            stream->addTrack(std::move(track));
        }
        if (video) {
            MediaStreamTrackPtr track =
                co_await captureTrack(QStringLiteral("video"), constraints["video"]);
            stream->addTrack(std::move(track));
        }
    } catch (...) {
        stream->dispose();
        throw;
    }
    co_return stream;
}

QCoro::Task<void> switchCamera(MediaStreamTrackPtr track)
{
    if (!track || track->kind() != QLatin1String("video") || !track->isLocal() ||
        track->isEnded() || !track->d_func()->capture)
        throw RtcError(QStringLiteral("switchCamera: not a live local video track"));
    auto* d = track->d_func();
    Capture* capture = d->capture.get();
    const QList<GstDevice*> cameras =
        capture->testSource ? QList<GstDevice*>() : listDevices("Video/Source");
    if (!capture->testSource && cameras.size() < 2) {
        freeDevices(cameras);
        co_return; // one camera: nothing to switch to
    }
    const int next = capture->testSource ? capture->deviceIndex + 1
                                         : (capture->deviceIndex + 1) % int(cameras.size());
    GstElement* pipeline = nullptr;
    try {
        pipeline = buildVideoCapture(d, capture->testSource, cameras.value(next), next);
    } catch (...) {
        freeDevices(cameras);
        throw;
    }
    freeDevices(cameras);
    capture->stop();
    capture->pipeline = pipeline;
    capture->deviceIndex = next;
    useSharedClock(pipeline);
    co_await startCapture(capture, std::make_shared<CaptureBus>());
}

QStringList videoInputs()
{
    return deviceNames("Video/Source");
}

QStringList audioInputs()
{
    return deviceNames("Audio/Source");
}

} // namespace MediaDevices
