/*
 * Implements the shared hub behind each track and the stream container that lists tracks. The
 * track's private part holds its own references to the capture-side encoder, valve and size
 * filter, plus a list of consumer appsrcs. Encoded samples from the capture are pushed to every
 * consumer, and a video consumer is held back until the next key frame. Receiver reports on each
 * consumer move the one encoder to the lowest reported rate and the worst reported loss. Raw
 * frames go to the registered frame sinks under the same mutex, and MediaStream emits
 * tracksChanged whenever its list changes.
 */
#include "rtc/media_stream.h"

#include "rtc/rtc_internal.h"

#include <QDateTime>
#include <algorithm>
#include <gst/video/video.h>

using namespace rtcinternal;

MediaStreamTrack::Private::Private(QString kind_, QString label_, bool local_)
    : id(newId()), kind(std::move(kind_)), label(std::move(label_)), local(local_)
{
}

MediaStreamTrack::Private::~Private()
{
    capture.reset();
    std::lock_guard lock(mutex);
    for (const EncoderInput& input : encoderInputs)
        gst_object_unref(input.appsrc);
    encoderInputs.clear();
    if (encoder)
        gst_object_unref(encoder);
    if (valve)
        gst_object_unref(valve);
    if (shapeFilter)
        gst_object_unref(shapeFilter);
    if (gate)
        gst_object_unref(gate);
    if (rawCaps)
        gst_caps_unref(rawCaps);
}

// Takes its own ref on each non-null element and drops the old ones. Passing nulls detaches the
// track from its encoder.
void MediaStreamTrack::Private::setEncoder(GstElement* encoder_, GstElement* valve_,
                                           GstElement* shapeFilter_)
{
    std::lock_guard lock(mutex);
    if (encoder)
        gst_object_unref(encoder);
    if (valve)
        gst_object_unref(valve);
    if (shapeFilter)
        gst_object_unref(shapeFilter);
    encoder = encoder_ ? GST_ELEMENT(gst_object_ref(encoder_)) : nullptr;
    valve = valve_ ? GST_ELEMENT(gst_object_ref(valve_)) : nullptr;
    shapeFilter = shapeFilter_ ? GST_ELEMENT(gst_object_ref(shapeFilter_)) : nullptr;
    // Another camera's encoder starts where the receivers left the last one.
    appliedBitrate = 0;
    // No clamped loss (0..50) equals -1, and a bitrate of 0 forces a write, so the receivers'
    // current values always reach the new encoder.
    appliedLoss = -1;
    appliedShape = VideoShape{};
    applyReceiversLocked();
    // The valve stays closed while no consumer listens, so the new encoder does no work that
    // nobody would receive.
    if (valve)
        g_object_set(valve, "drop", encoderInputs.empty() ? TRUE : FALSE, nullptr);
    // A new encoder (another camera) starts a new stream: nothing of the old one may
    // follow its first key frame.
    for (EncoderInput& input : encoderInputs)
        input.needKeyFrame = true;
}

// The new input starts with needKeyFrame set, so deliverEncoded sends it nothing until a key frame
// arrives.
void MediaStreamTrack::Private::addEncoderInput(GstElement* appsrc)
{
    {
        std::lock_guard lock(mutex);
        encoderInputs.push_back({GST_ELEMENT(gst_object_ref(appsrc)), true});
        if (valve)
            g_object_set(valve, "drop", FALSE, nullptr);
    }
    // This is called after the scope ends because requestKeyFrame takes the same non-recursive
    // mutex. Calling it inside the locked block would deadlock.
    requestKeyFrame();
}

// An appsrc that is not in the list is ignored, but the valve and the encoder settings are still
// brought up to date.
void MediaStreamTrack::Private::removeEncoderInput(GstElement* appsrc)
{
    std::lock_guard lock(mutex);
    const auto it = std::find_if(encoderInputs.begin(), encoderInputs.end(),
                                 [appsrc](const EncoderInput& i) { return i.appsrc == appsrc; });
    if (it != encoderInputs.end()) {
        gst_object_unref(it->appsrc);
        encoderInputs.erase(it);
    }
    if (encoderInputs.empty() && valve)
        g_object_set(valve, "drop", TRUE, nullptr);
    // The weakest receiver may have gone.
    applyReceiversLocked();
}

// A nullopt leaves that field's last reported value in place. Reports for an appsrc that is not
// registered change nothing except a fresh apply.
void MediaStreamTrack::Private::reportReceiver(GstElement* appsrc, std::optional<int> rateBps,
                                               std::optional<int> lossPercent)
{
    std::lock_guard lock(mutex);
    for (EncoderInput& input : encoderInputs) {
        if (input.appsrc != appsrc)
            continue;
        if (rateBps)
            input.rateBps = *rateBps;
        if (lossPercent)
            input.lossPercent = *lossPercent;
    }
    applyReceiversLocked();
}

// Audio takes the worst loss. For example, inputs reporting -1, 12 and 70 give 70, which is
// clamped to 50. With no reports the loss is -1 and clamps to 0. Video takes the lowest positive
// rate, or kCeilingBps when no rate has been reported.
void MediaStreamTrack::Private::applyReceiversLocked()
{
    if (!encoder)
        return;
    if (kind == QLatin1String("audio")) {
        int loss = -1;
        for (const EncoderInput& input : encoderInputs)
            loss = std::max(loss, input.lossPercent);
        // Opus sizes its redundancy by the loss it is told to expect.
        loss = std::clamp(loss, 0, 50);
        if (loss != appliedLoss) {
            appliedLoss = loss;
            g_object_set(encoder, "packet-loss-percentage", loss, nullptr);
        }
        return;
    }
    // The rate is written only when it moves by at least 5% of the applied value. From 1,000,000,
    // a report of 960,000 gives 40,000×20 = 800,000, which is below 1,000,000, so it is skipped. A
    // report of 940,000 gives 1,200,000, so it is applied.
    int rate = SendRateControl::kCeilingBps;
    for (const EncoderInput& input : encoderInputs)
        if (input.rateBps > 0)
            rate = std::min(rate, input.rateBps);
    // Small moves are not worth a change of the encoder's settings.
    if (appliedBitrate == 0 || std::abs(rate - appliedBitrate) * 20 >= appliedBitrate) {
        appliedBitrate = rate;
        g_object_set(encoder, "target-bitrate", rate, nullptr);
    }
    // The shaper is fed the computed rate and the time on every call, even when the bitrate write
    // above was skipped.
    applyShapeLocked(shaper.update(rate, QDateTime::currentMSecsSinceEpoch()));
}

// Scales the captured size by scalePercent, with a floor of 16 and rounded down to an even number.
// For example, 1280×720 at 33% gives 422 and 237, which becomes 236. Nothing happens until both
// the filter and rawCaps exist.
void MediaStreamTrack::Private::applyShapeLocked(VideoShape shape)
{
    if (!shapeFilter || !rawCaps || shape == appliedShape)
        return;
    appliedShape = shape;
    int width = 0, height = 0;
    const GstStructure* raw = gst_caps_get_structure(rawCaps, 0);
    gst_structure_get_int(raw, "width", &width);
    gst_structure_get_int(raw, "height", &height);
    GstCaps* caps = gst_caps_new_simple(
        "video/x-raw", "width", G_TYPE_INT, std::max(16, width * shape.scalePercent / 100) & ~1,
        "height", G_TYPE_INT, std::max(16, height * shape.scalePercent / 100) & ~1, "framerate",
        GST_TYPE_FRACTION, shape.fps, 1, nullptr);
    g_object_set(shapeFilter, "caps", caps, nullptr);
    gst_caps_unref(caps);
}

int MediaStreamTrack::Private::targetBitrate() const
{
    std::lock_guard lock(mutex);
    return appliedBitrate;
}

VideoShape MediaStreamTrack::Private::videoShape() const
{
    std::lock_guard lock(mutex);
    return appliedShape;
}

// Receiver requests are throttled, but a new consumer's request always goes through. Either one
// restarts the gap.
void MediaStreamTrack::Private::requestKeyFrame(bool fromReceiver)
{
    if (kind != QLatin1String("video"))
        return; // every Opus packet stands alone
    GstPad* pad = nullptr;
    {
        std::lock_guard lock(mutex);
        // Receivers that lost the same packets ask together, and a key frame is many
        // packets: one every kKeyFrameGapMs answers them all without flooding a link
        // that is already losing packets.
        const qint64 now = QDateTime::currentMSecsSinceEpoch();
        if (fromReceiver && lastKeyFrameRequestMs > 0 && now - lastKeyFrameRequestMs < kKeyFrameGapMs)
            return;
        lastKeyFrameRequestMs = now;
        // The pad is fetched under the lock, but the event is sent after the lock is released. The
        // force-key-unit event travels upstream from the encoder's src pad into the encoder.
        if (encoder)
            pad = gst_element_get_static_pad(encoder, "src");
    }
    if (!pad)
        return;
    gst_pad_send_event(pad,
                       gst_video_event_new_upstream_force_key_unit(GST_CLOCK_TIME_NONE, TRUE, 0));
    gst_object_unref(pad);
}

// Ids start at 1 and only increase, so a removed id is never handed out again.
int MediaStreamTrack::Private::addFrameSink(std::function<void(const QImage&)> sink)
{
    std::lock_guard lock(mutex);
    const int sinkId = nextSinkId++;
    frameSinks.push_back({sinkId, std::move(sink)});
    return sinkId;
}

void MediaStreamTrack::Private::removeFrameSink(int sinkId)
{
    std::lock_guard lock(mutex);
    // deliverFrame calls sinks while holding this mutex, so once this returns no call to the
    // removed sink can still be running.
    std::erase_if(frameSinks, [sinkId](const FrameSink& s) { return s.id == sinkId; });
}

// A buffer without the DELTA_UNIT flag counts as a key frame. Audio inputs receive every sample.
// encodedFrames counts samples even when there are no consumers.
void MediaStreamTrack::Private::deliverEncoded(GstSample* sample)
{
    if (ended)
        return;
    GstBuffer* buffer = gst_sample_get_buffer(sample);
    if (!buffer)
        return;
    const bool keyFrame = !GST_BUFFER_FLAG_IS_SET(buffer, GST_BUFFER_FLAG_DELTA_UNIT);
    const bool video = kind == QLatin1String("video");
    encodedFrames++;
    std::lock_guard lock(mutex);
    for (EncoderInput& input : encoderInputs) {
        if (video && input.needKeyFrame) {
            if (!keyFrame)
                continue;
            input.needKeyFrame = false;
        }
        // Each consumer receives the same sample; gst_app_src_push_sample takes its own reference
        // and leaves the caller's intact.
        gst_app_src_push_sample(GST_APP_SRC(input.appsrc), sample);
    }
}

void MediaStreamTrack::Private::deliverFrame(const QImage& frame)
{
    if (ended)
        return;
    // Only remote tracks are counted here. A disabled remote frame is still counted before it is
    // dropped.
    if (!local)
        buffers++;
    if (!enabled && !local)
        return; // a disabled remote video track shows nothing new
    // A disabled local track still reaches its sinks, because its gate has already made the
    // picture black upstream.
    std::lock_guard lock(mutex);
    for (const auto& sink : frameSinks)
        sink.fn(frame);
}

void MediaStreamTrack::Private::setGate(GstElement* element)
{
    if (gate)
        gst_object_unref(gate);
    gate = element ? GST_ELEMENT(gst_object_ref(element)) : nullptr;
    // The current enabled flag is applied at once, so a gate that is set after setEnabled(false)
    // starts muted or black.
    applyEnabled();
}

void MediaStreamTrack::Private::applyEnabled()
{
    if (!gate)
        return;
    const bool on = enabled;
    if (kind == QLatin1String("audio")) {
        g_object_set(gate, "mute", on ? FALSE : TRUE, nullptr);
    } else {
        // No contrast and the lowest brightness give a black picture.
        g_object_set(gate, "brightness", on ? 0.0 : -1.0, "contrast", on ? 1.0 : 0.0, "saturation",
                     on ? 1.0 : 0.0, nullptr);
    }
}

void MediaStreamTrack::Private::stop()
{
    // exchange makes stop idempotent: only the first call stops the capture.
    if (ended.exchange(true))
        return;
    if (capture)
        capture->stop();
}

// Wraps plane 0 of the mapped buffer in a QImage without copying. The extra buffer ref keeps the
// memory valid after the sample is released. The cleanup callback unmaps and unrefs the buffer
// when the last copy of the image is destroyed. Any failure returns a null QImage.
QImage imageFromSample(GstSample* sample)
{
    GstBuffer* buffer = gst_sample_get_buffer(sample);
    GstCaps* caps = gst_sample_get_caps(sample);
    GstVideoInfo info;
    if (!buffer || !caps || !gst_video_info_from_caps(&info, caps))
        return {};
    struct Mapped {
        GstBuffer* buffer;
        GstMapInfo map;
    };
    auto* mapped = new Mapped{gst_buffer_ref(buffer), {}};
    if (!gst_buffer_map(mapped->buffer, &mapped->map, GST_MAP_READ)) {
        gst_buffer_unref(mapped->buffer);
        delete mapped;
        return {};
    }
    const int stride = GST_VIDEO_INFO_PLANE_STRIDE(&info, 0);
    const gsize offset = GST_VIDEO_INFO_PLANE_OFFSET(&info, 0);
    return QImage(
        mapped->map.data + offset, GST_VIDEO_INFO_WIDTH(&info), GST_VIDEO_INFO_HEIGHT(&info),
        stride, QImage::Format_RGB32,
        [](void* p) {
            auto* m = static_cast<Mapped*>(p);
            gst_buffer_unmap(m->buffer, &m->map);
            gst_buffer_unref(m->buffer);
            delete m;
        },
        mapped);
}

// --- MediaStreamTrack ---

MediaStreamTrack::MediaStreamTrack(std::unique_ptr<Private> d_) : d(std::move(d_)) {}
MediaStreamTrack::~MediaStreamTrack() = default;

QString MediaStreamTrack::id() const
{
    return d->id;
}
QString MediaStreamTrack::kind() const
{
    return d->kind;
}
QString MediaStreamTrack::label() const
{
    return d->label;
}
bool MediaStreamTrack::isLocal() const
{
    return d->local;
}
bool MediaStreamTrack::enabled() const
{
    return d->enabled;
}

void MediaStreamTrack::setEnabled(bool enabled)
{
    d->enabled = enabled;
    d->applyEnabled();
}

void MediaStreamTrack::stop()
{
    d->stop();
}
bool MediaStreamTrack::isEnded() const
{
    return d->ended;
}
quint64 MediaStreamTrack::bufferCount() const
{
    return d->buffers;
}

quint64 MediaStreamTrack::framesEncoded() const
{
    return d->encodedFrames;
}

// Scales the 0..32767 peak to 0..1. For example, 16384 gives about 0.5.
double MediaStreamTrack::audioLevel() const
{
    return d->audioPeak / 32767.0;
}

// --- MediaStream ---

MediaStream::MediaStream(QString id, bool local, QObject* parent)
    : QObject(parent), m_id(std::move(id)), m_local(local)
{
}

MediaStream::~MediaStream() = default;

QList<MediaStreamTrackPtr> MediaStream::getTracks() const
{
    return getAudioTracks() + getVideoTracks();
}

QList<MediaStreamTrackPtr> MediaStream::getAudioTracks() const
{
    QList<MediaStreamTrackPtr> out;
    for (const auto& t : m_tracks)
        if (t->kind() == QLatin1String("audio"))
            out << t;
    return out;
}

QList<MediaStreamTrackPtr> MediaStream::getVideoTracks() const
{
    QList<MediaStreamTrackPtr> out;
    for (const auto& t : m_tracks)
        if (t->kind() == QLatin1String("video"))
            out << t;
    return out;
}

// A null or already present track is ignored, and no signal is emitted.
void MediaStream::addTrack(const MediaStreamTrackPtr& track)
{
    if (!track || m_tracks.contains(track))
        return;
    m_tracks << track;
    Q_EMIT tracksChanged();
}

void MediaStream::removeTrack(const MediaStreamTrackPtr& track)
{
    // The signal is emitted only if something was actually removed.
    if (m_tracks.removeAll(track) > 0)
        Q_EMIT tracksChanged();
}

// The signal is emitted even when the stream was already empty. A remote stream only drops its
// shared pointers, so other holders keep their tracks.
void MediaStream::dispose()
{
    if (m_local)
        for (const auto& t : m_tracks)
            t->stop();
    m_tracks.clear();
    Q_EMIT tracksChanged();
}
