#pragma once

// The assistant's conversations, kept in "ai_chat.db" apart from the message
// database, in the logged-in account's own folder. Every screen makes its own
// AIDatabase; they all share one connection, opened on first use and closed when the
// account is. Nothing here catches:
// failures (opening, statements, rows that do not convert) reach the caller.

#include <QCoro/QCoroTask>
#include <QDateTime>
#include <QList>
#include <QString>
#include <memory>
#include <plugins/sqlite_plugin.h>

struct AIConversation {
    QString id;
    QString modelId;
    QString title;
    QDateTime createdAt;

    Json toMap() const;
    // Throws when a text column does not hold a text or the time is not an integer.
    static AIConversation fromMap(const Json& map);
};

struct AIMessage {
    QString id;
    QString conversationId;
    QString role; // "user" or "assistant"
    QString content;
    QDateTime timestamp;

    Json toMap() const;
    static AIMessage fromMap(const Json& map);
};

class AIDatabase {
public:
    // The shared connection, opened on first use.
    QCoro::Task<std::shared_ptr<SqliteDatabase>> database();
    // Closes the shared connection: the next use opens the file of the account open
    // then.
    static void closeShared();

    // The service's conversations, newest first.
    QCoro::Task<QList<AIConversation>> loadConversations(QString modelId);
    // The conversation's messages, oldest first.
    QCoro::Task<QList<AIMessage>> loadMessages(QString conversationId);
    // Both insert the row, replacing any row with the same id.
    QCoro::Task<> saveConversation(AIConversation conversation);
    QCoro::Task<> saveMessage(AIMessage message);
    // Deletes the conversation's messages, then the conversation.
    QCoro::Task<> deleteConversation(QString conversationId);

private:
    static std::shared_ptr<SqliteDatabase> _database;
};
