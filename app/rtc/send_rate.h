#pragma once

// How fast video may be sent, from what the receivers say in their RTCP receiver
// reports. webrtcbin does no congestion control of its own.

#include <QtGlobal>

// The rate one receiver can take, in the manner of the WebRTC congestion controller
// but from what RTCP receiver reports carry; the lower of two estimates. By the queue:
// a round-trip time above the lowest seen means a queue is building on the path, and
// the rate drops at once to below what was sent, the further the longer the queue, so
// that it drains before it overflows and before packets wait longer than the
// receiver's jitter buffer does; without a queue it grows, quickly (8 % a second) far
// from the rate where a queue last built up and slowly (8 kbit/s a second) near it, so
// that it settles just under a bottleneck instead of overrunning it again and again.
// By the loss that no queue explains (a lossy radio link, which retransmission
// repairs): above 10 % the rate drops in proportion, below 2 % it grows, in between it
// holds.
class SendRateControl {
public:
    static constexpr int kFloorBps = 150000;
    static constexpr int kCeilingBps = 1000000;

    // One measurement (about a second of sending): the share of packets lost (0..1),
    // the round-trip time of a report that came since the last measurement (seconds,
    // < 0 when none came), and the rate actually sent (bit/s, <= 0 when unknown).
    // Returns the new estimate.
    int update(double lossFraction, double rttSeconds, int sentBps, qint64 nowMs);
    int estimate() const { return m_estimate; }

private:
    int m_estimate = kCeilingBps; // the lower of the two below
    int m_delayRate = kCeilingBps; // by the queue on the path
    int m_lossRate = kCeilingBps;  // by the loss no queue explains
    int m_linkRate = 0; // what the path carried when a queue last built up; 0: none yet
    double m_minRtt = -1;
    double m_lastRtt = -1;
    double m_decreaseRtt = -1; // the round trip when the queue last brought the rate down
    qint64 m_lastDecreaseMs = -1;
};

// The shape a video encoder sends at a given rate: its picture scaled (percent of the
// captured width and height) and its frame rate. Resolution steps down first, then the
// frame rate, so that the picture keeps moving instead of freezing on frames too big
// for the link.
struct VideoShape {
    int scalePercent = 100;
    int fps = 30;
    friend bool operator==(const VideoShape&, const VideoShape&) = default;
};

// Chooses the shape for the rate, with hysteresis: a step down happens at once, a step
// back up only once the rate has stayed clearly above the step's threshold for a while.
class VideoShaper {
public:
    VideoShape update(int bps, qint64 nowMs);
    VideoShape shape() const;

private:
    int m_level = 0;
    qint64 m_upSinceMs = -1;
};
