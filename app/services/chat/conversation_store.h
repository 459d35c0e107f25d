#pragma once

// The session's conversation state: contacts, groups, the messages held per
// conversation, unread counts and previews, typing flags, the conversation on screen
// and the groups left during this run; and the writes of all of it to the local
// database. The contacts, the groups and each conversation asked for are also list
// models the store changes row by row as it changes the records (the pages bind to
// them); signals name the other changes, one contact or conversation at a time.
//
// Messages (received and sent) and the contact rows they touch are written in
// batches: they are queued, and at the end of the event-loop turn the queue goes, as
// one transaction, to a writer thread with its own connection, so a burst of frames
// costs one commit and the commit does not hold up the next frames. Each batch is
// numbered; written() follows once it is on disk. Whoever reads the database through
// db() sees everything queued before, unless writes are failing: a batch that cannot be
// written stays in memory and is tried again (writeFailingChanged tells).

#include "core/ordered_map.h"
#include "models/chat_group.h"
#include "models/chat_message.h"
#include "models/chat_user.h"
#include "services/chat/chat_timings.h"
#include "services/database_service.h"

#include <QHash>
#include <QList>
#include <QObject>
#include <QSet>
#include <QString>
#include <functional>
#include <memory>
#include <optional>
#include <string>

class ChatListModel;
class DatabaseService;
class DatabaseWriter;
class MessageListModel;

// A conversation's messages in the order they were added (oldest first), after the
// older pages a view has read by scrolling back. The list is shared: whoever holds it
// sees later additions and removals.
using MessageList = QList<ChatMessage>;
using MessageListPtr = std::shared_ptr<const MessageList>;

class ConversationStore : public QObject {
    Q_OBJECT

public:
    explicit ConversationStore(ChatTimings timings = {}, QObject* parent = nullptr);
    ~ConversationStore() override; // writes what is still queued

    // --- reads ---
    const OrderedMap<QString, ChatUser>& contacts() const { return m_contacts; }
    const OrderedMap<QString, ChatGroup>& groups() const { return m_groups; }
    // The conversations held in memory: those read so far, and those that messages
    // started during this run.
    const OrderedMap<QString, MessageListPtr>& conversations() const { return m_conversations; }
    const OrderedMap<QString, bool>& typingFlags() const { return m_typingFlags; }
    const std::optional<QString>& activeChatId() const { return m_activeChatId; }
    const QSet<QString>& leftGroupIds() const { return m_leftGroupIds; }
    // The contacts and the groups as list models, changed row by row with the records.
    ChatListModel* contactsModel() const { return m_contactsModel; }
    ChatListModel* groupsModel() const { return m_groupsModel; }
    // Null when there is none.
    const ChatUser* contact(const QString& id) const { return m_contacts.find(id); }
    const ChatGroup* group(const QString& id) const { return m_groups.find(id); }
    // The conversation's messages; null when it holds none. A conversation with a
    // contact or a known group is read from the database when it is first asked for (its
    // newest page), so a start reads no messages until a conversation is wanted.
    MessageListPtr messages(const QString& conversationId);
    // The conversation's messages as a list model, changed row by row with the list (read
    // as messages() reads it). Made when first asked for; the store keeps it.
    MessageListModel* messageModel(const QString& conversationId, bool isGroup);
    // Who the user of the session is: a one-to-one conversation is read by its two users.
    void setCurrentUser(std::function<QString()> currentUserId)
    {
        m_currentUserId = std::move(currentUserId);
    }

    // --- contacts and groups ---
    // Puts the record under its id (a new id goes last, a known one keeps its place).
    void putContact(const ChatUser& user);
    void removeContact(const QString& id);
    void putGroup(const ChatGroup& group);
    void removeGroup(const QString& id);
    void markGroupLeft(const QString& id);

    // --- messages ---
    // Appends to the conversation, creating it; false (nothing changed) when the
    // conversation already holds a message with that id.
    bool appendMessage(const QString& conversationId, const ChatMessage& message);
    // `at`: where the message is likely to be in the list (its index when appended).
    void setMessageStatus(const QString& conversationId, const QString& messageId,
                          MessageStatus status, qsizetype at = -1);
    // Puts `message` in place of the held message with its id (its fields changed).
    void replaceMessage(const QString& conversationId, const ChatMessage& message);
    void removeMessage(const QString& conversationId, const QString& messageId);
    void removeConversation(const QString& conversationId);

    // What a received message did to its conversation.
    enum class Received { duplicate, added, addedOnScreen };
    // A received one-to-one message: appended, the contact's preview set and, unless
    // the conversation is on screen, its unread count raised; the contact's row is
    // queued for writing.
    Received addReceivedMessage(const QString& peerId, const ChatMessage& message);
    // A received group message: appended, the group's preview and unread count as above
    // (the group's row is not written).
    Received addReceivedGroupMessage(const QString& groupId, const ChatMessage& message);
    // Every message `me` sent in the conversation with peerId becomes read, in memory
    // at once and on disk with the turn's other rows (queued as queueStatus does).
    // False when no conversation with peerId is held.
    bool markReadBy(const QString& peerId, const std::optional<QString>& me);

    // --- presence, typing, the conversation on screen ---
    // The contacts online now (other contacts go offline), with the names and avatars
    // the server gave; a changed avatar is saved.
    struct Presence {
        QString id;
        QString username;  // empty: keep
        QString avatarUrl; // empty: keep
        bool online = false;
    };
    void applyOnlineUsers(const QList<Presence>& online);
    // False when the user is not a contact.
    bool applyPresence(const Presence& presence);
    // Sets the flag of a conversation and clears it 3 s later; a later call does not
    // postpone an earlier clearing.
    void typingSeen(const QString& conversationId);
    // The conversation on screen; its unread count goes back to 0 (in memory only).
    void setActiveChat(const std::optional<QString>& id, bool isGroup);

    // --- whole state ---
    // The steps of a load from the database: contacts (all offline), groups, and the
    // conversations forgotten, to be read again when asked for.
    void replaceContacts(QList<ChatUser> contacts);
    void replaceGroups(QList<ChatGroup> groups);
    void clearConversations();
    // Holds these messages as the conversation (instead of reading it).
    void putConversation(const QString& conversationId, MessageList messages);
    // Forgets contacts, groups and conversations (the database keeps its rows).
    void clearSession();

    // The page of stored messages before `before` in a conversation (oldest first), read
    // off the UI thread after everything queued so far is written; `done` gets it on
    // this thread, or nothing when the read failed. Not called when `context` is gone.
    using PageDone = std::function<void(std::optional<MessageList>)>;
    void readOlder(const QString& conversationId, bool isGroup,
                   const DatabaseService::PageCursor& before, QObject* context, PageDone done);

    // --- the database ---
    // The database, with everything queued written first.
    DatabaseService& db();
    // Queues a received message's row (see above). A failed write is reported as
    // "[DB] Insert error: ".
    void queueReceived(const ChatMessage& message);
    // Queues a sent message's row; a failed write is reported as
    // "[DB] Insert message failed: ".
    void queueSent(const ChatMessage& message);
    // Queues the new status of an own message whose row was queued before; written
    // alone, unless the row itself has not been handed over yet.
    void queueStatus(const QString& messageId, MessageStatus status);
    // Whether a message with this id, stored or queued, belongs to another sender,
    // addressee or group.
    bool takenByAnother(const ChatMessage& message);
    // Hands what is queued now to the writer; answers the number of the last batch
    // handed over (the one just made, if anything was queued).
    quint64 handOff();
    // Whether the batch with that number is on disk.
    bool isWritten(quint64 batch) const { return m_written >= batch; }
    // The number of the batch that what is queued now goes into.
    quint64 nextBatch() const;
    // Whether writes are failing now (they are retried; the rows stay in memory).
    bool writeFailing() const { return m_writeFailing; }
    // Writes what is queued now and waits until everything handed over is on disk.
    void flush();
    // Writes nobody waits for: a failure is ignored.
    void saveContact(const ChatUser& user);
    void saveGroup(const ChatGroup& group);

signals:
    void contactChanged(const QString& id); // added, changed or removed
    void contactsReset();
    void groupChanged(const QString& id); // added, changed or removed
    void groupsReset();
    // Messages first..last (indexes in the conversation's list) were appended. (A
    // conversation's model tells every change of its rows.)
    void messagesInserted(const QString& conversationId, qsizetype first, qsizetype last);
    void messageChanged(const QString& conversationId, const QString& messageId);
    void typingChanged(const QString& conversationId);
    // Batches up to that number are on disk.
    void written(quint64 batch);
    // Writes began to fail, or work again.
    void writeFailingChanged(bool failing);

private:
    friend class MessageListModel;
    MessageList& listFor(const QString& conversationId); // created when missing
    MessageListModel* modelOf(const QString& conversationId) const
    {
        return m_models.value(conversationId);
    }
    // The model of the conversation follows its list, which was made, replaced or let go.
    void listReplaced(const QString& conversationId);
    // Puts a page read by scrolling back above the conversation's messages (those it
    // holds already stay where they are).
    void putOlder(const QString& conversationId, MessageList page);
    // Lets the pages read by scrolling back go.
    void dropOlder(const QString& conversationId);
    // Reads the conversation's newest page, once, unless it is held already.
    void ensureRead(const QString& conversationId);
    void queue(const ChatMessage& message, bool received);
    void scheduleFlush();
    // The writer for the file at `path` (the shared handle's); null when writes stay
    // on this thread (a database in memory, or one that cannot be opened again).
    DatabaseWriter* writer(const std::string& path);
    void dropWriter();
    // Waits until the writer has written everything handed over.
    void settle();
    // Takes in what the writer has done: its diagnostics, and the batches written.
    void collect();
    void onWritten();
    void onWriteFailed();
    void setWriteFailing(bool failing);

    ChatTimings m_timings;
    std::unique_ptr<DatabaseService> m_db;
    ChatListModel* m_contactsModel = nullptr;
    ChatListModel* m_groupsModel = nullptr;
    OrderedMap<QString, ChatUser> m_contacts;
    OrderedMap<QString, ChatGroup> m_groups;
    OrderedMap<QString, MessageListPtr> m_conversations;
    QHash<QString, QSet<QString>> m_messageIds; // ids held per conversation
    QHash<QString, MessageListModel*> m_models; // the conversations' models, once asked for
    QSet<QString> m_read; // conversations read from the database, or that need no read
    std::function<QString()> m_currentUserId;
    OrderedMap<QString, bool> m_typingFlags;
    std::optional<QString> m_activeChatId;
    QSet<QString> m_leftGroupIds;

    // Written at the end of the turn: messages in order, and the contacts whose rows
    // they changed (written as they are then).
    struct QueuedMessage {
        ChatMessage message;
        bool received = true;
        bool statusOnly = false; // only message.id and message.status are meant
    };
    QList<QueuedMessage> m_queuedMessages;
    // Puts a batch that could not be handed over back in front of the queue.
    void requeue(QList<QueuedMessage> messages, const QList<ChatUser>& contacts);
    QHash<QString, qsizetype> m_queuedIds;
    QList<QString> m_queuedContacts;
    bool m_flushScheduled = false;

    // Handed over and maybe not yet on disk: whose each message is, by id, and the
    // ids of each batch.
    struct Writing {
        quint64 batch = 0;
        DatabaseService::MessageOwner owner;
    };
    QHash<QString, Writing> m_writing;
    QList<std::pair<quint64, QList<QString>>> m_writingBatches;
    std::unique_ptr<DatabaseWriter> m_writer;
    quint64 m_writerBase = 0; // the batch number before the writer's first job
    quint64 m_handedOff = 0;
    quint64 m_written = 0;
    bool m_writeFailing = false;
};
