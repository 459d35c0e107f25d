#include "rtc/send_rate.h"

#include <algorithm>
#include <iterator>

namespace {

// Queueing delay on top of the path's own round trip that counts as congestion.
constexpr double kQueueingSeconds = 0.2;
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

int SendRateControl::update(double lossFraction, double rttSeconds, qint64 nowMs)
{
    if (rttSeconds > 0 && (m_minRtt < 0 || rttSeconds < m_minRtt))
        m_minRtt = rttSeconds;
    const bool queueing = rttSeconds > 0 && m_minRtt >= 0 && rttSeconds > m_minRtt + kQueueingSeconds;
    double next = m_estimate;
    if (lossFraction > 0.10 || queueing) {
        if (m_lastDecreaseMs >= 0 && nowMs - m_lastDecreaseMs < kDecreaseGapMs)
            return m_estimate;
        m_lossRate = m_estimate;
        next = m_estimate * (1.0 - std::max(0.5 * lossFraction, queueing ? 0.15 : 0.0));
        m_lastDecreaseMs = nowMs;
    } else if (lossFraction < 0.02) {
        if (m_lossRate > 0 && m_estimate >= m_lossRate * 0.85) {
            next = m_estimate + 8000;
            if (next > m_lossRate * 1.1)
                m_lossRate = 0; // the bottleneck has gone
        } else {
            next = m_estimate * 1.08 + 1000;
        }
    }
    m_estimate = std::clamp(int(next), kFloorBps, kCeilingBps);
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
