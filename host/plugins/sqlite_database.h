#pragma once

// The SQLite plugin on the SQLite 3 C API. Connection and statement handles are
// owned by unique_ptrs whose deleters close and finalize them, so every early exit
// (a failed bind, a throwing step) releases what it acquired.
//
// Files are opened in WAL mode with a busy timeout, so two processes (two clients
// on one machine, a test and its child) can share one file. Identifiers passed to
// the table helpers come from code and are always quoted; values are always bound.

#include <memory>
#include <mutex>
#include <plugins/sqlite_plugin.h>
#include <string>
#include <unordered_map>
#include <vector>

struct sqlite3;
struct sqlite3_stmt;

namespace sqlite_detail {
struct ConnectionCloser {
    void operator()(sqlite3* db) const;
};
struct StatementFinalizer {
    void operator()(sqlite3_stmt* stmt) const;
};
using ConnectionPtr = std::unique_ptr<sqlite3, ConnectionCloser>;
using StatementPtr = std::unique_ptr<sqlite3_stmt, StatementFinalizer>;
} // namespace sqlite_detail

class NativeSqliteDatabase : public SqliteDatabase {
public:
    // Opens (creating when missing) the file; throws SqliteError on failure.
    explicit NativeSqliteDatabase(const std::string& path);
    ~NativeSqliteDatabase() override;

    void execute(const std::string& sql, const Json& args = Json::array()) override;
    std::vector<Json> rawQuery(const std::string& sql, const Json& args = Json::array()) override;
    // Returns 0 when ConflictAlgorithm::Ignore skipped the row.
    std::int64_t insert(const std::string& table, const Json& values,
                        ConflictAlgorithm conflict = ConflictAlgorithm::None) override;
    std::vector<Json> query(const std::string& table, const QueryOptions& options = {}) override;
    int update(const std::string& table, const Json& values,
               const std::optional<std::string>& where = std::nullopt,
               const Json& whereArgs = Json::array()) override;
    int remove(const std::string& table, const std::optional<std::string>& where = std::nullopt,
               const Json& whereArgs = Json::array()) override;
    int run(const std::string& sql, std::span<const SqliteValue> args) override;
    std::size_t queryText(const std::string& sql, std::span<const SqliteValue> args,
                          const std::function<void(SqliteTextRow)>& row) override;
    // Nested calls become savepoints, so a step may use transaction() inside
    // the open transaction.
    void transaction(const std::function<void(SqliteDatabase&)>& body) override;
    int version() override;
    std::string path() const override;
    void close() override;

    // Brings the file to `version`: onCreate on a fresh file (user_version 0),
    // onUpgrade from a lower version, both in one write transaction that also sets
    // user_version. A higher version is left as it is (there is no downgrade).
    void migrate(int version, const SqlitePlugin::CreateStep& onCreate,
                 const SqlitePlugin::UpgradeStep& onUpgrade);

private:
    class CachedStatement;
    struct Cached {
        sqlite_detail::StatementPtr stmt;
        bool inUse = false;
    };

    sqlite3* handle() const;
    [[noreturn]] void fail() const;
    sqlite_detail::StatementPtr prepare(const std::string& sql) const;
    // A statement for sql from the cache, or freshly prepared; it is reset (and goes
    // back to the cache) when the returned object ends.
    CachedStatement statement(const std::string& sql);
    void bind(sqlite3_stmt* stmt, const Json& args) const;
    void bind(sqlite3_stmt* stmt, const std::vector<const Json*>& args) const;
    void bind(sqlite3_stmt* stmt, std::span<const SqliteValue> args) const;
    void bindValue(sqlite3_stmt* stmt, int index, const Json& value) const;
    // Steps to the end, collecting rows when `rows` is given.
    void stepAll(sqlite3_stmt* stmt, std::vector<Json>* rows) const;

    std::string m_path;
    sqlite_detail::ConnectionPtr m_db;
    // Prepared statements by SQL text. The services run the same few statements for
    // every message, and compiling one costs more than running it. A statement stays
    // in the map while in use, marked so, and a nested use of the same text gets one
    // of its own. Declared after m_db: they are finalized before the connection closes.
    std::unordered_map<std::string, Cached> m_statements;
    int m_transactionDepth = 0;
    // One connection may be shared across threads; a transaction holds it.
    mutable std::recursive_mutex m_mutex;
};

class NativeSqlitePlugin : public SqlitePlugin {
public:
    std::shared_ptr<SqliteDatabase> openDatabase(const std::string& path, int version,
                                                 CreateStep onCreate,
                                                 UpgradeStep onUpgrade = {}) override;
};
