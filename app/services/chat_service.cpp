// The session: its parts, start and end, the local load, the getters, and the change
// notifications.

#include "services/chat_service.h"

#include "core/json_fields.h"

#include "core/app_constants.h"
#include "core/logging.h"
#include "services/api_client.h"
#include "services/auth_service.h"
#include "services/chat/chat_connection.h"
#include "services/chat/frame_error.h"
#include "services/chat/user_directory.h"
#include "services/database_service.h"
#include "services/e2e_encryption.h"
#include "services/run_detached.h"
#include "services/transfers/transfers.h"

#include <QMetaObject>
#include <QUuid>
#include <algorithm>
#include <array>

namespace {

} // namespace

ChatService::ChatService(QObject* parent) : ChatService(ChatTimings{}, parent) {}

ChatService::ChatService(ChatTimings timings, QObject* parent)
    : QObject(parent), m_timings(std::move(timings)), m_api(new ApiClient(this)),
      m_store(new ConversationStore(m_timings, this)),
      m_connection(new ChatConnection(m_timings, this)),
      m_directory(new UserDirectory(*m_store, *m_api, this)), m_transfers(new Transfers(this)),
      m_senders([this](const Json& frame) { return m_connection->send(frame); },
                [this](const QString& frame) { return m_connection->sendText(frame); })
{
    qRegisterMetaType<Json>("Json");

    m_connection->setAddress([this]() -> std::optional<QUrl> {
        if (m_disposed || !m_auth || !m_auth->userId || !m_auth->token)
            return std::nullopt;
        // The token goes into the address as it is.
        return QUrl(AppConstants::wsUrl() + QStringLiteral("?token=") + *m_auth->token);
    });
    QObject::connect(m_connection, &ChatConnection::stateChanged, this, [this] {
        if (!m_connection->isConnected())
            failAwaitingReceipts(); // the connection ended before the server answered
        emit connectionChanged();
        notifyListeners();
    });
    QObject::connect(m_connection, &ChatConnection::established, this, [this] {
        failAwaitingReceipts(); // sent on a connection that is gone
        runDetached(_refreshContactProfiles(), lcWs(), QStringLiteral("[WS] Profile refresh"));
    });
    QObject::connect(m_connection, &ChatConnection::messageReceived, this,
                     &ChatService::_onMessage);

    QObject::connect(m_directory, &UserDirectory::myAvatarChanged, this, [this] {
        emit myAvatarChanged();
        notifyListeners();
    });
    QObject::connect(m_directory, &UserDirectory::contactsRefreshed, this,
                     &ChatService::notifyListeners);

    m_store->setCurrentUser([this] { return currentUserId().value_or(QString()); });
    QObject::connect(m_store, &ConversationStore::written, this, &ChatService::batchWritten);
    QObject::connect(m_store, &ConversationStore::writeFailingChanged, this, [this](bool failing) {
        if (!failing)
            return;
        emit storageFailed();
        // Listeners are not held back by rows that cannot be written now.
        if (m_awaitedBatch) {
            m_awaitedBatch.reset();
            if (!m_disposed)
                emit changed();
            if (std::exchange(m_changeAfterAwaited, false))
                notifyListeners();
        }
    });
    // Pages follow the store's models and signals themselves; listeners of the session
    // are told through changed() by the operations that change it, and typing also
    // changes on its own, when a flag lapses.
    QObject::connect(m_store, &ConversationStore::typingChanged, this,
                     &ChatService::notifyListeners);
}

ChatService::~ChatService()
{
    m_disposed = true;
}

void ChatService::notifyListeners()
{
    if (m_disposed || m_changePending)
        return;
    m_changePending = true;
    QMetaObject::invokeMethod(this, &ChatService::emitChanged, Qt::QueuedConnection);
}

void ChatService::emitChanged()
{
    m_changePending = false;
    if (m_disposed)
        return;
    // What the turn received is on disk before anyone is told: the turn's rows go to
    // the writer, and changed() waits for them. Changes made while it waits are told
    // by one more changed() once that has gone out.
    const quint64 batch = m_store->handOff();
    if (m_awaitedBatch) {
        m_changeAfterAwaited = true;
        return;
    }
    if (!m_store->isWritten(batch) && !m_store->writeFailing()) {
        m_awaitedBatch = batch;
        return;
    }
    emit changed();
}

void ChatService::batchWritten()
{
    sendAcks();
    if (!m_awaitedBatch || !m_store->isWritten(*m_awaitedBatch))
        return;
    m_awaitedBatch.reset();
    if (m_disposed)
        return;
    emit changed();
    if (std::exchange(m_changeAfterAwaited, false))
        notifyListeners();
}

// A random (version 4) id as QUuid::createUuid makes one, its bytes taken from the
// per-thread block of randomBytes(): the system generator that QUuid asks per id cost
// about a microsecond, a tenth of sending a message.
QString ChatService::newUuid()
{
    std::array<unsigned char, 16> id;
    if (!randomBytes(id.data(), id.size()))
        return QUuid::createUuid().toString(QUuid::WithoutBraces);
    id[6] = (id[6] & 0x0f) | 0x40; // version 4
    id[8] = (id[8] & 0x3f) | 0x80; // RFC 4122 variant
    return QUuid::fromRfc4122(QByteArrayView(id.data(), qsizetype(id.size())))
        .toString(QUuid::WithoutBraces);
}

// --- state ---

const OrderedMap<QString, ChatUser>& ChatService::contacts() const
{
    return m_store->contacts();
}

const OrderedMap<QString, ChatGroup>& ChatService::groups() const
{
    return m_store->groups();
}

const OrderedMap<QString, MessageListPtr>& ChatService::conversations() const
{
    return m_store->conversations();
}

const OrderedMap<QString, bool>& ChatService::typingFlags() const
{
    return m_store->typingFlags();
}

const std::optional<QString>& ChatService::activeChatId() const
{
    return m_store->activeChatId();
}

const std::optional<QString>& ChatService::myAvatarUrl() const
{
    return m_directory->myAvatarUrl();
}

const QSet<QString>& ChatService::leftGroupIds() const
{
    return m_store->leftGroupIds();
}

bool ChatService::isConnected() const
{
    return m_connection->isConnected();
}

bool ChatService::storageFailing() const
{
    return m_store->writeFailing();
}

int ChatService::reconnectAttempts() const
{
    return m_connection->reconnectAttempts();
}

const std::optional<QDateTime>& ChatService::lastConnectAttempt() const
{
    return m_connection->lastConnectAttempt();
}

const QDateTime& ChatService::lastActivity() const
{
    return m_connection->lastActivity();
}

QWebSocket* ChatService::channel() const
{
    return m_connection->channel();
}

AuthService* ChatService::auth() const
{
    return m_auth;
}

DatabaseService& ChatService::db()
{
    return m_store->db();
}

QTimer* ChatService::reconnectTimer() const
{
    return m_connection->reconnectTimer();
}

QTimer* ChatService::heartbeatTimer() const
{
    return m_connection->heartbeatTimer();
}

QTimer* ChatService::stableTimer() const
{
    return m_connection->stableTimer();
}

std::optional<QString> ChatService::currentUserId() const
{
    if (!m_auth)
        return std::nullopt;
    return m_auth->userId;
}

ChatListModel* ChatService::contactListModel() const
{
    return m_store->contactsModel();
}

ChatListModel* ChatService::groupListModel() const
{
    return m_store->groupsModel();
}

QList<ChatUser> ChatService::contactList() const
{
    QList<ChatUser> list = contacts().values();
    std::stable_sort(list.begin(), list.end(), [](const ChatUser& a, const ChatUser& b) {
        if (a.isOnline != b.isOnline)
            return a.isOnline;
        return a.username < b.username; // UTF-16 code units, no locale
    });
    return list;
}

QList<ChatGroup> ChatService::groupList() const
{
    return groups().values();
}

bool ChatService::isTyping(const QString& id) const
{
    return typingFlags().value(id, false);
}

MessageListPtr ChatService::getMessages(const QString& id) const
{
    if (MessageListPtr list = m_store->messages(id))
        return list;
    return std::make_shared<const MessageList>();
}

std::shared_ptr<E2EEncryption> ChatService::_e2e() const
{
    if (!m_auth)
        return std::make_shared<E2EEncryption>();
    // The account service owns its object for the life of the process.
    return std::shared_ptr<E2EEncryption>(std::shared_ptr<void>(), &m_auth->e2e());
}

// --- session start and end ---

void ChatService::updateAuth(AuthService* newAuth)
{
    m_auth = newAuth;
    m_directory->setAuth(newAuth);
    const bool loggedIn = newAuth && newAuth->isLoggedIn;
    if (loggedIn && !m_sessionStarted) {
        m_sessionStarted = true;
        m_connection->startOver();
        runDetached(_loadLocalData(), lcDb(),
                    QStringLiteral("[DB] Load")); // alongside the connection
        connect();
    } else if (!loggedIn && m_sessionStarted) {
        m_sessionStarted = false;
        disconnect();
        m_arrivals.clear(); // frames of the ended session
        m_handledSeqs.clear(); // acknowledged, if at all, by the next login of that user
        m_store->flush();
        m_store->clearSession();
        emit connectionChanged();
        notifyListeners();
    }
}

QCoro::Task<void> ChatService::_loadLocalData()
{
    QPointer<ChatService> self(this);
    try {
        DatabaseService& db = m_store->db();
        m_store->flush(); // what was received so far is part of what is loaded
        const auto loadedContacts = db.loadContacts();
        if (!self)
            co_return;
        m_store->replaceContacts(loadedContacts);

        const auto loadedGroups = db.loadGroups();
        if (!self)
            co_return;
        m_store->replaceGroups(loadedGroups);

        // The lists show the previews kept with the contacts and groups; a
        // conversation's messages are read when it is first asked for.
        m_store->clearConversations();
        // An own message stored while it waited for the server's receipt, by a run that
        // ended before the receipt came, was never confirmed: it failed. (Nothing of
        // this run is sent before the load.)
        try {
            db.database()->execute(
                "UPDATE messages SET status = 'failed' WHERE status = 'sending'");
        } catch (const std::exception& e) {
            qCDebug(lcDb).noquote() << (QStringLiteral("[DB] Insert error: ") +
                                        QString::fromUtf8(e.what()));
        }
        notifyListeners();
    } catch (const std::exception& e) {
        qCDebug(lcDb).noquote() << (QStringLiteral("[DB] Load error: ") +
                                    QString::fromUtf8(e.what()));
    }
}

// --- connection ---

void ChatService::connect()
{
    m_connection->connect();
}

void ChatService::disconnect()
{
    m_connection->disconnect();
    failAwaitingReceipts();
}

void ChatService::dispose()
{
    disconnect();
    m_arrivals.clear();
    m_store->flush();
    m_signalsClosed = true;
    m_disposed = true;
}

bool ChatService::_send(const Json& frame)
{
    return m_connection->send(frame);
}

void ChatService::_scheduleReconnect()
{
    m_connection->scheduleReconnect();
}

void ChatService::_startHeartbeat()
{
    m_connection->startHeartbeat();
}

void ChatService::_stopHeartbeat()
{
    m_connection->stopHeartbeat();
}

// --- received messages ---

void ChatService::_onMessage(const QString& data)
{
    QStringList lines = ChatConnection::splitLines(data);
    // The server's hello opens its connection and is answered at once, ahead of frames
    // still waiting to be handled: the server waits for the answer before it hands out
    // what it kept.
    if (!lines.isEmpty() && lines.first().startsWith(QLatin1String("{\"type\":\"hello\"")))
        answerHello(lines.takeFirst());
    if (lines.isEmpty())
        return;
    m_arrivals.append(std::move(lines));
    if (!m_handlingArrivals)
        runDetached(handleArrivals(), lcWs(), QStringLiteral("[WS] Frame queue"));
}

QCoro::Task<void> ChatService::handleArrivals()
{
    // A handler that waits (key exchange, user look-up) holds the frames behind it,
    // so messages are kept and shown in the order they arrived.
    QPointer<ChatService> self(this);
    m_handlingArrivals = true;
    while (!m_arrivals.isEmpty()) {
        co_await handleReceived(m_arrivals.takeFirst());
        if (!self)
            co_return;
    }
    m_handlingArrivals = false;
}

QCoro::Task<void> ChatService::handleReceived(QStringList lines)
{
    QPointer<ChatService> self(this);
    std::optional<qint64> seq;
    for (const QString& line : lines) {
        QString error;
        try {
            std::optional<Json> parsed = json_fields::parseBounded(line.toStdString());
            if (!parsed)
                throw FrameError("frame nested too deeply");
            Json frame = std::move(*parsed);
            if (!frame.is_object())
                throw FrameError(std::string("frame is ") + frame.type_name() +
                                 ", expected object");
            // A kept frame is acknowledged once handled and its rows are on disk; one
            // that fails is acknowledged too: it would only fail again.
            if (const auto number = frame.find("seq");
                m_serverAcks && number != frame.end() && number->is_number_integer())
                seq = number->get<qint64>();
            co_await _handle(std::move(frame));
        } catch (const std::exception& e) {
            error = QString::fromUtf8(e.what());
        }
        if (!self)
            co_return;
        if (seq)
            noteHandled(*std::exchange(seq, std::nullopt));
        if (!error.isNull()) {
            qCDebug(lcWs).noquote() << (QStringLiteral("[WS] Parse error: ") + error);
            co_return;
        }
    }
}

// --- delivery ---

void ChatService::answerHello(const QString& line)
{
    const Json hello = Json::parse(line.toStdString(), nullptr, false);
    const auto flag = [&](const char* key) {
        const auto payload = hello.is_object() ? hello.find("payload") : hello.end();
        if (!hello.is_object() || payload == hello.end() || !payload->is_object())
            return false;
        const auto value = payload->find(key);
        return value != payload->end() && value->is_boolean() && value->get<bool>();
    };
    m_serverAcks = flag("acks");
    m_serverReceipts = flag("receipts");
    m_connection->send(Json{
        {"type", "hello"},
        {"payload", Json{{"acks", m_serverAcks}, {"receipts", m_serverReceipts}}}});
}

void ChatService::noteHandled(qint64 seq)
{
    m_handledSeqs.append({seq, m_store->nextBatch()});
    if (m_acksScheduled)
        return;
    m_acksScheduled = true;
    // After the store has handed this turn's rows over.
    QMetaObject::invokeMethod(
        this,
        [this] {
            m_acksScheduled = false;
            sendAcks();
        },
        Qt::QueuedConnection);
}

void ChatService::sendAcks()
{
    std::optional<qint64> upTo;
    while (!m_handledSeqs.isEmpty() && m_store->isWritten(m_handledSeqs.first().second))
        upTo = std::max(upTo.value_or(0), m_handledSeqs.takeFirst().first);
    // Without a connection the server hands the frames out again; they are known by id.
    if (upTo && m_serverAcks && m_connection->isConnected())
        m_connection->send(Json{{"type", "ack"}, {"seq", *upTo}});
}

void ChatService::settleOwnMessage(const QString& messageId, MessageStatus status)
{
    const auto [conversationId, at] = m_awaitingReceipt.take(messageId);
    const MessageListPtr list = m_store->messages(conversationId);
    if (!list)
        return;
    // Where it was appended, unless older messages were put before it since; then
    // newest first. Receipts trail the sending, so searching every time from the
    // newest end would cost the whole burst per receipt.
    qsizetype index = at >= 0 && at < list->size() && list->at(at).id == messageId ? at : -1;
    for (qsizetype i = list->size() - 1; index < 0 && i >= 0; --i) {
        if (list->at(i).id == messageId)
            index = i;
    }
    if (index < 0 || list->at(index).status != MessageStatus::sending)
        return;
    m_store->setMessageStatus(conversationId, messageId, status, index);
    // Its row was queued when it was sent: only the status is written again.
    m_store->queueStatus(messageId, status);
    notifyListeners();
}

void ChatService::failAwaitingReceipts()
{
    m_serverAcks = false;
    m_serverReceipts = false;
    for (const QString& id : m_awaitingReceipt.keys())
        settleOwnMessage(id, MessageStatus::failed);
}
