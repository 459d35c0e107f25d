#pragma once

// The listening socket of the server. Qt HttpServer reads whole request bodies
// into memory before any handler runs, so every connection gets a gate that
// looks at each request head first and, before the HTTP server sees the bytes:
// - refuses a WebSocket upgrade that is not to /ws with a valid token (401);
// - answers a body announced larger than the limit with 413, reading and
//   discarding the body so the client gets to read the answer;
// - closes a connection whose chunked body grows past the limit;
// - holds a request without a valid bearer token to a small body, and all such
//   bodies together to a total (503 past it);
// - closes a connection that leaves a request unfinished, or sends none, for too
//   long (WebSocket sessions have their own heartbeat).
// Everything else passes through untouched.

#include <QTcpServer>
#include <QTimer>
#include <functional>

class QTcpSocket;

class RequestGate : public QTcpServer {
    Q_OBJECT
public:
    using TokenCheck = std::function<bool(const QString& token)>;

    RequestGate(qint64 maxBodyBytes, TokenCheck tokenCheck, QObject* parent = nullptr);

    // Body bytes that requests without a valid token may hold at once, all together.
    qint64 anonymousBytesHeld() const { return m_anonymousBytes; }
    bool reserveAnonymous(qint64 bytes);
    void releaseAnonymous(qint64 bytes) { m_anonymousBytes -= bytes; }

protected:
    void incomingConnection(qintptr handle) override;

private:
    qint64 m_maxBodyBytes;
    TokenCheck m_tokenCheck;
    qint64 m_anonymousBytes = 0;
};

// Follows the request framing of one connection (see RequestGate).
class ConnectionGate : public QObject {
    Q_OBJECT
public:
    ConnectionGate(QTcpSocket* socket, RequestGate* server, qint64 maxBodyBytes,
                   const RequestGate::TokenCheck& tokenCheck);
    ~ConnectionGate() override;

private:
    enum class Phase { Head, Body, Chunked, Drain, Passthrough, Closed };

    void onReadyRead();
    // Handles a complete head; returns false when this gate has taken the connection over.
    bool onHead(const QByteArray& head, qsizetype restInChunk);
    // Reads and throws away everything buffered, so the HTTP server never sees it.
    void swallow();
    void refuse(int status, const QByteArray& reason, const QByteArray& body);
    // Refuses a request whose body is announced: the answer follows once the body has
    // been read and thrown away. Returns false (the gate has taken the connection over).
    bool refuseBody(qint64 contentLength, qsizetype restInChunk, int status,
                    const QByteArray& reason, const QByteArray& body);
    void abortLater();
    void release();

    QTcpSocket* m_socket;
    RequestGate* m_server;
    QTimer m_idle;
    bool m_sawRequest = false;
    qint64 m_reserved = 0; // of the server's anonymous budget, for the current body
    qint64 m_maxBodyBytes;
    RequestGate::TokenCheck m_tokenCheck;
    Phase m_phase = Phase::Head;
    QByteArray m_head;
    qsizetype m_headStart = 0; // where the head began in the current chunk; -1: in an earlier one
    qint64 m_bodyLeft = 0;
    qint64 m_chunkedBytes = 0;
    int m_drainStatus = 413;
    QByteArray m_drainReason;
    QByteArray m_drainBody;
};
