#pragma once

// The session's clock and timer scale. Production uses the system clock and the
// real intervals; tests run the same rules faster by scaling every timer and
// letting the clock run correspondingly faster (or by driving the clock by hand).

#include <QDateTime>
#include <QElapsedTimer>
#include <cmath>
#include <functional>
#include <memory>

struct ChatTimings {
    // Every timer interval is multiplied by this.
    double scale = 1.0;
    // The clock used for the throttle and the heartbeat timeout; empty: system clock.
    // Only differences between its readings matter, so the system clock is read in UTC
    // (local time costs a time zone look-up on every received message).
    std::function<QDateTime()> clock;

    QDateTime now() const { return clock ? clock() : QDateTime::currentDateTimeUtc(); }

    // The real timer interval for a nominal one.
    int interval(qint64 ms) const
    {
        return int(std::max<qint64>(1, std::llround(double(ms) * scale)));
    }

    // Timers run `scale` times their nominal length and the clock runs 1/scale times
    // as fast as real time, so every nominal duration keeps its meaning.
    static ChatTimings scaled(double scale)
    {
        ChatTimings t;
        t.scale = scale;
        const QDateTime origin = QDateTime::currentDateTimeUtc();
        auto elapsed = std::make_shared<QElapsedTimer>();
        elapsed->start();
        t.clock = [origin, elapsed, scale] {
            return origin.addMSecs(std::llround(double(elapsed->elapsed()) / scale));
        };
        return t;
    }
};
