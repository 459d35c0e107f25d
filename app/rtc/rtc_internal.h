#pragma once

// Internals of the WebRTC layer shared by its source files: GStreamer set-up, the
// hand-over from GStreamer's threads to the Qt thread, and the media hub behind each
// MediaStreamTrack. GStreamer headers come before Qt's (GLib uses the word "signals").

#include "rtc/media_stream.h"
#include "rtc/rtc_types.h"
#include "rtc/send_rate.h"

#include <QCoro/QCoroTask>
#include <QImage>
#include <QString>
#include <atomic>
#include <functional>
#include <gst/app/gstappsink.h>
#include <gst/app/gstappsrc.h>
#include <gst/gst.h>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace rtcinternal {

// Initialises GStreamer once (the WebRTC plugin does it too when registered).
void ensureGstreamer();
// The same, with the work done on a pool thread: the first start of GStreamer on a
// machine scans every plugin (half a second and more), which must not hold up the
// window. Completes at once when GStreamer is up already.
QCoro::Task<void> ensureGstreamerOffThread();
// Every pipeline of the layer runs on one clock with one base time, so raw media
// handed from a capture pipeline to a connection's pipeline keep valid timestamps.
void useSharedClock(GstElement* pipeline);
// Test sources and a fake audio sink instead of devices.
bool useTestMedia();
// Gather loopback host candidates only and ignore the configured ICE servers.
bool loopbackIceOnly();
// Runs fn later on the application's (Qt) thread.
void postToQt(std::function<void()> fn);
QString newId();
// Creates an element or throws RtcError naming the missing factory.
GstElement* makeElement(const char* factory, const char* name = nullptr);
// Text of a GStreamer error message (and its debug detail).
QString errorText(GstMessage* message);

} // namespace rtcinternal

// A local capture: its own small pipeline from a device (or test source) to appsinks.
struct Capture {
    MediaStreamTrack::Private* track = nullptr;
    GstElement* pipeline = nullptr;
    bool testSource = true;
    int deviceIndex = 0; // camera in use, or test pattern for test sources
    int width = 640;
    int height = 480;

    ~Capture();
    void stop();
};

struct MediaStreamTrack::Private {
    Private(QString kind, QString label, bool local);
    ~Private();

    const QString id;
    const QString kind;
    const QString label;
    const bool local;
    std::atomic<bool> enabled{true};
    std::atomic<bool> ended{false};
    std::atomic<quint64> buffers{0};
    // Remote audio: the peak of the last buffer played, 0..32767.
    std::atomic<int> audioPeak{0};

    // Local tracks: the caps of the captured raw media, the capture itself.
    GstCaps* rawCaps = nullptr;
    std::unique_ptr<Capture> capture;
    // The element that applies the enabled flag (volume, or videobalance for video).
    GstElement* gate = nullptr;

    // A local track is encoded once, in its capture pipeline, and the encoded frames go
    // to every peer connection sending it (each payloads them with its own payload
    // type). The valve in front of the encoder is open only while someone listens.
    // Video: shapeFilter is the caps filter in front of the encoder that sets the size
    // and frame rate it encodes at.
    void setEncoder(GstElement* encoder, GstElement* valve, GstElement* shapeFilter = nullptr);
    // Encoded media consumers: appsrc elements of peer connections (one ref each). A new
    // video consumer gets frames from the next key frame on, which is asked for.
    void addEncoderInput(GstElement* appsrc);
    void removeEncoderInput(GstElement* appsrc);
    // Asks the encoder for a key frame: for a new consumer at once, for a receiver's
    // PLI/FIR unless a key frame was asked for less than kKeyFrameGapMs ago.
    void requestKeyFrame(bool fromReceiver = false);
    static constexpr qint64 kKeyFrameGapMs = 1000;
    // What the receiver behind a consumer reported: the video rate its link takes, the
    // loss it sees (percent). The one encoder follows the weakest receiver: its rate is
    // the lowest of them, and Opus adds as much redundancy as the worst loss asks.
    void reportReceiver(GstElement* appsrc, std::optional<int> rateBps,
                        std::optional<int> lossPercent);
    // The rate and shape the encoder currently works at (video).
    int targetBitrate() const;
    VideoShape videoShape() const;
    // Encoded frames handed to the connections.
    std::atomic<quint64> encodedFrames{0};
    // Frame consumers (renderers); the callback runs on a GStreamer thread and must
    // only hand the frame over. After removeFrameSink returns it is never called again.
    int addFrameSink(std::function<void(const QImage&)> sink);
    void removeFrameSink(int id);

    void deliverEncoded(GstSample* sample);
    void deliverFrame(const QImage& frame);
    void setGate(GstElement* element);
    void applyEnabled();
    void stop();

private:
    mutable std::mutex mutex;
    struct EncoderInput {
        GstElement* appsrc;
        bool needKeyFrame;
        int rateBps = 0;      // 0: nothing reported yet
        int lossPercent = -1; // -1: nothing reported yet
    };
    std::vector<EncoderInput> encoderInputs;
    GstElement* encoder = nullptr;
    GstElement* valve = nullptr;
    GstElement* shapeFilter = nullptr;
    VideoShaper shaper;
    qint64 lastKeyFrameRequestMs = 0;
    int appliedBitrate = 0;
    int appliedLoss = -1;
    VideoShape appliedShape;
    // Called with the mutex held: moves the encoder to what the receivers reported.
    void applyReceiversLocked();
    void applyShapeLocked(VideoShape shape);
    struct FrameSink {
        int id;
        std::function<void(const QImage&)> fn;
    };
    std::vector<FrameSink> frameSinks;
    int nextSinkId = 1;
};

// A QImage sharing the memory of a BGRx video sample (the buffer lives as long as the
// image).
QImage imageFromSample(GstSample* sample);
