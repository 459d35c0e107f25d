/*
 * Runs posted write jobs one at a time, in order, on a thread that owns its own DatabaseService
 * over the shared connection's file. post() and the thread share the queue, counters and failure
 * flag under m_mutex. m_wake wakes the thread; m_idle wakes waitIdle(). A failed job stays at the
 * head and is retried after a growing delay.
 */
#include "services/chat/database_writer.h"

#include <algorithm>
#include <chrono>

namespace {

constexpr std::chrono::milliseconds firstRetry{1000};
constexpr std::chrono::milliseconds lastRetry{5000};

} // namespace

DatabaseWriter::DatabaseWriter(std::shared_ptr<SqliteDatabase> connection,
                               std::function<void()> written, std::function<void()> failed)
    : m_db(connection), m_path(connection->path()), m_written(std::move(written)),
      m_failed(std::move(failed)), m_thread([this] { run(); })
{
}

DatabaseWriter::~DatabaseWriter()
{
    {
        std::lock_guard lock(m_mutex);
        // Set under the lock so run()'s wait predicate cannot miss it; join() then waits while the
        // thread drains the remaining jobs.
        m_stop = true;
    }
    m_wake.notify_all();
    m_thread.join();
}

quint64 DatabaseWriter::post(Job job)
{
    quint64 number = 0;
    {
        std::lock_guard lock(m_mutex);
        m_jobs.push_back(std::move(job));
        number = ++m_posted;
    }
    m_wake.notify_one();
    return number;
}

bool DatabaseWriter::waitIdle()
{
    std::unique_lock lock(m_mutex);
    // Also returns at once while the head job is failing, so a caller never blocks behind retries;
    // false then.
    m_idle.wait(lock, [this] { return m_done == m_posted || m_failing; });
    return m_done == m_posted;
}

quint64 DatabaseWriter::takeResults(QStringList& diagnostics)
{
    std::lock_guard lock(m_mutex);
    diagnostics = std::exchange(m_diagnostics, {});
    return m_done;
}

bool DatabaseWriter::failing() const
{
    std::lock_guard lock(m_mutex);
    return m_failing;
}

void DatabaseWriter::run()
{
    while (true) {
        Job job;
        {
            std::unique_lock lock(m_mutex);
            m_wake.wait(lock, [this] { return m_stop || !m_jobs.empty(); });
            // With m_stop set but jobs left, the loop keeps writing them; it returns only once the
            // queue is empty.
            if (m_jobs.empty())
                return; // stopped, with nothing left to write
            job = std::move(m_jobs.front());
            m_jobs.pop_front();
        }
        auto delay = firstRetry;
        while (true) {
            // The job runs outside the lock, so post() and takeResults() are not held up by a
            // commit.
            Result result = job(m_db);
            {
                std::lock_guard lock(m_mutex);
                // One report per run of failures, not one per attempt.
                if (result.done || !m_failing)
                    m_diagnostics += result.diagnostics;
                m_failing = !result.done;
                if (result.done)
                    ++m_done;
            }
            m_idle.notify_all();
            if (result.done) {
                if (m_written)
                    m_written();
                break;
            }
            if (m_failed)
                m_failed();
            std::unique_lock lock(m_mutex);
            const quint64 posted = m_posted;
            // Wakes early when a new job is posted, so the failed one is retried at once.
            m_wake.wait_for(lock, delay, [&] { return m_stop || m_posted != posted; });
            if (m_stop)
                return; // given up: its rows are not written
            // Delays go 1000, 2000, 4000, then min(8000, 5000) = 5000 ms for every later attempt.
            delay = std::min(delay * 2, lastRetry);
        }
    }
}
