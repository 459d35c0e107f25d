/*
 * Wraps one SQLite connection and its prepared statements so that each handle is released by a
 * destructor and each failing call throws std::runtime_error with SQLite's message. A
 * ServerStatement borrows the ServerDatabase's handle. Callers bind parameters, step through rows
 * reading columns, and reset before the next run.
 */
#include "server_database.h"

#include <sqlite3.h>
#include <stdexcept>

namespace {

[[noreturn]] void fail(sqlite3* db, const char* what)
{
    throw std::runtime_error(std::string(what) + ": " + (db ? sqlite3_errmsg(db) : "no database"));
}

} // namespace

ServerStatement::ServerStatement(sqlite3* db, std::string_view sql) : m_db(db)
{
    if (sqlite3_prepare_v2(db, sql.data(), int(sql.size()), &m_stmt, nullptr) != SQLITE_OK)
        fail(db, "prepare");
}

ServerStatement::~ServerStatement()
{
    sqlite3_finalize(m_stmt);
}

ServerStatement& ServerStatement::reset()
{
    // sqlite3_reset leaves bindings in place, so clearing them keeps a value from the previous run
    // out of the next one.
    sqlite3_reset(m_stmt);
    sqlite3_clear_bindings(m_stmt);
    return *this;
}

ServerStatement& ServerStatement::bind(int index, std::string_view text)
{
    // SQLITE_TRANSIENT makes SQLite copy the text, so the viewed string may end right after this
    // call.
    if (sqlite3_bind_text(m_stmt, index, text.data(), int(text.size()), SQLITE_TRANSIENT) !=
        SQLITE_OK)
        fail(m_db, "bind");
    return *this;
}

ServerStatement& ServerStatement::bind(int index, int64_t value)
{
    if (sqlite3_bind_int64(m_stmt, index, value) != SQLITE_OK)
        fail(m_db, "bind");
    return *this;
}

ServerStatement& ServerStatement::bindNull(int index)
{
    if (sqlite3_bind_null(m_stmt, index) != SQLITE_OK)
        fail(m_db, "bind");
    return *this;
}

ServerStatement& ServerStatement::bind(int index, const std::optional<std::string>& text)
{
    return text ? bind(index, std::string_view(*text)) : bindNull(index);
}

bool ServerStatement::step()
{
    const int rc = sqlite3_step(m_stmt);
    if (rc == SQLITE_ROW)
        return true;
    if (rc == SQLITE_DONE)
        return false;
    // fail never returns, so no value is needed after it.
    fail(m_db, "step");
}

void ServerStatement::run()
{
    while (step()) {
    }
}

std::string ServerStatement::text(int column) const
{
    const auto* data = reinterpret_cast<const char*>(sqlite3_column_text(m_stmt, column));
    // The text is fetched before the byte count, and the explicit length keeps embedded NUL bytes.
    // A NULL column gives an empty string, which only optionalText tells apart from real empty
    // text.
    return data ? std::string(data, size_t(sqlite3_column_bytes(m_stmt, column))) : std::string();
}

std::optional<std::string> ServerStatement::optionalText(int column) const
{
    if (isNull(column))
        return std::nullopt;
    return text(column);
}

int64_t ServerStatement::integer(int column) const
{
    return sqlite3_column_int64(m_stmt, column);
}

bool ServerStatement::isNull(int column) const
{
    return sqlite3_column_type(m_stmt, column) == SQLITE_NULL;
}

ServerDatabase::ServerDatabase(const std::string& path)
{
    if (sqlite3_open_v2(path.c_str(), &m_db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) !=
        SQLITE_OK) {
        // sqlite3_open_v2 can return a handle even when it fails. That handle carries the message
        // and must still be closed, while a null handle means there was no memory for one.
        const std::string message = m_db ? sqlite3_errmsg(m_db) : "out of memory";
        sqlite3_close(m_db);
        m_db = nullptr;
        throw std::runtime_error("open " + path + ": " + message);
    }
    // Waits up to 5000 milliseconds for a lock held by another connection before a call fails as
    // busy.
    sqlite3_busy_timeout(m_db, 5000);
}

ServerDatabase::~ServerDatabase()
{
    sqlite3_close(m_db);
}

void ServerDatabase::exec(std::string_view sql)
{
    char* error = nullptr;
    // The copy supplies the terminating NUL that a string_view does not promise.
    if (sqlite3_exec(m_db, std::string(sql).c_str(), nullptr, nullptr, &error) != SQLITE_OK) {
        const std::string message = error ? error : "unknown error";
        sqlite3_free(error);
        throw std::runtime_error("exec: " + message);
    }
}

int64_t ServerDatabase::changes() const
{
    return sqlite3_changes64(m_db);
}
