/*
 * Keeps the account's chat history, contacts and groups in a SQLite database opened through a
 * registered plugin. database() hands out either a connection the service was given or one
 * process-wide handle opened on first use, which creates the tables on a new file or upgrades an
 * older schema step by step. Messages are written as 13 bound values in the order of
 * messageColumns, which also builds the insert and select statements. Conversations are read a
 * page at a time through the conversation index, newest first and then reversed, while contacts
 * and groups go through generic row maps that are checked field by field.
 */
#include "services/database_service.h"

#include "core/json_fields.h"
#include "core/logging.h"
#include "core/paths.h"

#include <algorithm>
#include <array>
#include <limits>
#include <mutex>
#include <plugins/plugin_registry.h>

namespace {

// Guards sharedHandle; database() and closeSharedHandle() both take it.
std::mutex handleMutex;
// Opened by the first database() call of a service with no connection of its own; resetting it
// drops only this reference, so callers still holding the pointer keep that handle open.
std::shared_ptr<SqliteDatabase> sharedHandle;

// One index for every conversation in time order: a one-to-one conversation is keyed
// by its two users (smaller id first, so both directions share the key) and a group's
// by its id with no second user. Reading the newest page of either, or the page before
// a given message, walks this index backwards and stops after the page: no sort, and
// no visit of the other conversations of either user.
// Queries name the keys exactly as the index does, or SQLite does not use it.
const std::string conversationKey1 = "coalesce(group_id, min(from_user, to_user))";
// Worked keys: a message from "b" to "a" and one from "a" to "b" both get ("a", "b"); a message of
// group "g" gets ("g", NULL), so a group never shares a key pair with a one-to-one conversation.
const std::string conversationKey2 = "CASE WHEN group_id IS NULL THEN max(from_user, to_user) END";

// IF NOT EXISTS lets the same call serve a new file and the upgrade to version 3.
void createConversationIndex(SqliteDatabase& db)
{
    db.execute("CREATE INDEX IF NOT EXISTS idx_msg_conversation ON messages(" + conversationKey1 +
               ", " + conversationKey2 + ", timestamp)");
}

// Runs only as the creation callback on a new file, so plain CREATE is enough here.
void createTables(SqliteDatabase& db)
{
    db.execute(R"(CREATE TABLE messages (
  id TEXT PRIMARY KEY,
  from_user TEXT NOT NULL,
  to_user TEXT NOT NULL,
  group_id TEXT,
  content TEXT NOT NULL,
  msg_type TEXT NOT NULL DEFAULT 'text',
  timestamp INTEGER NOT NULL,
  status TEXT NOT NULL DEFAULT 'sent',
  file_name TEXT,
  file_size INTEGER,
  file_url TEXT,
  mime_type TEXT,
  audio_duration INTEGER
))");
    db.execute("CREATE INDEX idx_msg_from ON messages(from_user)");
    db.execute("CREATE INDEX idx_msg_to ON messages(to_user)");
    db.execute("CREATE INDEX idx_msg_group ON messages(group_id)");
    db.execute("CREATE INDEX idx_msg_ts ON messages(timestamp)");
    createConversationIndex(db);
    db.execute(R"(CREATE TABLE contacts (
  id TEXT PRIMARY KEY,
  username TEXT NOT NULL,
  avatar_url TEXT,
  public_key TEXT,
  is_online INTEGER DEFAULT 0,
  last_seen INTEGER,
  last_message TEXT,
  unread_count INTEGER DEFAULT 0
))");
    db.execute(R"(CREATE TABLE groups_table (
  id TEXT PRIMARY KEY,
  name TEXT NOT NULL,
  owner_id TEXT NOT NULL,
  members TEXT NOT NULL,
  avatar_url TEXT,
  last_message TEXT,
  unread_count INTEGER DEFAULT 0
))");
}

// Each step is guarded by the version that introduced it, so a file from version 1 runs both steps
// in order: groups table first, then the conversation index.
void upgradeTables(SqliteDatabase& db, int oldVersion)
{
    if (oldVersion < 2) {
        db.execute(R"(CREATE TABLE IF NOT EXISTS groups_table (
  id TEXT PRIMARY KEY,
  name TEXT NOT NULL,
  owner_id TEXT NOT NULL,
  members TEXT NOT NULL,
  avatar_url TEXT,
  last_message TEXT,
  unread_count INTEGER DEFAULT 0
))");
    }
    if (oldVersion < 3)
        createConversationIndex(db); // the rows stay as they are
}

// Contact and group rows: a value of the wrong type is an error.
using RowReader = FieldReader<RecordError>;

// A count column: null reads as 0, a value beyond 32 bits is an error.
int count(const RowReader& row, const char* key)
{
    // Example: a stored 3000000000 is out of int range and fails, while NULL or a missing column
    // gives 0.
    const auto value = row.optInt(key);
    if (value &&
        (*value < std::numeric_limits<int>::min() || *value > std::numeric_limits<int>::max()))
        row.fail(key, "32-bit integer");
    return value ? static_cast<int>(*value) : 0;
}

// An absent value is stored as SQL NULL, not as an empty string.
Json nullable(const std::optional<QString>& value)
{
    return value ? Json(value->toStdString()) : Json(nullptr);
}

// The values become the positional arguments, in order, for the statement's ? marks.
Json args(std::initializer_list<QString> values)
{
    Json list = Json::array();
    for (const QString& value : values)
        list.push_back(value.toStdString());
    return list;
}

// Built from the length rather than a terminator, so it reads exactly the bytes of the view.
QString text(std::string_view utf8)
{
    return QString::fromUtf8(utf8.data(), qsizetype(utf8.size()));
}

// The bytes as a bound text value: read in place while the statement runs.
std::string_view viewOf(const QByteArray& utf8)
{
    // The view does not own the bytes: the QByteArray must outlive the statement that binds it.
    return {utf8.constData(), std::size_t(utf8.size())};
}

QList<ChatMessage> toMessages(const std::vector<Json>& rows)
{
    QList<ChatMessage> messages;
    messages.reserve(static_cast<qsizetype>(rows.size()));
    for (const Json& row : rows)
        messages.append(ChatMessage::fromMap(row));
    return messages;
}

} // namespace

// A connection set on this service takes precedence over the shared handle.
std::shared_ptr<SqliteDatabase> DatabaseService::database()
{
    if (m_connection)
        return m_connection;
    // Holding the lock across the open makes overlapping first calls share it.
    std::lock_guard lock(handleMutex);
    // If _initDB throws, sharedHandle stays empty and the next call tries the open again.
    if (!sharedHandle)
        sharedHandle = _initDB();
    return sharedHandle;
}

void DatabaseService::closeSharedHandle()
{
    std::lock_guard lock(handleMutex);
    sharedHandle.reset();
}

void DatabaseService::resetSharedHandleForTests()
{
    closeSharedHandle();
}

std::shared_ptr<SqliteDatabase> DatabaseService::_initDB()
{
    auto* sqlite = plugin<SqlitePlugin>();
    if (!sqlite)
        throw SqliteError("no SQLite plugin registered");
    const QString path = accountDataFile(QStringLiteral("quorra.db"));
    qCDebug(lcDb).noquote() << QStringLiteral("[DB] Opening database at ") + path;
    makeFilePrivate(path); // decrypted history
    return sqlite->openDatabase(
        path.toStdString(), schemaVersion,
        [](SqliteDatabase& db, int) {
            createTables(db);
            qCDebug(lcDb).noquote() << QStringLiteral("[DB] Tables created");
        },
        [](SqliteDatabase& db, int oldVersion, int) { upgradeTables(db, oldVersion); });
}

// True for an empty path, ":memory:", a URI starting with "file::memory:", or any path carrying
// "mode=memory", e.g. "file:x?mode=memory&cache=shared".
bool DatabaseService::isInMemoryPath(const std::string& path)
{
    return path.empty() || path == ":memory:" || path.rfind("file::memory:", 0) == 0 ||
           path.find("mode=memory") != std::string::npos;
}

// Same schema steps as _initDB, but every call opens a new handle that is neither shared nor
// logged.
std::shared_ptr<SqliteDatabase> DatabaseService::openConnection(const std::string& path)
{
    auto* sqlite = plugin<SqlitePlugin>();
    if (!sqlite)
        throw SqliteError("no SQLite plugin registered");
    return sqlite->openDatabase(
        path, schemaVersion, [](SqliteDatabase& db, int) { createTables(db); },
        [](SqliteDatabase& db, int oldVersion, int) { upgradeTables(db, oldVersion); });
}

namespace {

// The columns of a message row, in the order of ChatMessage::toMap().
constexpr const char* messageColumns[] = {
    "id",     "from_user", "to_user",   "group_id", "content",   "msg_type",      "timestamp",
    "status", "file_name", "file_size", "file_url", "mime_type", "audio_duration"};

// A message row's values in column order, as plain values over UTF-8 texts held here:
// messages are written in bursts.
class MessageValues {
public:
    // Pushes exactly 13 values in column order; the timestamp is stored as milliseconds since the
    // epoch and absent optionals become NULL.
    explicit MessageValues(const ChatMessage& m)
    {
        text(m.id);
        text(m.from);
        text(m.to);
        text(m.groupId);
        text(m.content);
        text(messageTypeName(m.type));
        m_values[m_count++] = std::int64_t(m.timestamp.toMSecsSinceEpoch());
        text(messageStatusName(m.status));
        text(m.fileName);
        integer(m.fileSize);
        text(m.fileUrl);
        text(m.mimeType);
        integer(m.audioDuration);
    }
    MessageValues(const MessageValues&) = delete; // the values point into m_texts
    MessageValues& operator=(const MessageValues&) = delete;

    std::span<const SqliteValue> values() const { return {m_values.data(), m_count}; }

private:
    void text(const QString& value)
    {
        // The reference binds to the array slot, so the view points at the copy held in m_texts
        // and stays valid as long as this object does. Ten slots cover the ten text columns; a
        // NULL text takes no slot.
        const QByteArray& utf8 = m_texts[m_textCount++] = value.toUtf8();
        m_values[m_count++] = viewOf(utf8);
    }
    void text(const std::optional<QString>& value)
    {
        if (value)
            text(*value);
        else
            m_values[m_count++] = nullptr;
    }
    void integer(const std::optional<qint64>& value)
    {
        m_values[m_count++] = value ? SqliteValue(std::int64_t(*value)) : SqliteValue(nullptr);
    }

    std::array<QByteArray, 10> m_texts;
    std::array<SqliteValue, std::size(messageColumns)> m_values;
    std::size_t m_textCount = 0;
    std::size_t m_count = 0;
};

// "INSERT <verb> INTO messages (<columns>) VALUES (?, ...)<tail>"
std::string messageInsert(const char* verb, const std::string& tail)
{
    // Example: verb "OR REPLACE " and an empty tail give "INSERT OR REPLACE INTO messages (id,
    // from_user, ...) VALUES (?, ?, ...)" with 13 marks; the verb must be empty or end with a
    // space.
    std::string names, marks;
    for (const char* column : messageColumns) {
        names += names.empty() ? column : std::string(", ") + column;
        marks += marks.empty() ? "?" : ", ?";
    }
    return std::string("INSERT ") + verb + "INTO messages (" + names + ") VALUES (" + marks + ")" +
           tail;
}

} // namespace

void DatabaseService::insertMessage(const ChatMessage& message)
{
    // Built once; OR REPLACE overwrites any row with the same id whatever its sender, addressee or
    // group.
    static const std::string sql = messageInsert("OR REPLACE ", "");
    database()->run(sql, MessageValues(message).values());
}

void DatabaseService::insertReceivedMessage(const ChatMessage& message)
{
    // The conflict clause keeps a row that belongs to another sender, addressee or
    // group as it is.
    static const std::string sql = [] {
        // Every column but the key, e.g. "from_user = excluded.from_user, to_user =
        // excluded.to_user, ...".
        std::string updates;
        for (const char* column : messageColumns) {
            if (std::string(column) != "id")
                updates +=
                    (updates.empty() ? "" : ", ") + std::string(column) + " = excluded." + column;
        }
        // When the WHERE is false SQLite neither updates nor inserts and raises no error, so the
        // stored row stays as it is; IS makes two NULL group ids count as equal.
        return messageInsert("", " ON CONFLICT(id) DO UPDATE SET " + updates +
                                     " WHERE messages.from_user = excluded.from_user"
                                     " AND messages.to_user = excluded.to_user"
                                     " AND messages.group_id IS excluded.group_id");
    }();
    database()->run(sql, MessageValues(message).values());
}

std::optional<ChatMessage> DatabaseService::messageById(const QString& messageId)
{
    QueryOptions options;
    options.where = "id = ?";
    options.whereArgs = args({messageId});
    const auto rows = database()->query("messages", options);
    if (rows.empty())
        return std::nullopt;
    return ChatMessage::fromMap(rows.front());
}

std::optional<DatabaseService::MessageOwner> DatabaseService::messageOwner(const QString& messageId)
{
    // One look-up in the primary key's index, run for every message received.
    static const std::string sql = "SELECT from_user, to_user, group_id FROM messages WHERE id = ?";
    // Kept in a local so the bound view stays valid while queryText runs.
    const QByteArray id = messageId.toUtf8();
    const SqliteValue args[] = {viewOf(id)};
    std::optional<MessageOwner> owner;
    database()->queryText(sql, args, [&](SqliteTextRow row) {
        if (!row[0] || !row[1])
            throw RecordError("messages row: a null sender or addressee");
        // A NULL group_id becomes an absent group, the one-to-one case.
        owner = MessageOwner{text(*row[0]), text(*row[1]),
                             row[2] ? std::optional(text(*row[2])) : std::nullopt};
    });
    return owner;
}

void DatabaseService::updateMessageStatus(const QString& messageId)
{
    // Always sets the status to "read", through the generic update rather than a prepared
    // statement.
    database()->update("messages", Json{{"status", "read"}}, "id = ?", args({messageId}));
}

void DatabaseService::setMessageStatus(const QString& messageId, MessageStatus status)
{
    // One column of one row: cheaper than writing the row again, which would redo
    // every index of the table.
    static const std::string sql = "UPDATE messages SET status = ? WHERE id = ?";
    const QByteArray name = messageStatusName(status).toUtf8();
    const QByteArray id = messageId.toUtf8();
    const SqliteValue args[] = {viewOf(name), viewOf(id)};
    database()->run(sql, args);
}

QList<ChatMessage> DatabaseService::getMessages(const QString& peerId, const QString& myId)
{
    return getMessagesBefore(peerId, myId, std::nullopt);
}

QList<ChatMessage> DatabaseService::getGroupMessages(const QString& groupId)
{
    return getGroupMessagesBefore(groupId, std::nullopt);
}

QList<ChatMessage> DatabaseService::getMessagesBefore(const QString& peerId, const QString& myId,
                                                      const std::optional<PageCursor>& before,
                                                      int limit)
{
    // The bound min and max put the two ids in the index's order whichever side myId is, e.g. myId
    // "b" and peerId "a" give ("a", "b").
    return newestPage(conversationKey1 + " = min(?, ?) AND " + conversationKey2 + " = max(?, ?)",
                      args({myId, peerId, myId, peerId}), before, limit);
}

QList<ChatMessage> DatabaseService::getGroupMessagesBefore(const QString& groupId,
                                                           const std::optional<PageCursor>& before,
                                                           int limit)
{
    // IS NULL on the second key keeps one-to-one rows whose first key equals the group id out of
    // the page.
    return newestPage(conversationKey1 + " = ? AND " + conversationKey2 + " IS NULL",
                      args({groupId}), before, limit);
}

QList<ChatMessage> DatabaseService::newestPage(const std::string& conversation, Json whereArgs,
                                               const std::optional<PageCursor>& before, int limit)
{
    static const std::string columns = [] {
        std::string names;
        for (const char* column : messageColumns)
            names += names.empty() ? column : std::string(", ") + column;
        return names;
    }();
    std::string sql = "SELECT " + columns + " FROM messages WHERE " + conversation;
    if (before) {
        // Among messages of one time stamp the order they were stored in counts, as it
        // does for the whole conversation. The first bound keeps the index walk short.
        sql += " AND timestamp <= ? AND (timestamp < ? OR rowid < "
               "(SELECT rowid FROM messages WHERE id = ?))";
        whereArgs.push_back(before->timestampMs);
        whereArgs.push_back(before->timestampMs);
        whereArgs.push_back(before->id.toStdString());
    }
    // Newest first to take the page, then turned round to show oldest first.
    sql += " ORDER BY timestamp DESC, rowid DESC LIMIT ?";
    // A negative limit becomes 0, which returns an empty page.
    whereArgs.push_back(qMax(0, limit));
    QList<ChatMessage> page = toMessages(database()->rawQuery(sql, whereArgs));
    std::reverse(page.begin(), page.end());
    return page;
}

void DatabaseService::deleteMessage(const QString& messageId)
{
    database()->remove("messages", "id = ?", args({messageId}));
}

void DatabaseService::deleteConversation(const QString& id, bool isGroup)
{
    if (isGroup)
        database()->remove("messages", "group_id = ?", args({id}));
    else
        database()->remove("messages", "from_user = ? OR to_user = ?", args({id, id}));
}

void DatabaseService::saveContact(const ChatUser& user)
{
    // is_online is stored as 1 or 0 and last_seen as milliseconds since the epoch, or NULL when
    // absent.
    const Json row{
        {"id", user.id.toStdString()},
        {"username", user.username.toStdString()},
        {"avatar_url", nullable(user.avatarUrl)},
        {"public_key", nullable(user.publicKey)},
        {"is_online", user.isOnline ? 1 : 0},
        {"last_seen", user.lastSeen ? Json(user.lastSeen->toMSecsSinceEpoch()) : Json(nullptr)},
        {"last_message", nullable(user.lastMessage)},
        {"unread_count", user.unreadCount},
    };
    // Replace rewrites the whole row filed under the id.
    database()->insert("contacts", row, ConflictAlgorithm::Replace);
}

QList<ChatUser> DatabaseService::loadContacts()
{
    QueryOptions options;
    options.orderBy = "username ASC";
    const auto rows = database()->query("contacts", options);
    QList<ChatUser> users;
    users.reserve(static_cast<qsizetype>(rows.size()));
    for (const Json& json : rows) {
        const RowReader row(json, "contacts row");
        const Json* online = row.find("is_online");
        const auto lastSeen = row.optInt("last_seen");
        // isOnline holds only for a stored integer 1; NULL, a missing column or any other value
        // reads as offline.
        users.append(ChatUser{
            .id = row.string("id"),
            .username = row.string("username"),
            .avatarUrl = row.optString("avatar_url"),
            .publicKey = row.optString("public_key"),
            .isOnline = online && online->is_number_integer() && online->get<qint64>() == 1,
            .lastSeen =
                lastSeen ? std::optional(QDateTime::fromMSecsSinceEpoch(*lastSeen)) : std::nullopt,
            .lastMessage = row.optString("last_message"),
            .unreadCount = count(row, "unread_count"),
        });
    }
    return users;
}

void DatabaseService::deleteContact(const QString& id)
{
    database()->remove("contacts", "id = ?", args({id}));
}

void DatabaseService::saveGroup(const ChatGroup& group)
{
    const Json row{
        {"id", group.id.toStdString()},
        {"name", group.name.toStdString()},
        {"owner_id", group.ownerId.toStdString()},
        {"members", group.members.join(QLatin1Char(',')).toStdString()},
        {"avatar_url", nullable(group.avatarUrl)},
        {"last_message", nullable(group.lastMessage)},
        {"unread_count", group.unreadCount},
    };
    database()->insert("groups_table", row, ConflictAlgorithm::Replace);
}

QList<ChatGroup> DatabaseService::loadGroups()
{
    // No ORDER BY, so groups come back in whatever order SQLite returns them, unlike contacts.
    const auto rows = database()->query("groups_table");
    QList<ChatGroup> groups;
    groups.reserve(static_cast<qsizetype>(rows.size()));
    for (const Json& json : rows) {
        const RowReader row(json, "groups_table row");
        groups.append(ChatGroup{
            .id = row.string("id"),
            .name = row.string("name"),
            .ownerId = row.string("owner_id"),
            .members = row.string("members").split(QLatin1Char(','), Qt::SkipEmptyParts),
            .avatarUrl = row.optString("avatar_url"),
            .lastMessage = row.optString("last_message"),
            .unreadCount = count(row, "unread_count"),
        });
    }
    return groups;
}

void DatabaseService::deleteGroup(const QString& id)
{
    database()->remove("groups_table", "id = ?", args({id}));
}
