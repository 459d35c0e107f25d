#pragma once

// The listening socket of the server. Qt HttpServer reads whole request bodies
// into memory before any handler runs, so every connection gets a gate that
// looks at each request head first and, before the HTTP server sees the bytes:
// - refuses a WebSocket upgrade that is not to /ws with a valid token (401);
// - answers a body announced larger than the limit with 413, reading and
//   discarding the body so the client gets to read the answer;
// - closes a connection whose chunked body grows past the limit.
// Everything else passes through untouched.

#include <QTcpServer>
#include <functional>

class QTcpSocket;

class RequestGate : public QTcpServer {
    Q_OBJECT
public:
    using TokenCheck = std::function<bool(const QString& token)>;

    RequestGate(qint64 maxBodyBytes, TokenCheck tokenCheck, QObject* parent = nullptr);

protected:
    void incomingConnection(qintptr handle) override;

private:
    qint64 m_maxBodyBytes;
    TokenCheck m_tokenCheck;
};

// Follows the request framing of one connection (see RequestGate).
class ConnectionGate : public QObject {
    Q_OBJECT
public:
    ConnectionGate(QTcpSocket* socket, qint64 maxBodyBytes,
                   const RequestGate::TokenCheck& tokenCheck);

private:
    enum class Phase { Head, Body, Chunked, Drain, Passthrough, Closed };

    void onReadyRead();
    // Handles a complete head; returns false when this gate has taken the connection over.
    bool onHead(const QByteArray& head, qsizetype restInChunk);
    // Reads and throws away everything buffered, so the HTTP server never sees it.
    void swallow();
    void refuse(int status, const QByteArray& reason, const QByteArray& body);
    void abortLater();

    QTcpSocket* m_socket;
    qint64 m_maxBodyBytes;
    RequestGate::TokenCheck m_tokenCheck;
    Phase m_phase = Phase::Head;
    QByteArray m_head;
    qsizetype m_headStart = 0; // where the head began in the current chunk; -1: in an earlier one
    qint64 m_bodyLeft = 0;
    qint64 m_chunkedBytes = 0;
};
