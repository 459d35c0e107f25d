#pragma once

// The session's one WebSocket connection to the messaging server: opening it (at
// most one attempt every 5 s), the first ping and the 15 s heartbeat, the 90 s
// silence limit, reconnection after 3, 6, 12, 24 and then every 30 s (at most 10
// attempts in a row), writing frames, and cutting received messages into lines.
//
// A connection counts as up (isConnected) from its first received message until it
// fails or is torn down.

#include "services/chat/chat_timings.h"

#include <QDateTime>
#include <QList>
#include <QMetaObject>
#include <QObject>
#include <QStringList>
#include <QUrl>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>

class QTimer;
class QWebSocket;

class ChatConnection : public QObject {
    Q_OBJECT

public:
    using Json = nlohmann::ordered_json;

    explicit ChatConnection(ChatTimings timings = {}, QObject* parent = nullptr);
    ~ChatConnection() override;

    // Where connect() goes: the session's address, or nothing while nobody with a
    // user id and a token is logged in (connect() then does nothing).
    void setAddress(std::function<std::optional<QUrl>()> address);

    bool isConnected() const { return m_isConnected; }
    int reconnectAttempts() const { return m_reconnectAttempts; }
    const std::optional<QDateTime>& lastConnectAttempt() const { return m_lastConnectAttempt; }
    const QDateTime& lastActivity() const { return m_lastActivity; }
    QWebSocket* channel() const { return m_channel; }
    QTimer* reconnectTimer() const { return m_reconnectTimer; }
    QTimer* heartbeatTimer() const { return m_heartbeatTimer; }
    QTimer* stableTimer() const { return m_stableTimer; }
    const ChatTimings& timings() const { return m_timings; }

    // Opens a connection unless one is up or the last attempt was less than 5 s ago.
    void connect();
    // Closes the connection and stops its timers; nothing is announced.
    void disconnect();
    // A new session: the attempt count back to 0, the next connect not throttled.
    void startOver();
    // Writes one frame. False, with the frame dropped and a reconnection scheduled,
    // while no connection is up or when the write fails.
    bool send(const Json& frame);
    // The same for a frame already written as JSON text.
    bool sendText(const QString& frame);

    void scheduleReconnect();
    void startHeartbeat();
    void stopHeartbeat();

    // The non-blank lines of one received message.
    static QStringList splitLines(const QString& data);

signals:
    // isConnected changed, or a failure was noticed (listeners are told).
    void stateChanged();
    // The first message arrived on a new connection.
    void established();
    // One received message, as it came.
    void messageReceived(const QString& data);

private:
    // connect(); false when it was throttled.
    bool openUnlessThrottled();
    void onMessage(const QString& message);
    void onEnded();
    void heartbeatTick();
    void cancelSubscription();
    void closeChannel();
    void setConnected(bool connected);
    bool handshakeRunning() const;
    bool writeText(const QString& text, QString* error);
    bool sendWritten(const std::function<QString()>& text);
    QDateTime now() const { return m_timings.now(); }

    ChatTimings m_timings;
    std::function<std::optional<QUrl>()> m_address;
    QWebSocket* m_channel = nullptr;
    bool m_flushPosted = false; // a flush of the frames written this turn is posted
    bool m_isConnected = false;
    int m_reconnectAttempts = 0;
    std::optional<QDateTime> m_lastConnectAttempt;
    QDateTime m_lastActivity;
    QTimer* m_reconnectTimer = nullptr;
    QTimer* m_heartbeatTimer = nullptr;
    QTimer* m_stableTimer = nullptr;
    QList<QMetaObject::Connection> m_subscription;
};
