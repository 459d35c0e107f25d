/*
 * Moves SQLite's copying of the write-ahead log off the committing connection. The constructor
 * installs a commit hook on the writing connection and starts a thread that opens a second
 * connection to the same file. After a commit whose log holds at least kPagesBeforeCopy pages, the
 * hook sets m_wanted under the mutex and wakes the thread, which runs a passive checkpoint. If the
 * thread could not open its connection, it sets m_failed, and from then on the hook checkpoints
 * inline instead. The destructor stops and joins the thread before removing the hook.
 */
#include "wal_checkpoints.h"

#include "diagnostics.h"

#include <QString>
#include <sqlite3.h>

WalCheckpoints::WalCheckpoints(sqlite3* db, const std::string& path) : m_db(db)
{
    // Replaces SQLite's automatic copy, which is this same hook.
    sqlite3_wal_hook(db, &WalCheckpoints::committed, this);
    m_thread = std::thread(&WalCheckpoints::run, this, path);
}

WalCheckpoints::~WalCheckpoints()
{
    {
        std::lock_guard lock(m_mutex);
        m_stopping = true;
    }
    m_wake.notify_one();
    m_thread.join();
    // The hook carries `this` as its user data, so it must be unhooked before the object goes
    // away.
    sqlite3_wal_hook(m_db, nullptr, nullptr);
}

int WalCheckpoints::committed(void* self, sqlite3* db, const char* name, int pages)
{
    auto* checkpoints = static_cast<WalCheckpoints*>(self);
    if (pages < kPagesBeforeCopy)
        return SQLITE_OK;
    bool inline_ = false;
    {
        std::lock_guard lock(checkpoints->m_mutex);
        inline_ = checkpoints->m_failed;
        checkpoints->m_wanted = true;
    }
    if (inline_)
        sqlite3_wal_checkpoint_v2(db, name, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
    else
        checkpoints->m_wake.notify_one();
    return SQLITE_OK;
}

void WalCheckpoints::run(std::string path)
{
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
        qCWarning(lcServer).noquote()
            << QStringLiteral("Cannot open the database for copying its log: %1")
                   .arg(QString::fromUtf8(db ? sqlite3_errmsg(db) : "out of memory"));
        sqlite3_close(db);
        std::lock_guard lock(m_mutex);
        m_failed = true;
        return;
    }
    sqlite3_busy_timeout(db, 1000);
    std::unique_lock lock(m_mutex);
    for (;;) {
        // Because m_wanted is a flag, several commits made during one copy lead to a single
        // further copy, and a request made before the wait began is not lost.
        m_wake.wait(lock, [this] { return m_wanted || m_stopping; });
        if (m_stopping)
            break;
        m_wanted = false;
        // The mutex is released during the checkpoint so that the hook, which runs on each commit,
        // never waits for a copy in progress.
        lock.unlock();
        // A connection knows the file is in WAL mode once it has read from it; until
        // then a checkpoint does nothing.
        sqlite3_exec(db, "SELECT count(*) FROM sqlite_master", nullptr, nullptr, nullptr);
        sqlite3_wal_checkpoint_v2(db, nullptr, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
        lock.lock();
    }
    lock.unlock();
    sqlite3_close(db);
}
