#pragma once

// A WebSocket endpoint on loopback that the session connects to in place of the
// messaging server, so tests choose exactly what arrives and when a connection ends.

#include <QList>
#include <QObject>
#include <QPointer>
#include <QStringList>
#include <QWebSocket>
#include <QWebSocketServer>

class FakeWsServer : public QObject {
    Q_OBJECT
public:
    explicit FakeWsServer(QObject* parent = nullptr);

    // Listens on a free loopback port and points QUORRA_SERVER_HOST/PORT at it.
    bool listen();
    quint16 port() const { return m_server.serverPort(); }

    // Sent on every new connection as soon as it opens (empty: nothing).
    QString greeting;
    // Closes every connection this many ms after it opened (0: never).
    int closeAfterMs = 0;

    int connectionCount() const { return m_opened; }
    int openConnections() const;
    QWebSocket* last() const { return m_sockets.isEmpty() ? nullptr : m_sockets.last().data(); }
    // Every text received, from all connections, in order.
    QStringList received;
    QStringList receivedOfType(const QString& type) const;

    void sendToLast(const QString& text);

private:
    QWebSocketServer m_server;
    QList<QPointer<QWebSocket>> m_sockets;
    int m_opened = 0;
};
