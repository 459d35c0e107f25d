// The session: lifecycle, connection, heartbeat, reconnection, sending primitive and
// the splitting of received data into frames.

#include "services/chat_service.h"

#include "core/app_constants.h"
#include "services/auth_service.h"
#include "services/chat/frame_fields.h"
#include "services/database_service.h"
#include "services/e2e_encryption.h"

#include <QDebug>
#include <QTimer>
#include <QUrl>
#include <QUuid>
#include <QWebSocket>
#include <algorithm>
#include <common/json_depth.h>

namespace {

constexpr int firstPingMs = 1000;
constexpr int heartbeatMs = 15000;
constexpr qint64 silenceLimitSec = 90;
constexpr int reconnectBaseMs = 3000;
constexpr int reconnectMaxMs = 30000;
constexpr int maxReconnectAttempts = 10;
constexpr qint64 throttleSec = 5;
constexpr int stableMs = 30000;

const QString pingText = QStringLiteral("{\"type\":\"ping\"}");

void log(const QString& line)
{
    qDebug().noquote() << line;
}

} // namespace

ChatService::ChatService(QObject* parent) : ChatService(ChatTimings{}, parent) {}

ChatService::ChatService(ChatTimings timings, QObject* parent)
    : QObject(parent), m_timings(std::move(timings)), m_db(std::make_unique<DatabaseService>())
{
    qRegisterMetaType<Json>("Json");
    lastActivity = now();

    m_reconnectTimer = new QTimer(this);
    m_reconnectTimer->setSingleShot(true);
    QObject::connect(m_reconnectTimer, &QTimer::timeout, this, [this] {
        reconnectAttempts += 1;
        connect();
    });

    m_heartbeatTimer = new QTimer(this);
    QObject::connect(m_heartbeatTimer, &QTimer::timeout, this, &ChatService::heartbeatTick);

    m_stableTimer = new QTimer(this);
    m_stableTimer->setSingleShot(true);
    QObject::connect(m_stableTimer, &QTimer::timeout, this, [this] { reconnectAttempts = 0; });
}

ChatService::~ChatService()
{
    cancelSubscription();
}

void ChatService::notifyListeners()
{
    if (!m_disposed)
        emit changed();
}

QString ChatService::newUuid()
{
    return QUuid::createUuid().toString(QUuid::WithoutBraces);
}

// --- session start and end ---

void ChatService::updateAuth(AuthService* newAuth)
{
    auth = newAuth;
    const bool loggedIn = newAuth && newAuth->isLoggedIn;
    if (loggedIn && !sessionStarted) {
        sessionStarted = true;
        reconnectAttempts = 0;
        lastConnectAttempt.reset();
        _loadLocalData(); // runs alongside the connection
        connect();
    } else if (!loggedIn && sessionStarted) {
        sessionStarted = false;
        disconnect();
        isConnected = false;
        contacts.clear();
        groups.clear();
        conversations.clear();
        m_messageIds.clear();
        notifyListeners();
    }
}

std::optional<QString> ChatService::currentUserId() const
{
    if (!auth)
        return std::nullopt;
    return auth->userId;
}

std::shared_ptr<E2EEncryption> ChatService::_e2e() const
{
    if (!auth)
        return std::make_shared<E2EEncryption>();
    // The account service owns its object for the life of the process.
    return std::shared_ptr<E2EEncryption>(std::shared_ptr<void>(), &auth->e2e());
}

QCoro::Task<void> ChatService::_loadLocalData()
{
    QPointer<ChatService> self(this);
    try {
        const auto loadedContacts = m_db->loadContacts();
        if (!self)
            co_return;
        contacts.clear();
        for (ChatUser user : loadedContacts) {
            user.isOnline = false;
            const QString id = user.id;
            contacts.insert(id, std::move(user));
        }

        const auto loadedGroups = m_db->loadGroups();
        if (!self)
            co_return;
        groups.clear();
        for (const ChatGroup& group : loadedGroups)
            groups.insert(group.id, group);

        conversations.clear();
        m_messageIds.clear(); // the loaded lists are indexed when first looked at
        for (const ChatUser& user : loadedContacts) {
            auto messages = m_db->getMessages(user.id, currentUserId().value_or(QString()));
            if (!self)
                co_return;
            if (!messages.isEmpty())
                conversations.insert(user.id, std::make_shared<MessageList>(std::move(messages)));
        }
        for (const ChatGroup& group : loadedGroups) {
            auto messages = m_db->getGroupMessages(group.id);
            if (!self)
                co_return;
            if (!messages.isEmpty())
                conversations.insert(group.id, std::make_shared<MessageList>(std::move(messages)));
        }
        notifyListeners();
    } catch (const std::exception& e) {
        log(QStringLiteral("[DB] Load error: ") + QString::fromUtf8(e.what()));
    }
}

// --- connection ---

void ChatService::connect()
{
    if (m_disposed || !auth || !auth->userId || !auth->token)
        return;
    if (isConnected && channel)
        return;
    if (lastConnectAttempt && lastConnectAttempt->msecsTo(now()) / 1000 < throttleSec) {
        log(QStringLiteral("[WS] Connect throttled (too soon)"));
        return;
    }
    disconnect();
    lastConnectAttempt = now();

    // The token goes into the address as it is.
    const QUrl url(AppConstants::wsUrl() + QStringLiteral("?token=") + *auth->token);
    if (!url.isValid()) {
        _scheduleReconnect();
        return;
    }
    channel = new QWebSocket(QString(), QWebSocketProtocol::VersionLatest, this);
    channel->open(url);
    lastActivity = now();
    _startHeartbeat();

    QPointer<QWebSocket> opened(channel);
    QTimer::singleShot(m_timings.interval(firstPingMs), this, [this, opened] {
        // Goes out before the first message, so it bypasses _send; failures are ignored.
        if (channel && channel == opened) {
            QString ignored;
            writeText(pingText, &ignored);
        }
    });

    m_subscription << QObject::connect(channel, &QWebSocket::textMessageReceived, this,
                                       &ChatService::onChannelMessage);
    m_subscription << QObject::connect(
        channel, qOverload<QAbstractSocket::SocketError>(&QWebSocket::error), this,
        [this](QAbstractSocket::SocketError) { onChannelEnded(); });
    m_subscription << QObject::connect(channel, &QWebSocket::disconnected, this,
                                       &ChatService::onChannelEnded);
}

void ChatService::onChannelMessage(const QString& message)
{
    if (!isConnected) {
        isConnected = true;
        notifyListeners();
        _refreshContactProfiles();
        m_stableTimer->stop();
        m_stableTimer->start(m_timings.interval(stableMs));
    }
    lastActivity = now();
    _onMessage(message);
}

void ChatService::onChannelEnded()
{
    // A failing socket reports an error and then its end: the connection ends once.
    cancelSubscription();
    isConnected = false;
    _stopHeartbeat();
    m_stableTimer->stop();
    notifyListeners();
    _scheduleReconnect();
}

void ChatService::cancelSubscription()
{
    for (const auto& c : std::as_const(m_subscription))
        QObject::disconnect(c);
    m_subscription.clear();
}

void ChatService::closeChannel()
{
    if (!channel)
        return;
    QWebSocket* old = channel;
    channel = nullptr;
    old->close();
    old->deleteLater(); // may be inside one of its own signals
}

void ChatService::disconnect()
{
    cancelSubscription();
    closeChannel();
    isConnected = false;
    m_reconnectTimer->stop();
    m_stableTimer->stop();
    _stopHeartbeat();
}

void ChatService::dispose()
{
    disconnect();
    m_signalsClosed = true;
    m_disposed = true;
}

void ChatService::_scheduleReconnect()
{
    if (reconnectAttempts >= maxReconnectAttempts)
        return;
    m_reconnectTimer->stop();
    const int exponent = std::clamp(reconnectAttempts, 0, 4);
    const int delay =
        std::clamp(reconnectBaseMs * (1 << exponent), reconnectBaseMs, reconnectMaxMs);
    log(QStringLiteral("[WS] Reconnect #%1 in %2ms").arg(reconnectAttempts + 1).arg(delay));
    m_reconnectTimer->start(m_timings.interval(delay));
}

void ChatService::_startHeartbeat()
{
    _stopHeartbeat();
    m_heartbeatTimer->start(m_timings.interval(heartbeatMs));
}

void ChatService::_stopHeartbeat()
{
    m_heartbeatTimer->stop();
}

void ChatService::heartbeatTick()
{
    if (!channel)
        return;
    if (lastActivity.msecsTo(now()) / 1000 > silenceLimitSec) {
        log(QStringLiteral("[WS] Heartbeat timeout — forcing reconnect"));
        isConnected = false;
        _stopHeartbeat();
        m_stableTimer->stop();
        notifyListeners();
        cancelSubscription();
        closeChannel();
        lastConnectAttempt.reset(); // the reconnection must not be throttled
        _scheduleReconnect();
        return;
    }
    QString error;
    if (!writeText(pingText, &error)) {
        log(QStringLiteral("[WS] Heartbeat send failed: ") + error);
        isConnected = false;
        _stopHeartbeat();
        notifyListeners();
        _scheduleReconnect();
    }
}

bool ChatService::writeText(const QString& text, QString* error)
{
    if (!channel || channel->state() != QAbstractSocket::ConnectedState) {
        *error = QStringLiteral("WebSocket is not open");
        return false;
    }
    if (channel->sendTextMessage(text) < 0) {
        *error = channel->errorString();
        return false;
    }
    return true;
}

bool ChatService::_send(const Json& frame)
{
    if (!channel || !isConnected) {
        const bool wasConnected = isConnected;
        isConnected = false;
        if (wasConnected)
            notifyListeners();
        _scheduleReconnect();
        return false;
    }
    QString error;
    bool written = false;
    try {
        written = writeText(QString::fromStdString(frame.dump()), &error);
    } catch (const std::exception& e) {
        error = QString::fromUtf8(e.what());
    }
    if (written)
        return true;
    log(QStringLiteral("[WS] Send error: ") + error);
    isConnected = false;
    notifyListeners();
    _scheduleReconnect();
    return false;
}

void ChatService::_onMessage(const QString& data)
{
    try {
        const QStringList pieces = data.split(QLatin1Char('\n'));
        for (const QString& piece : pieces) {
            if (piece.trimmed().isEmpty())
                continue;
            const std::string text = piece.toStdString();
            // Checked before parsing: the parser recurses once per level of nesting.
            if (!jsondepth::within(text))
                throw FrameError("frame nested too deeply");
            Json frame = Json::parse(text);
            if (!frame.is_object())
                throw FrameError(QStringLiteral("frame is %1, expected object")
                                     .arg(frame::typeName(frame))
                                     .toStdString());
            _handle(frame);
        }
    } catch (const std::exception& e) {
        log(QStringLiteral("[WS] Parse error: ") + QString::fromUtf8(e.what()));
    }
}

// --- getters ---

QList<ChatUser> ChatService::contactList() const
{
    QList<ChatUser> list = contacts.values();
    std::stable_sort(list.begin(), list.end(), [](const ChatUser& a, const ChatUser& b) {
        if (a.isOnline != b.isOnline)
            return a.isOnline;
        return a.username < b.username; // UTF-16 code units, no locale
    });
    return list;
}

QList<ChatGroup> ChatService::groupList() const
{
    return groups.values();
}

bool ChatService::isTyping(const QString& id) const
{
    return typingFlags.value(id, false);
}

const QSet<QString>& ChatService::messageIds(const QString& conversationId,
                                             const MessageListPtr& list)
{
    MessageIdIndex& index = m_messageIds[conversationId];
    const MessageList& messages = *list;
    const qsizetype n = messages.size();
    const bool onlyAppended = index.list.lock() == list && n >= index.size &&
                              (index.size == 0 || messages.at(index.size - 1).id == index.lastId);
    if (!onlyAppended) {
        index.list = list;
        index.ids.clear();
        index.size = 0;
    }
    for (qsizetype i = index.size; i < n; ++i)
        index.ids.insert(messages.at(i).id);
    index.size = n;
    index.lastId = n ? messages.last().id : QString();
    return index.ids;
}

void ChatService::removeMessage(const QString& conversationId, const MessageListPtr& list,
                                const QString& messageId)
{
    messageIds(conversationId, list); // up to date before the removal
    list->removeIf([&](const ChatMessage& m) { return m.id == messageId; });
    MessageIdIndex& index = m_messageIds[conversationId];
    index.ids.remove(messageId);
    index.size = list->size();
    index.lastId = list->isEmpty() ? QString() : list->last().id;
}

MessageListPtr ChatService::getMessages(const QString& id) const
{
    if (const MessageListPtr* list = conversations.find(id))
        return *list;
    return std::make_shared<MessageList>();
}
