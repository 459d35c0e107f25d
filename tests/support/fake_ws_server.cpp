/*
 * Builds the WebSocket endpoint from two servers. A plain QTcpServer accepts each TCP connection
 * and hands it to a QWebSocketServer for the handshake, which is what lets the handshake be
 * delayed. Each upgraded socket is parented to the fake, counted, and tracked through a QPointer.
 * Its text messages are recorded and, when enabled, pings are answered, and the greeting and timed
 * close are applied as it opens.
 */
#include "fake_ws_server.h"

#include <QTimer>
#include <nlohmann/json.hpp>

FakeWsServer::FakeWsServer(QObject* parent)
    : QObject(parent), m_server(QStringLiteral("fake"), QWebSocketServer::NonSecureMode)
{
    QObject::connect(&m_server, &QWebSocketServer::newConnection, this, [this] {
        // The loop drains every pending connection, since one signal can stand for several.
        while (QWebSocket* socket = m_server.nextPendingConnection()) {
            socket->setParent(this);
            ++m_opened;
            m_sockets << socket;
            QObject::connect(socket, &QWebSocket::textMessageReceived, this,
                             [this, socket](const QString& text) {
                                 received << text;
                                 // Only this exact text counts as a ping; the same ping with other
                                 // spacing or key order is recorded but gets no pong.
                                 if (answerPings && text == QLatin1String("{\"type\":\"ping\"}"))
                                     socket->sendTextMessage(QStringLiteral("{\"type\":\"pong\"}"));
                             });
            if (!greeting.isEmpty())
                socket->sendTextMessage(greeting);
            if (closeAfterMs > 0) {
                // The socket may be gone before the timer fires; the QPointer makes the close a
                // no-op in that case.
                QPointer<QWebSocket> guard(socket);
                QTimer::singleShot(closeAfterMs, this, [guard] {
                    if (guard)
                        guard->close();
                });
            }
        }
    });
    QObject::connect(&m_tcp, &QTcpServer::newConnection, this, [this] {
        while (QTcpSocket* tcp = m_tcp.nextPendingConnection()) {
            if (handshakeDelayMs <= 0) {
                m_server.handleConnection(tcp);
                continue;
            }
            // If the socket is destroyed during the delay, the guard is null and that handshake is
            // skipped.
            QPointer<QTcpSocket> guard(tcp);
            QTimer::singleShot(handshakeDelayMs, this, [this, guard] {
                if (guard)
                    m_server.handleConnection(guard);
            });
        }
    });
}

bool FakeWsServer::listen()
{
    if (!m_tcp.listen(QHostAddress::LocalHost, 0))
        return false;
    // The port is read only after listen succeeds, so the environment names the port actually
    // bound.
    qputenv("QUORRA_SERVER_HOST", "127.0.0.1");
    qputenv("QUORRA_SERVER_PORT", QByteArray::number(m_tcp.serverPort()));
    return true;
}

int FakeWsServer::openConnections() const
{
    int n = 0;
    // Destroyed sockets appear as null QPointers and are skipped, while connectionCount still
    // includes them.
    for (const auto& s : m_sockets) {
        if (s && s->state() == QAbstractSocket::ConnectedState)
            ++n;
    }
    return n;
}

QStringList FakeWsServer::receivedOfType(const QString& type) const
{
    QStringList out;
    for (const QString& text : received) {
        // Frames that are not JSON are skipped rather than ending the search. A frame without a
        // type compares as the empty string.
        try {
            const auto frame = nlohmann::ordered_json::parse(text.toStdString());
            if (frame.value("type", "") == type.toStdString())
                out << text;
        } catch (const std::exception&) {
        }
    }
    return out;
}

void FakeWsServer::sendToLast(const QString& text)
{
    if (QWebSocket* s = last())
        s->sendTextMessage(text);
}
