/*
 * Counts events per key inside a sliding window. full drops times older than the window and
 * compares what remains to the limit. add appends a time and keeps at most limit of them. sweep
 * now and then drops whole keys whose newest time has passed.
 */
#include "sliding_count.h"

bool SlidingCount::full(const std::string& key, Clock::time_point now)
{
    const auto it = m_events.find(key);
    if (it == m_events.end())
        return false;
    auto& times = it->second;
    while (!times.empty() && now - times.front() >= m_window)
        times.pop_front();
    if (times.empty()) {
        m_events.erase(it);
        return false;
    }
    return int(times.size()) >= m_limit;
}

void SlidingCount::add(const std::string& key, Clock::time_point now)
{
    auto& times = m_events[key];
    times.push_back(now);
    // With a limit of 3, a fourth add drops the oldest time, since full only asks whether 3 fall
    // inside the window.
    while (int(times.size()) > m_limit)
        times.pop_front();
    sweep(now);
}

void SlidingCount::sweep(Clock::time_point now)
{
    // Once per window at most: the map holds keys with events within about two windows.
    if (now - m_lastSweep < m_window)
        return;
    m_lastSweep = now;
    for (auto it = m_events.begin(); it != m_events.end();) {
        if (it->second.empty() || now - it->second.back() >= m_window)
            it = m_events.erase(it);
        else
            ++it;
    }
}
