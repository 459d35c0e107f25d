#pragma once

// A WebSocket endpoint on loopback that the session connects to in place of the
// messaging server, so tests choose exactly what arrives and when a connection ends.

#include <QList>
#include <QObject>
#include <QPointer>
#include <QStringList>
#include <QTcpServer>
#include <QWebSocket>
#include <QWebSocketServer>

class FakeWsServer : public QObject {
    Q_OBJECT
public:
    explicit FakeWsServer(QObject* parent = nullptr);

    // Listens on a free loopback port and points QUORRA_SERVER_HOST/PORT at it.
    bool listen();
    quint16 port() const { return m_tcp.serverPort(); }

    // Sent on every new connection as soon as it opens (empty: nothing).
    QString greeting;
    // Closes every connection this many ms after it opened (0: never).
    int closeAfterMs = 0;
    // Holds every opening handshake this many ms before answering it (0: none).
    int handshakeDelayMs = 0;
    // Answers every {"type":"ping"} with {"type":"pong"}, as the messaging server does.
    bool answerPings = false;

    int connectionCount() const { return m_opened; }
    int openConnections() const;
    QWebSocket* last() const { return m_sockets.isEmpty() ? nullptr : m_sockets.last().data(); }
    // Every text received, from all connections, in order.
    QStringList received;
    QStringList receivedOfType(const QString& type) const;

    void sendToLast(const QString& text);

private:
    // Connections are accepted here and handed to m_server for the handshake.
    QTcpServer m_tcp;
    QWebSocketServer m_server;
    QList<QPointer<QWebSocket>> m_sockets;
    int m_opened = 0;
};
