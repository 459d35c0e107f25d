#include "services/chat/chat_connection.h"

#include "core/logging.h"

#include <QPointer>
#include <QTimer>
#include <QWebSocket>
#include <algorithm>
#include <memory>

namespace {

constexpr int firstPingMs = 1000;
constexpr int heartbeatMs = 15000;
constexpr qint64 silenceLimitSec = 90;
constexpr int reconnectBaseMs = 3000;
constexpr int reconnectMaxMs = 30000;
constexpr int maxReconnectAttempts = 10;
constexpr qint64 throttleSec = 5;
constexpr int stableMs = 30000;
// Every message goes out as one frame: Qt 6.4 closes a connection with 1007 when a
// character of a text message is split across two frames.
constexpr quint64 outgoingFrameBytes = 64 * 1024 * 1024;

const QString pingText = QStringLiteral("{\"type\":\"ping\"}");

} // namespace

ChatConnection::ChatConnection(ChatTimings timings, QObject* parent)
    : QObject(parent), m_timings(std::move(timings))
{
    m_lastActivity = now();

    m_reconnectTimer = new QTimer(this);
    m_reconnectTimer->setSingleShot(true);
    QObject::connect(m_reconnectTimer, &QTimer::timeout, this, [this] {
        m_reconnectAttempts += 1;
        // A connection that failed within the throttle window would otherwise leave
        // the session offline until something else calls connect().
        if (!openUnlessThrottled())
            scheduleReconnect();
    });

    m_heartbeatTimer = new QTimer(this);
    QObject::connect(m_heartbeatTimer, &QTimer::timeout, this, &ChatConnection::heartbeatTick);

    m_stableTimer = new QTimer(this);
    m_stableTimer->setSingleShot(true);
    QObject::connect(m_stableTimer, &QTimer::timeout, this, [this] { m_reconnectAttempts = 0; });
}

ChatConnection::~ChatConnection()
{
    cancelSubscription();
}

void ChatConnection::setAddress(std::function<std::optional<QUrl>()> address)
{
    m_address = std::move(address);
}

void ChatConnection::setConnected(bool connected)
{
    m_isConnected = connected;
}

void ChatConnection::startOver()
{
    m_reconnectAttempts = 0;
    m_lastConnectAttempt.reset();
}

void ChatConnection::connect()
{
    openUnlessThrottled();
}

bool ChatConnection::openUnlessThrottled()
{
    const std::optional<QUrl> url = m_address ? m_address() : std::nullopt;
    if (!url)
        return true;
    if (m_isConnected && m_channel)
        return true;
    if (m_lastConnectAttempt && m_lastConnectAttempt->msecsTo(now()) / 1000 < throttleSec) {
        qCDebug(lcWs).noquote() << QStringLiteral("[WS] Connect throttled (too soon)");
        return false;
    }
    disconnect();
    m_lastConnectAttempt = now();
    if (!url->isValid()) {
        scheduleReconnect();
        return true;
    }
    m_channel = new QWebSocket(QString(), QWebSocketProtocol::VersionLatest, this);
    m_channel->setOutgoingFrameSize(outgoingFrameBytes);
    m_channel->open(*url);
    m_lastActivity = now();
    startHeartbeat();

    // The first ping goes out before the first message, so it bypasses send();
    // failures are ignored. When the opening handshake is still running at its time,
    // it goes out as soon as the connection is open: the server may send nothing first.
    QPointer<QWebSocket> opened(m_channel);
    auto firstPingDue = std::make_shared<bool>(false);
    const auto firstPing = [this, opened, firstPingDue] {
        if (!*firstPingDue || !m_channel || m_channel != opened ||
            m_channel->state() != QAbstractSocket::ConnectedState)
            return;
        *firstPingDue = false;
        QString ignored;
        writeText(pingText, &ignored);
    };
    QTimer::singleShot(m_timings.interval(firstPingMs), this, [firstPingDue, firstPing] {
        *firstPingDue = true;
        firstPing();
    });
    m_subscription << QObject::connect(m_channel, &QWebSocket::connected, this, firstPing);

    m_subscription << QObject::connect(m_channel, &QWebSocket::textMessageReceived, this,
                                       &ChatConnection::onMessage);
    m_subscription << QObject::connect(m_channel,
                                       qOverload<QAbstractSocket::SocketError>(&QWebSocket::error),
                                       this, [this](QAbstractSocket::SocketError) { onEnded(); });
    m_subscription << QObject::connect(m_channel, &QWebSocket::disconnected, this,
                                       &ChatConnection::onEnded);
    return true;
}

void ChatConnection::onMessage(const QString& message)
{
    if (!m_isConnected) {
        setConnected(true);
        emit stateChanged();
        emit established();
        m_stableTimer->stop();
        m_stableTimer->start(m_timings.interval(stableMs));
    }
    m_lastActivity = now();
    emit messageReceived(message);
}

void ChatConnection::onEnded()
{
    // A failing socket reports an error and then its end: the connection ends once.
    cancelSubscription();
    setConnected(false);
    stopHeartbeat();
    m_stableTimer->stop();
    emit stateChanged();
    scheduleReconnect();
}

void ChatConnection::cancelSubscription()
{
    for (const auto& c : std::as_const(m_subscription))
        QObject::disconnect(c);
    m_subscription.clear();
}

void ChatConnection::closeChannel()
{
    if (!m_channel)
        return;
    QWebSocket* old = m_channel;
    m_channel = nullptr;
    old->close();
    old->deleteLater(); // may be inside one of its own signals
}

void ChatConnection::disconnect()
{
    cancelSubscription();
    closeChannel();
    setConnected(false);
    m_reconnectTimer->stop();
    m_stableTimer->stop();
    stopHeartbeat();
}

void ChatConnection::scheduleReconnect()
{
    if (m_reconnectAttempts >= maxReconnectAttempts)
        return;
    m_reconnectTimer->stop();
    const int exponent = std::clamp(m_reconnectAttempts, 0, 4);
    const int delay =
        std::clamp(reconnectBaseMs * (1 << exponent), reconnectBaseMs, reconnectMaxMs);
    qCDebug(lcWs).noquote()
        << QStringLiteral("[WS] Reconnect #%1 in %2ms").arg(m_reconnectAttempts + 1).arg(delay);
    m_reconnectTimer->start(m_timings.interval(delay));
}

void ChatConnection::startHeartbeat()
{
    stopHeartbeat();
    m_heartbeatTimer->start(m_timings.interval(heartbeatMs));
}

void ChatConnection::stopHeartbeat()
{
    m_heartbeatTimer->stop();
}

void ChatConnection::heartbeatTick()
{
    if (!m_channel)
        return;
    if (m_lastActivity.msecsTo(now()) / 1000 > silenceLimitSec) {
        qCDebug(lcWs).noquote() << QStringLiteral("[WS] Heartbeat timeout — forcing reconnect");
        setConnected(false);
        stopHeartbeat();
        m_stableTimer->stop();
        emit stateChanged();
        cancelSubscription();
        closeChannel();
        m_lastConnectAttempt.reset(); // the reconnection must not be throttled
        scheduleReconnect();
        return;
    }
    // A connection still in its opening handshake has nothing to ping yet; that is no
    // failure (the silence limit above still ends a handshake that never completes).
    if (handshakeRunning())
        return;
    QString error;
    if (!writeText(pingText, &error)) {
        qCDebug(lcWs).noquote() << QStringLiteral("[WS] Heartbeat send failed: ") + error;
        setConnected(false);
        stopHeartbeat();
        emit stateChanged();
        scheduleReconnect();
    }
}

bool ChatConnection::handshakeRunning() const
{
    if (!m_channel)
        return false;
    const auto state = m_channel->state();
    return state == QAbstractSocket::HostLookupState || state == QAbstractSocket::ConnectingState;
}

bool ChatConnection::writeText(const QString& text, QString* error)
{
    if (!m_channel || m_channel->state() != QAbstractSocket::ConnectedState) {
        *error = QStringLiteral("WebSocket is not open");
        return false;
    }
    if (m_channel->sendTextMessage(text) < 0) {
        *error = m_channel->errorString();
        return false;
    }
    // The socket hands the kernel one block of its buffer per round of the event loop;
    // a burst of frames written in one turn would trickle out over many. They leave
    // together at the end of the turn instead.
    if (!m_flushPosted) {
        m_flushPosted = true;
        QMetaObject::invokeMethod(
            this,
            [this] {
                m_flushPosted = false;
                if (m_channel)
                    m_channel->flush();
            },
            Qt::QueuedConnection);
    }
    return true;
}

bool ChatConnection::send(const Json& frame)
{
    return sendWritten([&frame] { return QString::fromStdString(frame.dump()); });
}

bool ChatConnection::sendText(const QString& frame)
{
    return sendWritten([&frame] { return frame; });
}

// Writes the frame `text` gives; a frame that cannot be written ends the connection.
bool ChatConnection::sendWritten(const std::function<QString()>& text)
{
    if (!m_channel || !m_isConnected) {
        const bool wasConnected = m_isConnected;
        setConnected(false);
        if (wasConnected)
            emit stateChanged();
        scheduleReconnect();
        return false;
    }
    QString error;
    bool written = false;
    try {
        written = writeText(text(), &error);
    } catch (const std::exception& e) {
        error = QString::fromUtf8(e.what());
    }
    if (written)
        return true;
    qCDebug(lcWs).noquote() << QStringLiteral("[WS] Send error: ") + error;
    setConnected(false);
    emit stateChanged();
    scheduleReconnect();
    return false;
}

QStringList ChatConnection::splitLines(const QString& data)
{
    QStringList lines = data.split(QLatin1Char('\n'));
    lines.removeIf([](const QString& line) { return line.trimmed().isEmpty(); });
    return lines;
}
