#include "services/chat/database_writer.h"

DatabaseWriter::DatabaseWriter(std::shared_ptr<SqliteDatabase> connection,
                               std::function<void()> written)
    : m_db(connection), m_path(connection->path()), m_written(std::move(written)),
      m_thread([this] { run(); })
{
}

DatabaseWriter::~DatabaseWriter()
{
    {
        std::lock_guard lock(m_mutex);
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

void DatabaseWriter::waitIdle()
{
    std::unique_lock lock(m_mutex);
    m_idle.wait(lock, [this] { return m_done == m_posted; });
}

quint64 DatabaseWriter::takeResults(QStringList& diagnostics)
{
    std::lock_guard lock(m_mutex);
    diagnostics = std::exchange(m_diagnostics, {});
    return m_done;
}

void DatabaseWriter::run()
{
    while (true) {
        Job job;
        {
            std::unique_lock lock(m_mutex);
            m_wake.wait(lock, [this] { return m_stop || !m_jobs.empty(); });
            if (m_jobs.empty())
                return; // stopped, with nothing left to write
            job = std::move(m_jobs.front());
            m_jobs.pop_front();
        }
        QStringList diagnostics = job(m_db);
        {
            std::lock_guard lock(m_mutex);
            m_diagnostics += diagnostics;
            ++m_done;
        }
        m_idle.notify_all();
        if (m_written)
            m_written();
    }
}
