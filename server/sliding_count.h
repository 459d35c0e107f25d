#pragma once

// Events per key within a sliding window (failed logins, uploads), for bounds of the
// form "at most N in the last T". Memory stays within N times per key, and keys whose
// events have all passed are swept.

#include <chrono>
#include <deque>
#include <string>
#include <unordered_map>

class SlidingCount {
public:
    using Clock = std::chrono::steady_clock;
    SlidingCount(int limit, Clock::duration window) : m_limit(limit), m_window(window) {}

    // Whether the key has had `limit` events within the window.
    bool full(const std::string& key, Clock::time_point now);
    void add(const std::string& key, Clock::time_point now);
    void clear(const std::string& key) { m_events.erase(key); }

private:
    void sweep(Clock::time_point now);

    int m_limit;
    Clock::duration m_window;
    std::unordered_map<std::string, std::deque<Clock::time_point>> m_events;
    Clock::time_point m_lastSweep{};
};
