#pragma once

// Copies the database's write-ahead log back into the database file on a thread of
// its own. SQLite does this after a commit once the log has grown past a size, on the
// thread that committed, and the copy ends with a sync to disk: tens of milliseconds
// during which the relay served nobody, whenever large frames were being kept.
//
// The connection that commits asks for a copy (after each commit whose log has grown
// past kPagesBeforeCopy); the thread copies what no reader still needs, without
// waiting for readers or writers, so the log is reused from its start once copied.

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

struct sqlite3;

class WalCheckpoints {
public:
    // Takes over the copying for `db`, the connection that writes to the file at `path`.
    WalCheckpoints(sqlite3* db, const std::string& path);
    // Stops the thread; closing the last connection copies what is left.
    ~WalCheckpoints();
    WalCheckpoints(const WalCheckpoints&) = delete;
    WalCheckpoints& operator=(const WalCheckpoints&) = delete;

    // Log pages after which a copy is asked for (SQLite's own default).
    static constexpr int kPagesBeforeCopy = 1000;

private:
    static int committed(void* self, sqlite3* db, const char* name, int pages);
    void run(std::string path);

    std::mutex m_mutex;
    std::condition_variable m_wake;
    bool m_wanted = false;
    bool m_stopping = false;
    bool m_failed = false; // the thread has no connection: copies run inline
    sqlite3* m_db;
    std::thread m_thread;
};
