/*
 * Shows the first video track of a media stream by registering a frame sink on it. The sink stores
 * each frame in a shared, mutex-guarded FrameSlot and queues at most one `takeFrame` call at a
 * time. `takeFrame` moves the latest frame into `m_frame` and emits `frameChanged`.
 * `setSrcObject`, `attachTrack` and `detachTrack` keep `m_track` and `m_sinkId` in step.
 */
#include "rtc/rtc_video_renderer.h"

#include "rtc/rtc_internal.h"

#include <QPointer>

// The sink lambda holds its own shared_ptr to the slot, so the slot outlives any frame it is still
// writing.
struct RTCVideoRenderer::FrameSlot {
    std::mutex mutex;
    QImage latest;
    bool pending = false;
};

RTCVideoRenderer::RTCVideoRenderer(QObject* parent)
    : QObject(parent), m_slot(std::make_shared<FrameSlot>())
{
}

RTCVideoRenderer::~RTCVideoRenderer()
{
    // No frame callback may run once the object is gone.
    detachTrack();
}

QCoro::Task<void> RTCVideoRenderer::initialize()
{
    // The renderer may be deleted while the coroutine is suspended, and the QPointer then reads
    // null so no member is touched.
    QPointer<RTCVideoRenderer> self(this);
    co_await rtcinternal::ensureGstreamerOffThread();
    if (self)
        m_initialized = true;
}

void RTCVideoRenderer::setSrcObject(MediaStreamPtr stream)
{
    // For the same non-null stream, only the track choice is rechecked, and no signals are
    // emitted.
    if (m_stream == stream && stream)
        return attachTrack();
    QObject::disconnect(m_tracksConnection);
    detachTrack();
    m_stream = std::move(stream);
    m_frame = QImage();
    if (m_stream) {
        m_tracksConnection = connect(m_stream.get(), &MediaStream::tracksChanged, this,
                                     &RTCVideoRenderer::attachTrack);
        attachTrack();
    }
    Q_EMIT srcObjectChanged();
    Q_EMIT frameChanged();
}

void RTCVideoRenderer::dispose()
{
    setSrcObject(nullptr);
}

void RTCVideoRenderer::attachTrack()
{
    const auto videos = m_stream ? m_stream->getVideoTracks() : QList<MediaStreamTrackPtr>();
    const MediaStreamTrackPtr track = videos.isEmpty() ? nullptr : videos.first();
    // When the track is unchanged, including when both are null, the existing sink is kept.
    if (track == m_track)
        return;
    detachTrack();
    m_track = track;
    if (!m_track)
        return;
    auto slot = m_slot;
    m_sinkId = m_track->d_func()->addFrameSink([this, slot](const QImage& frame) {
        std::lock_guard lock(slot->mutex);
        slot->latest = frame;
        // Frames that arrive before `takeFrame` runs only replace `latest`, which drops the older
        // ones.
        if (!slot->pending) {
            slot->pending = true;
            QMetaObject::invokeMethod(this, &RTCVideoRenderer::takeFrame, Qt::QueuedConnection);
        }
    });
}

void RTCVideoRenderer::detachTrack()
{
    if (m_track && m_sinkId)
        m_track->d_func()->removeFrameSink(m_sinkId);
    m_track.reset();
    m_sinkId = 0;
    std::lock_guard lock(m_slot->mutex);
    // A stored frame that has not yet been taken is cleared, so a queued `takeFrame` finds nothing
    // to show and resets `pending`.
    m_slot->latest = QImage();
}

void RTCVideoRenderer::takeFrame()
{
    QImage frame;
    {
        std::lock_guard lock(m_slot->mutex);
        frame = std::move(m_slot->latest);
        m_slot->latest = QImage();
        m_slot->pending = false;
    }
    // The frame is null when `detachTrack` cleared it after the call was queued.
    if (frame.isNull() || !m_track)
        return;
    m_frame = std::move(frame);
    ++m_framesRendered;
    Q_EMIT frameChanged();
}
