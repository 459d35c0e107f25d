#pragma once

// Runs database writes on a thread of its own, over a connection of its own, one
// after the other in the order they were handed over. Message rows come in bursts;
// written here, their commits overlap with the reading of the next frames instead
// of holding them up.
//
// A write that fails (a full disk, say) leaves nothing behind and is tried again,
// after 1, 2, 4 s and then every 5 s, or at once when another write is handed over;
// the writes after it wait, so rows reach the disk in the order they were handed over.

#include "services/database_service.h"

#include <QStringList>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

class DatabaseWriter {
public:
    // What a write did: whether it is done, and the diagnostics it has to report.
    struct Result {
        bool done = true;
        QStringList diagnostics;
    };
    using Job = std::function<Result(DatabaseService&)>;

    // `written` is called on the writer's thread after each job done, `failed` after
    // each attempt that failed.
    DatabaseWriter(std::shared_ptr<SqliteDatabase> connection, std::function<void()> written,
                   std::function<void()> failed = {});
    // Finishes every job handed over, then stops; a job still failing is given up.
    ~DatabaseWriter();
    DatabaseWriter(const DatabaseWriter&) = delete;
    DatabaseWriter& operator=(const DatabaseWriter&) = delete;

    const std::string& path() const { return m_path; }
    // Hands a job over; answers its number (1, 2, ...).
    quint64 post(Job job);
    // Blocks until every job handed over is done, or one of them fails; false then.
    bool waitIdle();
    // The number of the last job done, and the diagnostics reported since the last call.
    quint64 takeResults(QStringList& diagnostics);
    // Whether the job at the head has failed and waits to be tried again.
    bool failing() const;

private:
    void run();

    DatabaseService m_db;
    std::string m_path;
    std::function<void()> m_written;
    std::function<void()> m_failed;
    mutable std::mutex m_mutex;
    std::condition_variable m_wake;
    std::condition_variable m_idle;
    std::deque<Job> m_jobs;
    quint64 m_posted = 0;
    quint64 m_done = 0;
    QStringList m_diagnostics;
    bool m_failing = false;
    bool m_stop = false;
    std::thread m_thread; // last: started once everything above is in place
};
