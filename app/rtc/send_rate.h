#pragma once

// How fast video may be sent, from what the receivers say in their RTCP receiver
// reports. webrtcbin does no congestion control of its own.

#include <QtGlobal>

// The rate one receiver can take, loss-based in the manner of the WebRTC congestion
// controller: above 10 % loss the rate drops in proportion to the loss, below 2 % it
// grows, in between it holds (random loss that retransmission repairs does not push it
// down). Growth is quick (8 % a second) far from the rate where loss last set in and
// slow (8 kbit/s a second) near it, so the rate settles just under a bottleneck
// instead of overrunning it again and again. A round-trip time well above the lowest
// seen means a queue is building up on the path: the rate drops before it overflows.
class SendRateControl {
public:
    static constexpr int kFloorBps = 150000;
    static constexpr int kCeilingBps = 1000000;

    // One measurement (about a second of sending): the share of packets lost (0..1)
    // and the round-trip time (seconds, < 0 when unknown). Returns the new estimate.
    int update(double lossFraction, double rttSeconds, qint64 nowMs);
    int estimate() const { return m_estimate; }

private:
    int m_estimate = kCeilingBps;
    int m_lossRate = 0; // the rate at which loss last set in; 0: none yet
    double m_minRtt = -1;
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
