/*
 * Stores the assistant's conversations and their messages in two SQLite tables reached through one
 * static connection that every AIDatabase instance shares. database() opens that connection lazily
 * through the registered SQLite plugin and creates both tables in the schema callback, and
 * closeShared() drops it so the next call reopens. Each load, save and delete first awaits
 * database(), then runs one parameterised query, insert or remove on it. Rows are converted with
 * toMap()/fromMap(), which store times as milliseconds since the epoch.
 */
#include "ai_database.h"

#include "core/json_fields.h"
#include "core/paths.h"
#include "models/record_json.h"

#include <plugins/plugin_registry.h>

namespace {

// Passed to openDatabase together with the callback that creates both tables.
constexpr int kSchemaVersion = 1;

std::string text(const QString& value)
{
    return value.toStdString();
}

// Rows of the AI tables: every column is required and of its type.
using RowReader = FieldReader<RecordError>;

// The column holds milliseconds since the epoch, so a stored 1500 reads back as 1.5 seconds after
// 1970-01-01 UTC.
QDateTime timeColumn(const RowReader& row, const char* column)
{
    return QDateTime::fromMSecsSinceEpoch(row.integer(column));
}

} // namespace

// Static, so every AIDatabase object sees the same connection; it stays empty until the first
// database() call.
std::shared_ptr<SqliteDatabase> AIDatabase::_database;

Json AIConversation::toMap() const
{
    return Json{{"id", text(id)},
                {"model_id", text(modelId)},
                {"title", text(title)},
                {"created_at", createdAt.toMSecsSinceEpoch()}};
}

AIConversation AIConversation::fromMap(const Json& map)
{
    const RowReader row(map, "conversations row");
    return AIConversation{row.string("id"), row.string("model_id"), row.string("title"),
                          timeColumn(row, "created_at")};
}

Json AIMessage::toMap() const
{
    return Json{{"id", text(id)},
                {"conversation_id", text(conversationId)},
                {"role", text(role)},
                {"content", text(content)},
                {"timestamp", timestamp.toMSecsSinceEpoch()}};
}

AIMessage AIMessage::fromMap(const Json& map)
{
    const RowReader row(map, "ai_messages row");
    return AIMessage{row.string("id"), row.string("conversation_id"), row.string("role"),
                     row.string("content"), timeColumn(row, "timestamp")};
}

QCoro::Task<std::shared_ptr<SqliteDatabase>> AIDatabase::database()
{
    // Return copies: QCoro's co_return moves from a non-const lvalue, which would
    // empty the shared field.
    if (_database)
        co_return std::shared_ptr<SqliteDatabase>(_database);
    auto* sqlite = plugin<SqlitePlugin>();
    // Without the plugin no connection can be made, so the error reaches whichever load or save
    // was awaiting.
    if (!sqlite)
        throw std::runtime_error("no SQLite plugin registered");
    const QString file = accountDataFile(QStringLiteral("ai_chat.db"));
    makeFilePrivate(file);
    const std::string path = file.toStdString();
    // The callback ignores its int argument and creates both tables with no further steps.
    _database = sqlite->openDatabase(path, kSchemaVersion, [](SqliteDatabase& db, int) {
        db.execute("CREATE TABLE conversations (id TEXT PRIMARY KEY, model_id TEXT, title TEXT, "
                   "created_at INTEGER)");
        db.execute("CREATE TABLE ai_messages (id TEXT PRIMARY KEY, conversation_id TEXT, role "
                   "TEXT, content TEXT, timestamp INTEGER)");
    });
    co_return std::shared_ptr<SqliteDatabase>(_database);
}

void AIDatabase::closeShared()
{
    // Callers that still hold a pointer from database() keep that connection open until they
    // release it; only later calls open a new one.
    _database.reset();
}

QCoro::Task<QList<AIConversation>> AIDatabase::loadConversations(QString modelId)
{
    const auto db = co_await database();
    QueryOptions options;
    // The id is bound to "?" rather than written into the SQL text.
    options.where = "model_id = ?";
    options.whereArgs = Json::array({text(modelId)});
    options.orderBy = "created_at DESC";
    QList<AIConversation> conversations;
    for (const Json& row : db->query("conversations", options))
        conversations.append(AIConversation::fromMap(row));
    co_return conversations;
}

QCoro::Task<QList<AIMessage>> AIDatabase::loadMessages(QString conversationId)
{
    const auto db = co_await database();
    QueryOptions options;
    options.where = "conversation_id = ?";
    options.whereArgs = Json::array({text(conversationId)});
    options.orderBy = "timestamp ASC";
    QList<AIMessage> messages;
    for (const Json& row : db->query("ai_messages", options))
        messages.append(AIMessage::fromMap(row));
    co_return messages;
}

QCoro::Task<> AIDatabase::saveConversation(AIConversation conversation)
{
    const auto db = co_await database();
    // Replace makes saving twice with the same id overwrite the earlier row instead of failing.
    db->insert("conversations", conversation.toMap(), ConflictAlgorithm::Replace);
}

QCoro::Task<> AIDatabase::saveMessage(AIMessage message)
{
    const auto db = co_await database();
    db->insert("ai_messages", message.toMap(), ConflictAlgorithm::Replace);
}

QCoro::Task<> AIDatabase::deleteConversation(QString conversationId)
{
    const auto db = co_await database();
    const Json args = Json::array({text(conversationId)});
    // The message rows go first, so no message is left pointing at a removed conversation if the
    // second remove throws.
    db->remove("ai_messages", "conversation_id = ?", args);
    db->remove("conversations", "id = ?", args);
}
