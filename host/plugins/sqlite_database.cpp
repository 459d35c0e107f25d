#include "sqlite_database.h"

#include <limits>
#include <sqlite3.h>

namespace sqlite_detail {
void ConnectionCloser::operator()(sqlite3* db) const
{
    sqlite3_close_v2(db);
}

void StatementFinalizer::operator()(sqlite3_stmt* stmt) const
{
    sqlite3_finalize(stmt);
}
} // namespace sqlite_detail

using sqlite_detail::ConnectionPtr;
using sqlite_detail::StatementPtr;

namespace {

// How long a statement waits for another connection's lock before failing.
constexpr int busyTimeoutMs = 5000;

// Enough for every statement the services run; texts built with varying parts
// beyond this are finalized after use instead of being kept.
constexpr std::size_t maxCachedStatements = 64;

// Identifiers come from code, but they are still quoted so a name that happens to
// be a keyword (or holds a quote) cannot change the statement.
std::string quoteIdentifier(const std::string& name)
{
    if (name.empty() || name.find('\0') != std::string::npos)
        throw SqliteError("invalid identifier");
    std::string quoted = "\"";
    for (const char c : name) {
        quoted += c;
        if (c == '"')
            quoted += '"';
    }
    quoted += '"';
    return quoted;
}

const Json& requireArray(const Json& args)
{
    if (!args.is_array())
        throw SqliteError("statement arguments must be a list");
    return args;
}

const Json& requireObject(const Json& values)
{
    if (!values.is_object())
        throw SqliteError("row values must be a map of column names to values");
    return values;
}

Json columnValue(sqlite3_stmt* stmt, int column)
{
    switch (sqlite3_column_type(stmt, column)) {
    case SQLITE_INTEGER:
        return Json(static_cast<std::int64_t>(sqlite3_column_int64(stmt, column)));
    case SQLITE_FLOAT:
        return Json(sqlite3_column_double(stmt, column));
    case SQLITE_TEXT: {
        const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt, column));
        return Json(
            std::string(text, static_cast<std::size_t>(sqlite3_column_bytes(stmt, column))));
    }
    case SQLITE_BLOB: {
        const auto* data = static_cast<const std::uint8_t*>(sqlite3_column_blob(stmt, column));
        const auto size = static_cast<std::size_t>(sqlite3_column_bytes(stmt, column));
        return Json::binary(std::vector<std::uint8_t>(data, data + size));
    }
    default:
        return Json(nullptr);
    }
}

// SQLite counts the memory it holds under one lock that every connection of the process
// takes on each allocation; nothing here reads the count, and with the writer's thread
// and the UI thread allocating at once that lock is contended. It can only be turned off
// before the library starts, so a process that started it earlier keeps counting.
void configureLibrary()
{
    static const bool configured = [] {
        sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);
        return true;
    }();
    (void)configured;
}

} // namespace

NativeSqliteDatabase::NativeSqliteDatabase(const std::string& path) : m_path(path)
{
    configureLibrary();
    sqlite3* raw = nullptr;
    // No mutex of SQLite's own per connection: m_mutex already holds every use of it.
    const int rc =
        sqlite3_open_v2(path.c_str(), &raw,
                        SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
    // The handle exists (and must be closed) even when opening failed.
    ConnectionPtr db(raw);
    if (rc != SQLITE_OK)
        throw SqliteError(db ? sqlite3_errmsg(db.get()) : sqlite3_errstr(rc));
    m_db = std::move(db);
    sqlite3_extended_result_codes(m_db.get(), 1);
    sqlite3_busy_timeout(m_db.get(), busyTimeoutMs);
    rawQuery("PRAGMA journal_mode=WAL");
    // With WAL, NORMAL still keeps the file consistent through a crash or power
    // loss; it only skips the fsync on every commit, which would otherwise cost
    // milliseconds per stored message on the UI thread.
    execute("PRAGMA synchronous=NORMAL");
}

NativeSqliteDatabase::~NativeSqliteDatabase() = default;

sqlite3* NativeSqliteDatabase::handle() const
{
    if (!m_db)
        throw SqliteError("database is closed");
    return m_db.get();
}

void NativeSqliteDatabase::fail() const
{
    throw SqliteError(sqlite3_errmsg(handle()));
}

StatementPtr NativeSqliteDatabase::prepare(const std::string& sql) const
{
    sqlite3* db = handle();
    sqlite3_stmt* raw = nullptr;
    const char* tail = nullptr;
    if (sqlite3_prepare_v2(db, sql.c_str(), static_cast<int>(sql.size()), &raw, &tail) != SQLITE_OK)
        fail();
    StatementPtr stmt(raw);
    if (!stmt)
        throw SqliteError("empty statement");
    // One statement per call: a second one would silently not run.
    const char* end = sql.c_str() + sql.size();
    if (tail && tail < end) {
        sqlite3_stmt* rest = nullptr;
        if (sqlite3_prepare_v2(db, tail, static_cast<int>(end - tail), &rest, nullptr) != SQLITE_OK)
            fail();
        if (StatementPtr(rest))
            throw SqliteError("more than one statement in one call");
    }
    return stmt;
}

// Holds a statement from the cache (marked in use meanwhile) or one of its own, and
// resets it when it goes away: that ends the statement's read of the file (and releases
// its locks) and drops the bound values, whether it ran to the end or failed half-way.
class NativeSqliteDatabase::CachedStatement {
public:
    CachedStatement(const NativeSqliteDatabase& db, Cached& cached)
        : m_db(db), m_cached(&cached), m_stmt(cached.stmt.get())
    {
        cached.inUse = true;
    }
    CachedStatement(const NativeSqliteDatabase& db, StatementPtr own)
        : m_db(db), m_own(std::move(own)), m_stmt(m_own.get())
    {
    }
    CachedStatement(const CachedStatement&) = delete;
    CachedStatement& operator=(const CachedStatement&) = delete;
    ~CachedStatement()
    {
        sqlite3_reset(m_stmt);
        sqlite3_clear_bindings(m_stmt);
        if (!m_cached)
            return; // its own: finalized here
        m_cached->inUse = false;
        if (!m_db.m_db)
            m_cached->stmt.reset(); // closed while it ran
    }
    sqlite3_stmt* get() const { return m_stmt; }

private:
    const NativeSqliteDatabase& m_db;
    Cached* m_cached = nullptr;
    StatementPtr m_own;
    sqlite3_stmt* m_stmt;
};

NativeSqliteDatabase::CachedStatement NativeSqliteDatabase::statement(const std::string& sql)
{
    handle(); // throws when closed
    const auto it = m_statements.find(sql);
    if (it != m_statements.end() && !it->second.inUse && it->second.stmt)
        return CachedStatement(*this, it->second);
    StatementPtr stmt = prepare(sql);
    if (it == m_statements.end() && m_statements.size() < maxCachedStatements) {
        // Element references stay valid as the map grows.
        Cached& cached = m_statements.try_emplace(sql).first->second;
        cached.stmt = std::move(stmt);
        return CachedStatement(*this, cached);
    }
    return CachedStatement(*this, std::move(stmt));
}

void NativeSqliteDatabase::bindValue(sqlite3_stmt* stmt, int index, const Json& value) const
{
    int rc = SQLITE_OK;
    switch (value.type()) {
    case Json::value_t::null:
        rc = sqlite3_bind_null(stmt, index);
        break;
    case Json::value_t::boolean:
        rc = sqlite3_bind_int64(stmt, index, value.get<bool>() ? 1 : 0);
        break;
    case Json::value_t::number_integer:
        rc = sqlite3_bind_int64(stmt, index, value.get<std::int64_t>());
        break;
    case Json::value_t::number_unsigned: {
        const auto u = value.get<std::uint64_t>();
        if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
            throw SqliteError("integer argument out of range");
        rc = sqlite3_bind_int64(stmt, index, static_cast<std::int64_t>(u));
        break;
    }
    case Json::value_t::number_float:
        rc = sqlite3_bind_double(stmt, index, value.get<double>());
        break;
    // Texts and blobs are read in place: the arguments outlive the statement's run, as
    // it is reset and its bindings cleared before the call that bound them returns.
    case Json::value_t::string: {
        const auto& s = value.get_ref<const std::string&>();
        rc = sqlite3_bind_text64(stmt, index, s.data(), s.size(), SQLITE_STATIC, SQLITE_UTF8);
        break;
    }
    case Json::value_t::binary: {
        const auto& b = value.get_binary();
        // An empty vector may have no data at all, which SQLite would bind as null.
        rc = b.empty() ? sqlite3_bind_zeroblob(stmt, index, 0)
                       : sqlite3_bind_blob64(stmt, index, b.data(), b.size(), SQLITE_STATIC);
        break;
    }
    default:
        throw SqliteError("unsupported argument type: " + std::string(value.type_name()));
    }
    if (rc != SQLITE_OK)
        fail();
}

namespace {

void checkArgumentCount(sqlite3_stmt* stmt, std::size_t given)
{
    const int expected = sqlite3_bind_parameter_count(stmt);
    if (static_cast<std::size_t>(expected) != given)
        throw SqliteError("statement takes " + std::to_string(expected) + " arguments, " +
                          std::to_string(given) + " given");
}

} // namespace

void NativeSqliteDatabase::bind(sqlite3_stmt* stmt, const Json& args) const
{
    requireArray(args);
    checkArgumentCount(stmt, args.size());
    for (std::size_t i = 0; i < args.size(); ++i)
        bindValue(stmt, static_cast<int>(i + 1), args[i]);
}

void NativeSqliteDatabase::bind(sqlite3_stmt* stmt, const std::vector<const Json*>& args) const
{
    checkArgumentCount(stmt, args.size());
    for (std::size_t i = 0; i < args.size(); ++i)
        bindValue(stmt, static_cast<int>(i + 1), *args[i]);
}

void NativeSqliteDatabase::bind(sqlite3_stmt* stmt, std::span<const SqliteValue> args) const
{
    checkArgumentCount(stmt, args.size());
    int index = 0;
    for (const SqliteValue& value : args) {
        ++index;
        int rc = SQLITE_OK;
        if (const auto* text = std::get_if<std::string_view>(&value))
            // A view of nothing has no data, which SQLite would bind as null.
            rc = sqlite3_bind_text64(stmt, index, text->empty() ? "" : text->data(), text->size(),
                                     SQLITE_STATIC, SQLITE_UTF8);
        else if (const auto* integer = std::get_if<std::int64_t>(&value))
            rc = sqlite3_bind_int64(stmt, index, *integer);
        else if (const auto* real = std::get_if<double>(&value))
            rc = sqlite3_bind_double(stmt, index, *real);
        else
            rc = sqlite3_bind_null(stmt, index);
        if (rc != SQLITE_OK)
            fail();
    }
}

void NativeSqliteDatabase::stepAll(sqlite3_stmt* stmt, std::vector<Json>* rows) const
{
    const int columns = sqlite3_column_count(stmt);
    for (;;) {
        const int rc = sqlite3_step(stmt);
        if (rc == SQLITE_DONE)
            return;
        if (rc != SQLITE_ROW)
            fail();
        if (!rows)
            continue;
        Json row = Json::object();
        for (int c = 0; c < columns; ++c)
            row[sqlite3_column_name(stmt, c)] = columnValue(stmt, c);
        rows->push_back(std::move(row));
    }
}

void NativeSqliteDatabase::execute(const std::string& sql, const Json& args)
{
    std::lock_guard lock(m_mutex);
    requireArray(args);
    if (!args.empty()) {
        const CachedStatement stmt = statement(sql);
        bind(stmt.get(), args);
        stepAll(stmt.get(), nullptr);
        return;
    }
    // Without arguments a script of several statements runs in order.
    sqlite3* db = handle();
    const char* next = sql.c_str();
    const char* end = next + sql.size();
    while (next < end) {
        sqlite3_stmt* raw = nullptr;
        const char* tail = nullptr;
        if (sqlite3_prepare_v2(db, next, static_cast<int>(end - next), &raw, &tail) != SQLITE_OK)
            fail();
        const StatementPtr stmt(raw);
        next = tail;
        if (stmt)
            stepAll(stmt.get(), nullptr);
        else
            break; // only whitespace or comments left
    }
}

std::vector<Json> NativeSqliteDatabase::rawQuery(const std::string& sql, const Json& args)
{
    std::lock_guard lock(m_mutex);
    const CachedStatement stmt = statement(sql);
    bind(stmt.get(), args);
    std::vector<Json> rows;
    stepAll(stmt.get(), &rows);
    return rows;
}

std::int64_t NativeSqliteDatabase::insert(const std::string& table, const Json& values,
                                          ConflictAlgorithm conflict)
{
    requireObject(values);
    std::string sql = "INSERT";
    if (conflict == ConflictAlgorithm::Replace)
        sql += " OR REPLACE";
    else if (conflict == ConflictAlgorithm::Ignore)
        sql += " OR IGNORE";
    sql += " INTO " + quoteIdentifier(table);
    std::vector<const Json*> args;
    args.reserve(values.size());
    if (values.empty()) {
        sql += " DEFAULT VALUES";
    } else {
        std::string names;
        std::string marks;
        for (const auto& [column, value] : values.items()) {
            if (!args.empty()) {
                names += ", ";
                marks += ", ";
            }
            names += quoteIdentifier(column);
            marks += "?";
            args.push_back(&value);
        }
        sql += " (" + names + ") VALUES (" + marks + ")";
    }

    std::lock_guard lock(m_mutex);
    const CachedStatement stmt = statement(sql);
    bind(stmt.get(), args);
    stepAll(stmt.get(), nullptr);
    if (sqlite3_changes(handle()) == 0)
        return 0;
    return sqlite3_last_insert_rowid(handle());
}

std::vector<Json> NativeSqliteDatabase::query(const std::string& table, const QueryOptions& options)
{
    std::string sql = "SELECT ";
    if (options.columns.empty()) {
        sql += "*";
    } else {
        for (std::size_t i = 0; i < options.columns.size(); ++i)
            sql += (i ? ", " : "") + quoteIdentifier(options.columns[i]);
    }
    sql += " FROM " + quoteIdentifier(table);
    Json args = Json::array();
    if (options.where) {
        sql += " WHERE " + *options.where;
        for (const auto& arg : requireArray(options.whereArgs))
            args.push_back(arg);
    }
    if (options.orderBy)
        sql += " ORDER BY " + *options.orderBy;
    if (options.limit || options.offset) {
        // SQLite takes OFFSET only after a LIMIT; -1 means no limit.
        sql += " LIMIT ?";
        args.push_back(options.limit.value_or(-1));
        if (options.offset) {
            sql += " OFFSET ?";
            args.push_back(*options.offset);
        }
    }
    return rawQuery(sql, args);
}

int NativeSqliteDatabase::update(const std::string& table, const Json& values,
                                 const std::optional<std::string>& where, const Json& whereArgs)
{
    requireObject(values);
    if (values.empty())
        throw SqliteError("update without values");
    std::string sql = "UPDATE " + quoteIdentifier(table) + " SET ";
    std::vector<const Json*> args;
    for (const auto& [column, value] : values.items()) {
        if (!args.empty())
            sql += ", ";
        sql += quoteIdentifier(column) + " = ?";
        args.push_back(&value);
    }
    if (where) {
        sql += " WHERE " + *where;
        for (const auto& arg : requireArray(whereArgs))
            args.push_back(&arg);
    }
    std::lock_guard lock(m_mutex);
    const CachedStatement stmt = statement(sql);
    bind(stmt.get(), args);
    stepAll(stmt.get(), nullptr);
    return sqlite3_changes(handle());
}

int NativeSqliteDatabase::remove(const std::string& table, const std::optional<std::string>& where,
                                 const Json& whereArgs)
{
    std::string sql = "DELETE FROM " + quoteIdentifier(table);
    Json args = Json::array();
    if (where) {
        sql += " WHERE " + *where;
        args = requireArray(whereArgs);
    }
    std::lock_guard lock(m_mutex);
    const CachedStatement stmt = statement(sql);
    bind(stmt.get(), args);
    stepAll(stmt.get(), nullptr);
    return sqlite3_changes(handle());
}

int NativeSqliteDatabase::run(const std::string& sql, std::span<const SqliteValue> args)
{
    std::lock_guard lock(m_mutex);
    const CachedStatement stmt = statement(sql);
    bind(stmt.get(), args);
    stepAll(stmt.get(), nullptr);
    return sqlite3_changes(handle());
}

std::size_t NativeSqliteDatabase::queryText(const std::string& sql,
                                            std::span<const SqliteValue> args,
                                            const std::function<void(SqliteTextRow)>& row)
{
    std::lock_guard lock(m_mutex);
    const CachedStatement stmt = statement(sql);
    bind(stmt.get(), args);
    const auto columns = static_cast<std::size_t>(sqlite3_column_count(stmt.get()));
    std::vector<std::optional<std::string_view>> values(columns);
    std::size_t count = 0;
    for (;;) {
        const int rc = sqlite3_step(stmt.get());
        if (rc == SQLITE_DONE)
            return count;
        if (rc != SQLITE_ROW)
            fail();
        for (std::size_t c = 0; c < columns; ++c) {
            const int column = static_cast<int>(c);
            if (sqlite3_column_type(stmt.get(), column) == SQLITE_NULL) {
                values[c].reset();
                continue;
            }
            const auto* text =
                reinterpret_cast<const char*>(sqlite3_column_text(stmt.get(), column));
            if (!text)
                throw SqliteError("out of memory");
            values[c] = std::string_view(
                text, static_cast<std::size_t>(sqlite3_column_bytes(stmt.get(), column)));
        }
        ++count;
        if (!row)
            continue;
        row(SqliteTextRow(values));
        handle(); // closed by `row`: throws rather than step on
    }
}

void NativeSqliteDatabase::transaction(const std::function<void(SqliteDatabase&)>& body)
{
    std::lock_guard lock(m_mutex);
    const int depth = m_transactionDepth;
    const std::string savepoint = "quorra_sp_" + std::to_string(depth);
    // IMMEDIATE takes the write lock up front: a read lock upgraded later could
    // fail with "database is locked" no matter how long the busy timeout is.
    execute(depth == 0 ? "BEGIN IMMEDIATE" : "SAVEPOINT " + savepoint);
    ++m_transactionDepth;
    try {
        body(*this);
    } catch (...) {
        --m_transactionDepth;
        try {
            if (m_db && !sqlite3_get_autocommit(m_db.get())) {
                if (depth == 0)
                    execute("ROLLBACK");
                else
                    execute("ROLLBACK TO " + savepoint + "; RELEASE " + savepoint);
            }
        } catch (const SqliteError&) {
            // The original failure is the one worth reporting.
        }
        throw;
    }
    --m_transactionDepth;
    execute(depth == 0 ? "COMMIT" : "RELEASE " + savepoint);
}

int NativeSqliteDatabase::version()
{
    const auto rows = rawQuery("PRAGMA user_version");
    return rows.empty() ? 0 : rows.front().begin()->get<int>();
}

std::string NativeSqliteDatabase::path() const
{
    return m_path;
}

void NativeSqliteDatabase::close()
{
    std::lock_guard lock(m_mutex);
    // Finalized before the connection closes; one still running is when it ends.
    std::erase_if(m_statements, [](const auto& entry) { return !entry.second.inUse; });
    m_db.reset();
}

void NativeSqliteDatabase::migrate(int version, const SqlitePlugin::CreateStep& onCreate,
                                   const SqlitePlugin::UpgradeStep& onUpgrade)
{
    if (version <= 0)
        throw SqliteError("schema version must be positive");
    if (this->version() >= version)
        return;
    transaction([&](SqliteDatabase&) {
        // Re-read under the write lock: another process may have migrated the
        // file between the check above and here.
        const int old = this->version();
        if (old >= version)
            return;
        if (old == 0) {
            if (onCreate)
                onCreate(*this, version);
        } else if (onUpgrade) {
            onUpgrade(*this, old, version);
        }
        // PRAGMA takes no bound parameters; the version is an int from code.
        execute("PRAGMA user_version = " + std::to_string(version));
    });
}

std::shared_ptr<SqliteDatabase> NativeSqlitePlugin::openDatabase(const std::string& path,
                                                                 int version, CreateStep onCreate,
                                                                 UpgradeStep onUpgrade)
{
    auto db = std::make_shared<NativeSqliteDatabase>(path);
    db->migrate(version, onCreate, onUpgrade);
    return db;
}
