#pragma once

// SQLite behind a small interface: open with a schema version and create/upgrade
// steps, run statements, and the table helpers the services use. Rows are ordered
// JSON objects (column order kept, integers told from doubles, null kept). Values are
// always bound, never spliced into SQL. Failures throw SqliteError.

#include <cstdint>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

using Json = nlohmann::ordered_json;

class SqliteError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

enum class ConflictAlgorithm { None, Replace, Ignore };

// A value bound as it is, without a JSON value around it: for the statements run for
// every message. A text is read in place while the call runs.
using SqliteValue = std::variant<std::nullptr_t, std::int64_t, double, std::string_view>;
// A row's columns as text (null as nullopt), valid while the row is handed over.
using SqliteTextRow = std::span<const std::optional<std::string_view>>;

struct QueryOptions {
    std::optional<std::string> where; // e.g. "from_user = ? AND to_user = ?"
    Json whereArgs = Json::array();
    std::optional<std::string> orderBy; // e.g. "timestamp DESC"
    std::optional<int> limit;
    std::optional<int> offset;
    std::vector<std::string> columns; // empty: all columns
};

class SqliteDatabase {
public:
    virtual ~SqliteDatabase() = default;

    virtual void execute(const std::string& sql, const Json& args = Json::array()) = 0;
    virtual std::vector<Json> rawQuery(const std::string& sql,
                                       const Json& args = Json::array()) = 0;
    // Returns the row id of the inserted row.
    virtual std::int64_t insert(const std::string& table, const Json& values,
                                ConflictAlgorithm conflict = ConflictAlgorithm::None) = 0;
    virtual std::vector<Json> query(const std::string& table, const QueryOptions& options = {}) = 0;
    // Both return the number of changed rows.
    virtual int update(const std::string& table, const Json& values,
                       const std::optional<std::string>& where = std::nullopt,
                       const Json& whereArgs = Json::array()) = 0;
    virtual int remove(const std::string& table,
                       const std::optional<std::string>& where = std::nullopt,
                       const Json& whereArgs = Json::array()) = 0;
    // execute() and rawQuery() for the statements run for every message, with plain
    // values: run() answers the number of changed rows; queryText() hands each row to
    // `row` and answers how many it handed.
    virtual int run(const std::string& sql, std::span<const SqliteValue> args) = 0;
    virtual std::size_t queryText(const std::string& sql, std::span<const SqliteValue> args,
                                  const std::function<void(SqliteTextRow)>& row) = 0;
    // Runs body inside BEGIN/COMMIT; rolls back and rethrows when it throws.
    virtual void transaction(const std::function<void(SqliteDatabase&)>& body) = 0;
    virtual int version() = 0;
    virtual std::string path() const = 0;
    virtual void close() = 0;
};

class SqlitePlugin {
public:
    virtual ~SqlitePlugin() = default;

    using CreateStep = std::function<void(SqliteDatabase&, int version)>;
    using UpgradeStep = std::function<void(SqliteDatabase&, int oldVersion, int newVersion)>;

    // Opens (creating when missing) the file at path. A fresh file runs onCreate; a
    // file with a lower user_version runs onUpgrade; both inside one transaction
    // that also sets user_version.
    virtual std::shared_ptr<SqliteDatabase> openDatabase(const std::string& path, int version,
                                                         CreateStep onCreate,
                                                         UpgradeStep onUpgrade = {}) = 0;
};
