#pragma once

// The local message store: messages, contacts and groups in "quorra.db" in the logged-in
// account's own folder (see accountDataFile), so the lists and conversations survive a
// restart and the next account on the device sees none of them.
//
// A default-made service holds no state: every such instance shares one
// process-wide handle, opened by the first operation (the open is serialised, so
// overlapping first calls share one open) and closed when the account is. Creating a
// DatabaseService opens nothing. A service made with a connection of its own (see
// openConnection) uses that one instead, e.g. for writes on another thread.
//
// The operations are plain synchronous functions: SQLite answers from a local file
// in well under a millisecond, so there is nothing to await; a coroutine caller
// simply calls them. Nothing is caught here: SqliteError (open, constraint, I/O)
// and RecordError (a stored row of the wrong types) reach the caller, which logs.

#include "models/chat_group.h"
#include "models/chat_message.h"
#include "models/chat_user.h"

#include <QList>
#include <QString>
#include <memory>
#include <optional>
#include <plugins/sqlite_plugin.h>

class DatabaseService {
public:
    static constexpr int schemaVersion = 3;

    DatabaseService() = default;
    explicit DatabaseService(std::shared_ptr<SqliteDatabase> connection)
        : m_connection(std::move(connection))
    {
    }
    // Another connection to the database file at `path`, already brought to the
    // current schema by the shared handle.
    static std::shared_ptr<SqliteDatabase> openConnection(const std::string& path);
    // Whether `path` names a database in memory (or none): another connection to it
    // would be another database.
    static bool isInMemoryPath(const std::string& path);

    // The shared handle, opened on first use (or the service's own connection).
    std::shared_ptr<SqliteDatabase> database();

    // Inserts the message's row, replacing a row with the same id.
    void insertMessage(const ChatMessage& message);
    // Inserts a received message's row. An existing row with the same id is replaced
    // only when it has the same sender, addressee and group: a peer cannot overwrite a
    // message of another conversation by reusing its id.
    void insertReceivedMessage(const ChatMessage& message);
    // The stored message with that id, if any.
    std::optional<ChatMessage> messageById(const QString& messageId);
    // Whose the stored message with that id is: its sender, addressee and group.
    struct MessageOwner {
        QString from;
        QString to;
        std::optional<QString> groupId;
    };
    std::optional<MessageOwner> messageOwner(const QString& messageId);
    // Marks one message as read.
    void updateMessageStatus(const QString& messageId);
    // Sets a stored message's status, the rest of its row as it is.
    void setMessageStatus(const QString& messageId, MessageStatus status);
    // Where a page of older messages ends: the messages before this stored one, by time
    // stamp and, among equal time stamps, by the order they were stored in. So a page
    // boundary between equal time stamps leaves no gap and repeats nothing.
    struct PageCursor {
        qint64 timestampMs = 0;
        QString id;
    };
    static constexpr int pageSize = 50;

    // The 50 newest one-to-one messages between the two users, oldest first.
    QList<ChatMessage> getMessages(const QString& peerId, const QString& myId);
    // The 50 newest messages of the group, oldest first.
    QList<ChatMessage> getGroupMessages(const QString& groupId);
    // The `limit` newest one-to-one messages before `before` (all when absent), oldest
    // first: the next page when a conversation is scrolled back.
    QList<ChatMessage> getMessagesBefore(const QString& peerId, const QString& myId,
                                         const std::optional<PageCursor>& before,
                                         int limit = pageSize);
    QList<ChatMessage> getGroupMessagesBefore(const QString& groupId,
                                              const std::optional<PageCursor>& before,
                                              int limit = pageSize);
    void deleteMessage(const QString& messageId);
    // A group's messages, or every message a user sent or received (their group
    // messages included).
    void deleteConversation(const QString& id, bool isGroup = false);

    void saveContact(const ChatUser& user);
    // Ordered by user name.
    QList<ChatUser> loadContacts();
    void deleteContact(const QString& id);

    void saveGroup(const ChatGroup& group);
    // In the database's own order.
    QList<ChatGroup> loadGroups();
    void deleteGroup(const QString& id);

    // Closes the shared handle (as far as no caller still holds it): the next operation
    // opens the file of the account open then. Called when an account is opened or
    // closed.
    static void closeSharedHandle();

    // Tests only: forgets the shared handle so the next operation opens the file
    // again (under a possibly different QUORRA_DATA_DIR).
    static void resetSharedHandleForTests();

private:
    static std::shared_ptr<SqliteDatabase> _initDB();
    std::shared_ptr<SqliteDatabase> m_connection;
    // The newest `limit` messages matching `conversation` (before `before`), oldest first.
    QList<ChatMessage> newestPage(const std::string& conversation, Json whereArgs,
                                  const std::optional<PageCursor>& before, int limit);
};
