#include "services/chat/conversation_store.h"

#include "core/logging.h"
#include "core/preview_text.h"
#include "core/safe_files.h"
#include "services/chat/chat_list_model.h"
#include "services/chat/database_writer.h"
#include "services/chat/message_list_model.h"
#include "services/database_service.h"

#include <QMetaObject>
#include <QPointer>
#include <QTimer>
#include <utility>

namespace {

constexpr int typingResetMs = 3000;
constexpr int retryOpenMs = 2000;
constexpr int walCheckpointPages = 128;

// Runs a write that nobody waits for: like any write started without waiting, its
// failure is observed by nobody and must not disturb the caller.
template <class F> void detachedWrite(F&& write) noexcept
{
    try {
        write();
    } catch (const std::exception&) {
    }
}

template <class Owner> bool sameOwner(const Owner& a, const ChatMessage& b)
{
    return a.from == b.from && a.to == b.to && a.groupId == b.groupId;
}

// The preview line of a received one-to-one message in the contact list, cut to what
// a row shows; a file's name as it is drawn.
QString previewOf(const ChatMessage& message)
{
    switch (message.type) {
    case MessageType::file:
        return previewText::cut(QStringLiteral("[文件] ") +
                                withoutFormatCharacters(message.fileName.value_or(QString())));
    case MessageType::voice:
        return QStringLiteral("[语音消息]");
    default:
        return previewText::cut(message.content);
    }
}

// Writes a batch in one transaction, all of it or nothing; answers whether it did and
// the failure to report. Runs on the writer's thread, or on the caller's when there is
// no writer.
template <class Messages>
DatabaseWriter::Result writeBatch(DatabaseService& db, const Messages& messages,
                                  const QList<ChatUser>& contacts) noexcept
{
    bool received = true;
    try {
        db.database()->transaction([&](SqliteDatabase&) {
            for (const auto& queued : messages) {
                received = queued.received;
                if (queued.statusOnly)
                    db.setMessageStatus(queued.message.id, queued.message.status);
                else if (queued.received)
                    db.insertReceivedMessage(queued.message);
                else
                    db.insertMessage(queued.message);
            }
            for (const ChatUser& contact : contacts)
                detachedWrite([&] { db.saveContact(contact); });
        });
        return {};
    } catch (const std::exception& e) {
        // A commit that failed may leave its transaction open; the next try begins anew.
        detachedWrite([&] { db.database()->execute("ROLLBACK"); });
        return {false, {(received ? QStringLiteral("[DB] Insert error: ")
                                  : QStringLiteral("[DB] Insert message failed: ")) +
                        QString::fromUtf8(e.what())}};
    }
}

void report(const QStringList& diagnostics)
{
    for (const QString& line : diagnostics)
        qCDebug(lcDb).noquote() << line;
}

} // namespace

ConversationStore::ConversationStore(ChatTimings timings, QObject* parent)
    : QObject(parent), m_timings(std::move(timings)), m_db(std::make_unique<DatabaseService>())
{
    // The models follow the records as each change is announced.
    m_contactsModel = new ChatListModel(*this, ChatListModel::Kind::contacts, this);
    m_groupsModel = new ChatListModel(*this, ChatListModel::Kind::groups, this);
    connect(this, &ConversationStore::contactChanged, m_contactsModel,
            &ChatListModel::recordChanged);
    connect(this, &ConversationStore::contactsReset, m_contactsModel, &ChatListModel::reload);
    connect(this, &ConversationStore::groupChanged, m_groupsModel, &ChatListModel::recordChanged);
    connect(this, &ConversationStore::groupsReset, m_groupsModel, &ChatListModel::reload);
}

ConversationStore::~ConversationStore()
{
    flush();
    m_writer.reset();
}

MessageListPtr ConversationStore::messages(const QString& conversationId)
{
    ensureRead(conversationId);
    const MessageListPtr* list = m_conversations.find(conversationId);
    return list ? *list : nullptr;
}

MessageListModel* ConversationStore::messageModel(const QString& conversationId, bool isGroup)
{
    if (MessageListModel* model = modelOf(conversationId))
        return model;
    auto* model = new MessageListModel(*this, conversationId, isGroup, this);
    m_models.insert(conversationId, model);
    model->setList(messages(conversationId));
    return model;
}

void ConversationStore::listReplaced(const QString& conversationId)
{
    if (MessageListModel* model = modelOf(conversationId)) {
        const MessageListPtr* list = m_conversations.find(conversationId);
        model->setList(list ? *list : nullptr);
    }
}

void ConversationStore::ensureRead(const QString& conversationId)
{
    if (m_read.contains(conversationId))
        return;
    m_read.insert(conversationId);
    if (m_conversations.contains(conversationId))
        return;
    // Only the conversations of contacts and known groups have a history to show.
    const bool isGroup = m_groups.contains(conversationId);
    if (!isGroup && !m_contacts.contains(conversationId))
        return;
    // Nothing of this conversation is queued or being written: every message added to
    // it comes after this read.
    MessageList history;
    try {
        history = isGroup ? m_db->getGroupMessages(conversationId)
                          : m_db->getMessages(conversationId,
                                              m_currentUserId ? m_currentUserId() : QString());
    } catch (const std::exception& e) {
        qCDebug(lcDb).noquote() << (QStringLiteral("[DB] Load error: ") +
                                    QString::fromUtf8(e.what()));
        return;
    }
    if (history.isEmpty())
        return;
    QSet<QString>& ids = m_messageIds[conversationId];
    for (const ChatMessage& message : std::as_const(history))
        ids.insert(message.id);
    // Read, not added: nothing is announced (but to a model that showed nothing).
    m_conversations.insert(conversationId, std::make_shared<MessageList>(std::move(history)));
    listReplaced(conversationId);
}

MessageList& ConversationStore::listFor(const QString& conversationId)
{
    MessageListPtr* list = m_conversations.find(conversationId);
    if (!list) {
        list = &m_conversations.insert(conversationId, std::make_shared<MessageList>());
        listReplaced(conversationId);
    }
    // The lists are created here, never const: readers get them read-only.
    return const_cast<MessageList&>(**list);
}

// --- contacts and groups ---

void ConversationStore::putContact(const ChatUser& user)
{
    m_contacts.insert(user.id, user);
    emit contactChanged(user.id);
}

void ConversationStore::removeContact(const QString& id)
{
    if (m_contacts.remove(id))
        emit contactChanged(id);
}

void ConversationStore::putGroup(const ChatGroup& group)
{
    m_groups.insert(group.id, group);
    emit groupChanged(group.id);
}

void ConversationStore::removeGroup(const QString& id)
{
    if (m_groups.remove(id))
        emit groupChanged(id);
}

void ConversationStore::markGroupLeft(const QString& id)
{
    m_leftGroupIds.insert(id);
}

// --- messages ---

bool ConversationStore::appendMessage(const QString& conversationId, const ChatMessage& message)
{
    ensureRead(conversationId); // the history comes before the new message
    // One look-up: a known id leaves the set as it was.
    QSet<QString>& ids = m_messageIds[conversationId];
    const qsizetype held = ids.size();
    ids.insert(message.id);
    if (ids.size() == held)
        return false;
    MessageList& list = listFor(conversationId);
    MessageListModel* model = modelOf(conversationId);
    const int row = int(list.size());
    if (model)
        model->beginInsert(row, row);
    list.append(message);
    if (model)
        model->endInsert(row, row);
    emit messagesInserted(conversationId, row, row);
    return true;
}

void ConversationStore::setMessageStatus(const QString& conversationId, const QString& messageId,
                                         MessageStatus status, qsizetype at)
{
    ensureRead(conversationId);
    if (!m_conversations.contains(conversationId))
        return;
    // Ids are unique in a conversation, and the message asked for is nearly always
    // where the caller saw it, else among the newest (a receipt for what was just sent).
    MessageList& list = listFor(conversationId);
    qsizetype row = at >= 0 && at < list.size() && list.at(at).id == messageId ? at : -1;
    for (qsizetype i = list.size() - 1; row < 0 && i >= 0; --i) {
        if (list.at(i).id == messageId)
            row = i;
    }
    if (row < 0 || list.at(row).status == status)
        return;
    list[row].status = status;
    if (MessageListModel* model = modelOf(conversationId))
        model->rowChanged(int(row));
    emit messageChanged(conversationId, messageId);
}

void ConversationStore::replaceMessage(const QString& conversationId, const ChatMessage& message)
{
    if (!m_conversations.contains(conversationId))
        return;
    MessageList& list = listFor(conversationId);
    for (qsizetype row = list.size() - 1; row >= 0; --row) {
        if (list.at(row).id == message.id) {
            list[row] = message;
            if (MessageListModel* model = modelOf(conversationId))
                model->rowChanged(int(row));
            emit messageChanged(conversationId, message.id);
            return;
        }
    }
}

void ConversationStore::removeMessage(const QString& conversationId, const QString& messageId)
{
    ensureRead(conversationId);
    if (!m_conversations.contains(conversationId))
        return;
    if (!m_messageIds[conversationId].remove(messageId))
        return;
    MessageList& list = listFor(conversationId);
    MessageListModel* model = modelOf(conversationId);
    for (qsizetype row = list.size() - 1; row >= 0; --row) {
        if (list.at(row).id != messageId)
            continue;
        if (model)
            model->beginRemove(int(row));
        list.removeAt(row);
        if (model)
            model->endRemove(int(row));
        return;
    }
}

void ConversationStore::removeConversation(const QString& conversationId)
{
    m_read.insert(conversationId); // nothing is left to read
    m_messageIds.remove(conversationId);
    if (m_conversations.remove(conversationId))
        listReplaced(conversationId);
}

void ConversationStore::putOlder(const QString& conversationId, MessageList page)
{
    MessageListModel* model = modelOf(conversationId);
    if (!model || !m_conversations.contains(conversationId))
        return;
    QSet<QString>& ids = m_messageIds[conversationId];
    page.removeIf([&](const ChatMessage& m) { return ids.contains(m.id); });
    if (page.isEmpty())
        return;
    for (const ChatMessage& message : std::as_const(page))
        ids.insert(message.id);
    MessageList& list = listFor(conversationId);
    const int count = int(page.size());
    model->beginInsert(0, count - 1);
    // Put in front one by one: the list grows at its front, so a page costs its own
    // length however long the conversation is.
    for (auto message = page.rbegin(); message != page.rend(); ++message)
        list.prepend(std::move(*message));
    model->m_olderCount += count;
    model->endInsert(0, count - 1);
}

void ConversationStore::dropOlder(const QString& conversationId)
{
    MessageListModel* model = modelOf(conversationId);
    if (!model)
        return;
    // A page still on its way is not put in.
    ++model->m_generation;
    model->m_loadingOlder = false;
    model->m_olderExhausted = false;
    const int count = model->m_olderCount;
    if (count == 0 || !m_conversations.contains(conversationId))
        return;
    MessageList& list = listFor(conversationId);
    QSet<QString>& ids = m_messageIds[conversationId];
    for (int row = 0; row < count; ++row)
        ids.remove(list.at(row).id);
    model->beginRemoveRows({}, 0, count - 1);
    list.remove(0, count);
    model->m_olderCount = 0;
    model->endRemoveRows();
}

ConversationStore::Received ConversationStore::addReceivedMessage(const QString& peerId,
                                                                  const ChatMessage& message)
{
    if (!appendMessage(peerId, message))
        return Received::duplicate;
    ChatUser* contact = m_contacts.find(peerId);
    if (!contact)
        return Received::added;
    contact->lastMessage = previewOf(message);
    const bool onScreen = m_activeChatId == peerId;
    if (!onScreen)
        contact->unreadCount += 1;
    // A burst from one contact queues its row once (handOff() drops later repeats).
    if (m_queuedContacts.isEmpty() || m_queuedContacts.constLast() != peerId)
        m_queuedContacts.append(peerId);
    scheduleFlush();
    emit contactChanged(peerId);
    return onScreen ? Received::addedOnScreen : Received::added;
}

ConversationStore::Received ConversationStore::addReceivedGroupMessage(const QString& groupId,
                                                                       const ChatMessage& message)
{
    if (!appendMessage(groupId, message))
        return Received::duplicate;
    ChatGroup* group = m_groups.find(groupId);
    if (!group)
        return Received::added;
    group->lastMessage = previewText::cut(message.content);
    const bool onScreen = m_activeChatId == groupId;
    if (!onScreen)
        group->unreadCount += 1;
    emit groupChanged(groupId);
    return onScreen ? Received::addedOnScreen : Received::added;
}

bool ConversationStore::markReadBy(const QString& peerId, const std::optional<QString>& me)
{
    ensureRead(peerId);
    if (!m_conversations.contains(peerId))
        return false;
    if (!me)
        return true;
    MessageList& list = listFor(peerId);
    MessageListModel* model = modelOf(peerId);
    for (qsizetype row = 0; row < list.size(); ++row) {
        ChatMessage& message = list[row];
        // The status first: a receipt comes per message shown, and nearly every own
        // message of a long conversation is read already.
        if (message.status == MessageStatus::read || message.from != *me)
            continue;
        message.status = MessageStatus::read;
        // Written with the turn's other rows, after the row's own write.
        queueStatus(message.id, MessageStatus::read);
        if (model)
            model->rowChanged(int(row));
        emit messageChanged(peerId, message.id);
    }
    return true;
}

// --- presence, typing, the conversation on screen ---

void ConversationStore::applyOnlineUsers(const QList<Presence>& online)
{
    QSet<QString> onlineIds;
    for (const Presence& entry : online)
        onlineIds.insert(entry.id);
    for (auto& [id, contact] : m_contacts) {
        if (!onlineIds.contains(id) && contact.isOnline) {
            contact.isOnline = false;
            contact.lastSeen = QDateTime::currentDateTime();
            emit contactChanged(id);
        }
    }
    for (const Presence& entry : online)
        applyPresence(Presence{entry.id, entry.username, entry.avatarUrl, true});
}

bool ConversationStore::applyPresence(const Presence& presence)
{
    ChatUser* contact = m_contacts.find(presence.id);
    if (!contact)
        return false;
    ChatUser updated = *contact;
    if (!presence.username.isEmpty())
        updated.username = presence.username;
    if (!presence.avatarUrl.isEmpty())
        updated.avatarUrl = presence.avatarUrl;
    updated.isOnline = presence.online;
    if (presence.online)
        updated.lastSeen.reset();
    else
        updated.lastSeen = QDateTime::currentDateTime();
    const bool avatarChanged = updated.avatarUrl != contact->avatarUrl;
    *contact = updated;
    if (avatarChanged)
        saveContact(updated);
    emit contactChanged(presence.id);
    return true;
}

void ConversationStore::typingSeen(const QString& conversationId)
{
    m_typingFlags.insert(conversationId, true);
    if (MessageListModel* model = modelOf(conversationId))
        model->syncTyping();
    emit typingChanged(conversationId);
    // Every frame schedules its own reset; a later frame does not postpone an earlier one.
    QTimer::singleShot(m_timings.interval(typingResetMs), this, [this, conversationId] {
        m_typingFlags.insert(conversationId, false);
        if (MessageListModel* model = modelOf(conversationId))
            model->syncTyping();
        emit typingChanged(conversationId);
    });
}

void ConversationStore::setActiveChat(const std::optional<QString>& id, bool isGroup)
{
    m_activeChatId = id;
    if (id) {
        if (ChatGroup* group = isGroup ? m_groups.find(*id) : nullptr) {
            group->unreadCount = 0;
            emit groupChanged(*id);
        } else if (ChatUser* contact = m_contacts.find(*id)) {
            contact->unreadCount = 0;
            emit contactChanged(*id);
        }
    }
}

// --- whole state ---

void ConversationStore::replaceContacts(QList<ChatUser> contacts)
{
    m_contacts.clear();
    for (ChatUser& user : contacts) {
        user.isOnline = false;
        const QString id = user.id;
        m_contacts.insert(id, std::move(user));
    }
    emit contactsReset();
}

void ConversationStore::replaceGroups(QList<ChatGroup> groups)
{
    m_groups.clear();
    for (const ChatGroup& group : groups)
        m_groups.insert(group.id, group);
    emit groupsReset();
}

void ConversationStore::clearConversations()
{
    m_conversations.clear();
    m_messageIds.clear();
    m_read.clear();
    for (MessageListModel* model : std::as_const(m_models))
        model->setList(nullptr);
}

void ConversationStore::putConversation(const QString& conversationId, MessageList messages)
{
    m_read.insert(conversationId);
    QSet<QString>& ids = m_messageIds[conversationId];
    ids.clear();
    for (const ChatMessage& message : messages)
        ids.insert(message.id);
    const qsizetype count = messages.size();
    m_conversations.insert(conversationId, std::make_shared<MessageList>(std::move(messages)));
    listReplaced(conversationId);
    if (count > 0)
        emit messagesInserted(conversationId, 0, count - 1);
}

void ConversationStore::clearSession()
{
    dropWriter(); // the ended account's file: the next session may write another's
    m_contacts.clear();
    m_groups.clear();
    m_conversations.clear();
    m_messageIds.clear();
    m_read.clear();
    for (MessageListModel* model : std::as_const(m_models))
        model->setList(nullptr);
    emit contactsReset();
    emit groupsReset();
}

// --- the database ---

DatabaseService& ConversationStore::db()
{
    flush();
    return *m_db;
}

void ConversationStore::queueReceived(const ChatMessage& message)
{
    queue(message, true);
}

void ConversationStore::queueSent(const ChatMessage& message)
{
    queue(message, false);
}

void ConversationStore::queueStatus(const QString& messageId, MessageStatus status)
{
    const qsizetype count = m_queuedIds.size();
    qsizetype& at = m_queuedIds[messageId]; // one look-up, whether queued or not
    if (m_queuedIds.size() == count) {
        m_queuedMessages[at].message.status = status;
    } else {
        at = m_queuedMessages.size();
        m_queuedMessages.append({ChatMessage{.id = messageId, .status = status}, false, true});
    }
    scheduleFlush();
}

void ConversationStore::queue(const ChatMessage& message, bool received)
{
    const qsizetype count = m_queuedIds.size();
    qsizetype& at = m_queuedIds[message.id]; // one look-up, whether queued or not
    if (m_queuedIds.size() == count) {
        m_queuedMessages[at] = {message, received}; // a newer version of the same message
    } else {
        at = m_queuedMessages.size();
        m_queuedMessages.append({message, received});
    }
    scheduleFlush();
}

bool ConversationStore::takenByAnother(const ChatMessage& message)
{
    const auto queued = m_queuedIds.constFind(message.id);
    if (queued != m_queuedIds.cend() && !m_queuedMessages.at(*queued).statusOnly)
        return !sameOwner(m_queuedMessages.at(*queued).message, message);
    const auto writing = m_writing.constFind(message.id);
    if (writing != m_writing.cend())
        return !sameOwner(writing->owner, message);
    // Read on its own: a read transaction held longer (over a turn, say) would keep the
    // writer's log from starting over, and it would grow while messages keep coming,
    // until it holds a small disk's free space.
    const auto stored = m_db->messageOwner(message.id);
    return stored && !sameOwner(*stored, message);
}

void ConversationStore::readOlder(const QString& conversationId, bool isGroup,
                                  const DatabaseService::PageCursor& before, QObject* context,
                                  PageDone done)
{
    const QString me = m_currentUserId ? m_currentUserId() : QString();
    auto read = [conversationId, isGroup, before, me](DatabaseService& db) {
        std::optional<MessageList> page;
        try {
            page = isGroup ? db.getGroupMessagesBefore(conversationId, before)
                           : db.getMessagesBefore(conversationId, me, before);
        } catch (const std::exception& e) {
            qCDebug(lcDb).noquote()
                << (QStringLiteral("[DB] Load error: ") + QString::fromUtf8(e.what()));
        }
        return page;
    };
    QPointer<QObject> receiver(context);
    auto deliver = [receiver, done = std::move(done)](std::optional<MessageList> page) {
        if (receiver)
            done(std::move(page));
    };
    handOff(); // the rows queued so far are written before the read
    DatabaseWriter* writer = nullptr;
    try {
        const std::string path = m_db->database()->path();
        // The read is one of the writer's numbered jobs, done once it has run.
        const quint64 job = ++m_handedOff;
        writer = this->writer(path);
        if (!writer)
            m_written = job;
    } catch (const std::exception&) {
        // Not open: the read below fails and says so.
    }
    if (!writer) {
        // No thread of its own (a database in memory): read here, answer later all the same.
        QMetaObject::invokeMethod(
            this, [this, read, deliver] { deliver(read(*m_db)); }, Qt::QueuedConnection);
        return;
    }
    // The writer's jobs run in order, so this read sees every write handed over before it.
    writer->post([this, read, deliver](DatabaseService& db) {
        auto page = std::make_shared<std::optional<MessageList>>(read(db));
        QMetaObject::invokeMethod(
            this, [deliver, page] { deliver(std::move(*page)); }, Qt::QueuedConnection);
        return DatabaseWriter::Result{};
    });
}

void ConversationStore::scheduleFlush()
{
    if (m_flushScheduled)
        return;
    m_flushScheduled = true;
    QMetaObject::invokeMethod(
        this, [this] { handOff(); }, Qt::QueuedConnection);
}

quint64 ConversationStore::handOff()
{
    m_flushScheduled = false;
    if (m_queuedMessages.isEmpty() && m_queuedContacts.isEmpty())
        return m_handedOff;
    QList<QueuedMessage> messages = std::exchange(m_queuedMessages, {});
    m_queuedIds.clear();
    // The next turn likely brings as many: room for them now, instead of growing step
    // by step (each step moves the messages, or hashes every id again).
    m_queuedMessages.reserve(messages.size());
    m_queuedIds.reserve(messages.size());
    // A contact's row as it is now, once, however many messages touched it (a turn's
    // messages from one contact queued it once; only several contacts need the set).
    QList<ChatUser> contacts;
    const QList<QString> queuedContacts = std::exchange(m_queuedContacts, {});
    QSet<QString> taken;
    for (const QString& id : queuedContacts) {
        const ChatUser* contact = m_contacts.find(id);
        if (!contact)
            continue;
        if (queuedContacts.size() > 1) {
            const qsizetype count = taken.size();
            taken.insert(id);
            if (taken.size() == count)
                continue;
        }
        contacts.append(*contact);
    }
    const quint64 batch = ++m_handedOff;
    std::string path;
    try {
        path = m_db->database()->path();
    } catch (const std::exception& e) {
        // Not open: the rows stay queued and are tried again.
        report({QStringLiteral("[DB] Insert error: ") + QString::fromUtf8(e.what())});
        --m_handedOff;
        requeue(std::move(messages), contacts);
        setWriteFailing(true);
        QTimer::singleShot(m_timings.interval(retryOpenMs), this, [this] { scheduleFlush(); });
        return m_handedOff;
    }
    DatabaseWriter* writer = this->writer(path);
    if (!writer) {
        const DatabaseWriter::Result result = writeBatch(*m_db, messages, contacts);
        report(result.diagnostics);
        m_written = batch; // a database in memory: a failure would fail again
        return batch;
    }
    QList<QString> ids;
    ids.reserve(messages.size());
    for (const QueuedMessage& queued : std::as_const(messages)) {
        const ChatMessage& m = queued.message;
        if (queued.statusOnly)
            continue; // its row, with its owner, went before
        m_writing.insert(m.id, Writing{batch, {m.from, m.to, m.groupId}});
        ids.append(m.id);
    }
    m_writingBatches.append({batch, std::move(ids)});
    writer->post([messages = std::move(messages), contacts = std::move(contacts)](
                     DatabaseService& db) { return writeBatch(db, messages, contacts); });
    return batch;
}

void ConversationStore::flush()
{
    handOff();
    settle();
}

DatabaseWriter* ConversationStore::writer(const std::string& path)
{
    if (m_writer && m_writer->path() == path)
        return m_writer.get();
    dropWriter();
    if (DatabaseService::isInMemoryPath(path)) // a connection of its own would not share it
        return nullptr;
    try {
        std::shared_ptr<SqliteDatabase> connection = DatabaseService::openConnection(path);
        // The log is copied into the file every 512 KiB instead of every 4 MiB: on a small
        // or nearly full disk a log that never reaches the larger size never shrinks, and
        // once it holds the free space no batch can be written, even after space returns.
        connection->rawQuery("PRAGMA wal_autocheckpoint=" + std::to_string(walCheckpointPages));
        // A log that grew past that all the same (one large batch, or readers that kept
        // it from starting over) is cut back to it once it starts over, so the space it
        // took returns to the database.
        connection->rawQuery("PRAGMA journal_size_limit=" +
                             std::to_string(walCheckpointPages * 4096));
        m_writer = std::make_unique<DatabaseWriter>(
            std::move(connection),
            [this] {
                QMetaObject::invokeMethod(this, &ConversationStore::onWritten,
                                          Qt::QueuedConnection);
            },
            [this] {
                QMetaObject::invokeMethod(this, &ConversationStore::onWriteFailed,
                                          Qt::QueuedConnection);
            });
    } catch (const std::exception&) {
        return nullptr;
    }
    m_writerBase = m_handedOff - 1; // the batch being handed over is its first job
    return m_writer.get();
}

void ConversationStore::dropWriter()
{
    if (!m_writer)
        return;
    settle();
    m_writer.reset();
}

void ConversationStore::settle()
{
    if (!m_writer)
        return;
    // While a write fails this does not wait for it: the rows stay in memory.
    m_writer->waitIdle();
    collect();
}

void ConversationStore::collect()
{
    if (!m_writer)
        return;
    QStringList diagnostics;
    const quint64 done = m_writerBase + m_writer->takeResults(diagnostics);
    report(diagnostics);
    while (!m_writingBatches.isEmpty() && m_writingBatches.first().first <= done) {
        const auto [batch, ids] = m_writingBatches.takeFirst();
        for (const QString& id : ids) {
            const auto it = m_writing.find(id);
            if (it != m_writing.end() && it->batch == batch)
                m_writing.erase(it);
        }
    }
    m_written = std::max(m_written, done);
}

void ConversationStore::onWritten()
{
    collect();
    if (m_writer && !m_writer->failing())
        setWriteFailing(false);
    emit written(m_written);
}

void ConversationStore::onWriteFailed()
{
    collect(); // its diagnostic
    setWriteFailing(true);
}

void ConversationStore::setWriteFailing(bool failing)
{
    if (m_writeFailing == failing)
        return;
    m_writeFailing = failing;
    emit writeFailingChanged(failing);
}

void ConversationStore::requeue(QList<QueuedMessage> messages, const QList<ChatUser>& contacts)
{
    // Ahead of what was queued since; a newer version of a message stays the one written.
    QList<QueuedMessage> merged;
    for (QueuedMessage& queued : messages) {
        const auto newer = m_queuedIds.constFind(queued.message.id);
        if (newer == m_queuedIds.cend()) {
            merged.append(std::move(queued));
        } else if (m_queuedMessages.at(*newer).statusOnly && !queued.statusOnly) {
            // The row takes the place of the status queued since, with that status.
            QueuedMessage& status = m_queuedMessages[*newer];
            queued.message.status = status.message.status;
            status = std::move(queued);
        }
    }
    merged += m_queuedMessages;
    m_queuedMessages = std::move(merged);
    m_queuedIds.clear();
    for (qsizetype i = 0; i < m_queuedMessages.size(); ++i)
        m_queuedIds.insert(m_queuedMessages.at(i).message.id, i);
    for (const ChatUser& contact : contacts)
        m_queuedContacts.append(contact.id);
}

quint64 ConversationStore::nextBatch() const
{
    return m_queuedMessages.isEmpty() && m_queuedContacts.isEmpty() ? m_handedOff
                                                                    : m_handedOff + 1;
}

void ConversationStore::saveContact(const ChatUser& user)
{
    settle();
    detachedWrite([&] { m_db->saveContact(user); });
}

void ConversationStore::saveGroup(const ChatGroup& group)
{
    settle();
    detachedWrite([&] { m_db->saveGroup(group); });
}
