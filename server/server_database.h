#pragma once

// The server's thin RAII layer over the SQLite C API: one connection, prepared statements
// with positional binding. Errors are reported as std::runtime_error.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

struct sqlite3;
struct sqlite3_stmt;

class ServerStatement {
public:
    ServerStatement(sqlite3* db, std::string_view sql);
    ~ServerStatement();
    ServerStatement(const ServerStatement&) = delete;
    ServerStatement& operator=(const ServerStatement&) = delete;

    // Resets the statement and clears its bindings, ready for a new run.
    ServerStatement& reset();
    ServerStatement& bind(int index, std::string_view text);
    ServerStatement& bind(int index, int64_t value);
    ServerStatement& bindNull(int index);
    ServerStatement& bind(int index, const std::optional<std::string>& text);

    // Advances to the next row; false when done.
    bool step();
    // Runs a statement that returns no rows.
    void run();

    std::string text(int column) const;
    std::optional<std::string> optionalText(int column) const;
    int64_t integer(int column) const;
    bool isNull(int column) const;

private:
    sqlite3* m_db;
    sqlite3_stmt* m_stmt = nullptr;
};

class ServerDatabase {
public:
    explicit ServerDatabase(const std::string& path);
    ~ServerDatabase();
    ServerDatabase(const ServerDatabase&) = delete;
    ServerDatabase& operator=(const ServerDatabase&) = delete;

    void exec(std::string_view sql);
    int64_t changes() const;
    sqlite3* handle() const { return m_db; }

private:
    sqlite3* m_db = nullptr;
};
