#include "rtc/send_rate.h"

#include <algorithm>
#include <iterator>

namespace {

// Queueing delay on top of the path's own round trip that counts as congestion: well
// under a jitter buffer's 200 ms, well above what a busy machine adds.
constexpr double kQueueingSeconds = 0.15;
// Decreases are at least this far apart: one report must see the effect of the last.
constexpr qint64 kDecreaseGapMs = 1000;

struct Level {
    int minBps; // below this the next level down is used
    VideoShape shape;
};

// 1 Mbit/s carries the full picture (today's fixed rate); the steps below keep about
// the same bits per pixel.
constexpr Level kLevels[] = {
    {550000, {100, 30}},
    {330000, {75, 30}},
    {200000, {50, 30}},
    {0, {50, 15}},
};
constexpr int kLevelCount = int(std::size(kLevels));
// Back up one level once the rate has been this much above its threshold for this long.
constexpr double kUpMargin = 1.2;
constexpr qint64 kUpHoldMs = 4000;

} // namespace

int SendRateControl::update(double lossFraction, double rttSeconds, int sentBps, qint64 nowMs)
{
    const bool fresh = rttSeconds > 0;
    if (fresh && (m_minRtt < 0 || rttSeconds < m_minRtt))
        m_minRtt = rttSeconds;
    // Without a new report the queue is taken to be as the last one showed it.
    const double queueing = fresh ? rttSeconds - m_minRtt : m_lastRtt > 0 ? m_lastRtt - m_minRtt : 0;
    const bool queued = queueing > kQueueingSeconds;
    // A queue that has shrunk since the last decrease needs no second one yet, unless it
    // still overflows: a full queue of packets stands at a shorter delay than when it
    // was cut once its packets got smaller, and only its drops tell it is still full.
    const bool draining = queued && fresh && m_decreaseRtt > 0 &&
                          rttSeconds < m_decreaseRtt - 0.02 && lossFraction < 0.02;
    if (fresh)
        m_lastRtt = rttSeconds;
    const bool mayDecrease = m_lastDecreaseMs < 0 || nowMs - m_lastDecreaseMs >= kDecreaseGapMs;

    // By the queue.
    if (queued) {
        if (fresh && mayDecrease && !draining) {
            // Below what was sent, by as much again as the queue must shed; the path
            // carries about what is left.
            const double sent = sentBps > 0 ? std::min(sentBps, m_estimate) : m_estimate;
            m_delayRate = int(sent * std::clamp(0.85 - 0.5 * queueing, 0.5, 0.85));
            m_linkRate = int(m_delayRate / 0.85);
            m_lastDecreaseMs = nowMs;
            m_decreaseRtt = rttSeconds;
        }
    } else if (queueing < kQueueingSeconds / 2) {
        m_decreaseRtt = -1;
        if (m_linkRate > 0 && m_delayRate >= m_linkRate * 0.85) {
            m_delayRate += 8000;
            if (m_delayRate > m_linkRate * 1.1)
                m_linkRate = 0; // the bottleneck has gone
        } else {
            m_delayRate = int(m_delayRate * 1.08) + 1000;
        }
        m_delayRate = std::min(m_delayRate, kCeilingBps);
    }

    // By the loss, where no queue explains it. (The loss seen while a queue overflows
    // is no measure of the path: a receiver asks for the same packet again and again.)
    if (lossFraction > 0.10 && !queued) {
        if (mayDecrease) {
            m_lossRate = int(m_estimate * (1.0 - 0.5 * std::min(lossFraction, 0.5)));
            m_lastDecreaseMs = nowMs;
        }
    } else if (lossFraction < 0.02) {
        m_lossRate = std::min(int(m_lossRate * 1.08) + 1000, kCeilingBps);
    }

    m_estimate = std::clamp(std::min(m_delayRate, m_lossRate), kFloorBps, kCeilingBps);
    m_delayRate = std::max(m_delayRate, kFloorBps);
    m_lossRate = std::max(m_lossRate, kFloorBps);
    return m_estimate;
}

VideoShape VideoShaper::update(int bps, qint64 nowMs)
{
    int wanted = 0;
    while (wanted < kLevelCount - 1 && bps < kLevels[wanted].minBps)
        ++wanted;
    if (wanted >= m_level) {
        m_level = wanted;
        m_upSinceMs = -1;
    } else if (bps >= kLevels[m_level - 1].minBps * kUpMargin) {
        if (m_upSinceMs < 0)
            m_upSinceMs = nowMs;
        else if (nowMs - m_upSinceMs >= kUpHoldMs) {
            --m_level;
            m_upSinceMs = -1;
        }
    } else {
        m_upSinceMs = -1;
    }
    return shape();
}

VideoShape VideoShaper::shape() const
{
    return kLevels[m_level].shape;
}
