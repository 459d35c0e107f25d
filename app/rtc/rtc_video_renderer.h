#pragma once

// The target that shows a media stream's first video track: it receives the decoded
// (or captured) frames and keeps the latest one for the widgets that paint it
// (RTCVideoView). Frames arrive on the Qt thread, at most one pending at a time.

#include "rtc/media_stream.h"

#include <QCoro/QCoroTask>
#include <QImage>
#include <QMetaObject>
#include <QObject>
#include <memory>

class RTCVideoRenderer : public QObject {
    Q_OBJECT

public:
    explicit RTCVideoRenderer(QObject* parent = nullptr);
    ~RTCVideoRenderer() override;

    QCoro::Task<void> initialize();
    bool isInitialized() const { return m_initialized; }

    // The stream to show; null shows nothing. Follows the stream's tracks as they change.
    void setSrcObject(MediaStreamPtr stream);
    MediaStreamPtr srcObject() const { return m_stream; }

    // Lets go of the stream and of the last frame.
    void dispose();

    QImage currentFrame() const { return m_frame; }
    int videoWidth() const { return m_frame.width(); }
    int videoHeight() const { return m_frame.height(); }
    bool renderVideo() const { return !m_frame.isNull(); }
    // Frames shown since the renderer was made.
    quint64 framesRendered() const { return m_framesRendered; }

    struct FrameSlot;

Q_SIGNALS:
    void frameChanged();
    void srcObjectChanged();

private:
    void attachTrack();
    void detachTrack();
    void takeFrame();

    bool m_initialized = false;
    MediaStreamPtr m_stream;
    MediaStreamTrackPtr m_track;
    int m_sinkId = 0;
    QMetaObject::Connection m_tracksConnection;
    std::shared_ptr<FrameSlot> m_slot;
    QImage m_frame;
    quint64 m_framesRendered = 0;
};
