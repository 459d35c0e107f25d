#include "request_gate.h"

#include "bounds.h"
#include "diagnostics.h"

#include <QTcpSocket>
#include <QUrl>
#include <QUrlQuery>

namespace {

constexpr qsizetype kMaxHeadBytes = 64 * 1024;
// Bodies announced larger than this are not even read to the end: the
// connection is closed after the answer.
constexpr qint64 kMaxDrainBytes = qint64(1) << 30;

struct Head {
    QByteArray target;
    QByteArray upgrade;
    QByteArray transferEncoding;
    QByteArray bearer;
    qint64 contentLength = 0;
};

Head parseHead(const QByteArray& text)
{
    Head head;
    const QList<QByteArray> lines = text.split('\n');
    bool first = true;
    for (const QByteArray& raw : lines) {
        const QByteArray line = raw.trimmed();
        if (line.isEmpty())
            continue;
        if (first) {
            first = false;
            const QList<QByteArray> parts = line.split(' ');
            if (parts.size() >= 2)
                head.target = parts[1];
            continue;
        }
        const qsizetype colon = line.indexOf(':');
        if (colon <= 0)
            continue;
        const QByteArray name = line.left(colon).trimmed().toLower();
        const QByteArray value = line.mid(colon + 1).trimmed();
        if (name == "upgrade")
            head.upgrade = value.toLower();
        else if (name == "transfer-encoding")
            head.transferEncoding = value.toLower();
        else if (name == "content-length")
            head.contentLength = qMax<qint64>(0, value.toLongLong());
        else if (name == "authorization" && value.left(7).toLower() == "bearer ")
            head.bearer = value.mid(7).trimmed();
    }
    return head;
}

} // namespace

RequestGate::RequestGate(qint64 maxBodyBytes, TokenCheck tokenCheck, QObject* parent)
    : QTcpServer(parent), m_maxBodyBytes(maxBodyBytes), m_tokenCheck(std::move(tokenCheck))
{
}

void RequestGate::incomingConnection(qintptr handle)
{
    auto* socket = new QTcpSocket(this);
    if (!socket->setSocketDescriptor(handle)) {
        socket->deleteLater();
        return;
    }
    // What the kernel holds of the connection's input is what one read takes: a
    // connection that sends without pause is read a slice per turn of the event loop,
    // and waits for the others in between.
    socket->setSocketOption(QAbstractSocket::ReceiveBufferSizeSocketOption,
                            bounds::kReceiveBufferBytes);
    // Connected before the HTTP server connects its own slot, so the gate sees
    // every chunk of data first.
    new ConnectionGate(socket, this, m_maxBodyBytes, m_tokenCheck);
    addPendingConnection(socket);
}

bool RequestGate::reserveAnonymous(qint64 bytes)
{
    if (m_anonymousBytes + bytes > bounds::kMaxAnonymousTotalBytes)
        return false;
    m_anonymousBytes += bytes;
    return true;
}

ConnectionGate::ConnectionGate(QTcpSocket* socket, RequestGate* server, qint64 maxBodyBytes,
                               const RequestGate::TokenCheck& tokenCheck)
    : QObject(socket), m_socket(socket), m_server(server), m_maxBodyBytes(maxBodyBytes),
      m_tokenCheck(tokenCheck)
{
    connect(socket, &QTcpSocket::readyRead, this, &ConnectionGate::onReadyRead);
    // Traffic either way counts: a long download sends nothing from the client.
    m_idle.setSingleShot(true);
    m_idle.setInterval(bounds::kIdleTimeout);
    connect(&m_idle, &QTimer::timeout, this, [this] {
        // Between requests the server may still owe an answer (a login waits for its
        // password check), so only a request left unfinished, or a connection that
        // never sent one, counts as idle.
        const bool unfinished = !m_sawRequest || !m_head.isEmpty() || m_phase == Phase::Body ||
                                m_phase == Phase::Chunked || m_phase == Phase::Drain;
        if (!unfinished)
            return;
        qCDebug(lcServer).noquote() << QStringLiteral("[HTTP] Closed an idle connection");
        abortLater();
    });
    connect(socket, &QTcpSocket::bytesWritten, &m_idle, qOverload<>(&QTimer::start));
    m_idle.start();
}

ConnectionGate::~ConnectionGate()
{
    release();
}

void ConnectionGate::release()
{
    m_server->releaseAnonymous(m_reserved);
    m_reserved = 0;
}

void ConnectionGate::onReadyRead()
{
    if (m_phase == Phase::Passthrough || m_phase == Phase::Closed)
        return;
    m_idle.start();
    if (m_phase == Phase::Drain) {
        m_bodyLeft -= m_socket->bytesAvailable();
        swallow();
        if (m_bodyLeft <= 0)
            refuse(m_drainStatus, m_drainReason, m_drainBody);
        return;
    }
    const QByteArray chunk = m_socket->peek(m_socket->bytesAvailable());
    qsizetype i = 0;
    while (i < chunk.size()) {
        switch (m_phase) {
        case Phase::Head: {
            if (m_head.isEmpty())
                m_headStart = i;
            const qsizetype before = m_head.size();
            m_head.append(chunk.constData() + i, chunk.size() - i);
            const qsizetype end = m_head.indexOf("\r\n\r\n", qMax<qsizetype>(0, before - 3));
            if (end < 0) {
                if (m_head.size() > kMaxHeadBytes) {
                    qCWarning(lcServer).noquote()
                        << QStringLiteral("[HTTP] Request head too large; connection closed");
                    abortLater();
                    return;
                }
                i = chunk.size();
                m_headStart = -1;
                break;
            }
            const qsizetype headSize = end + 4;
            i += headSize - before;
            const QByteArray head = m_head.left(headSize);
            m_head.clear();
            if (!onHead(head, chunk.size() - i))
                return;
            break;
        }
        case Phase::Body: {
            const qint64 take = qMin<qint64>(m_bodyLeft, chunk.size() - i);
            i += take;
            m_bodyLeft -= take;
            if (m_bodyLeft == 0) {
                // The HTTP server takes the whole body right after this.
                release();
                m_phase = Phase::Head;
            }
            break;
        }
        case Phase::Chunked:
            // Chunk framing is left to the HTTP server; only the size is watched.
            m_chunkedBytes += chunk.size() - i;
            i = chunk.size();
            if (m_chunkedBytes > (m_reserved > 0 ? m_reserved : m_maxBodyBytes)) {
                qCWarning(lcServer).noquote()
                    << QStringLiteral("[HTTP] Chunked body over the limit; connection closed");
                abortLater();
                return;
            }
            break;
        default:
            return;
        }
    }
}

bool ConnectionGate::onHead(const QByteArray& text, qsizetype restInChunk)
{
    m_sawRequest = true;
    const Head head = parseHead(text);
    if (head.upgrade == "websocket") {
        const QUrl url(QString::fromLatin1(head.target));
        const QString token =
            QUrlQuery(url).queryItemValue(QStringLiteral("token"), QUrl::FullyDecoded);
        if (url.path() == QStringLiteral("/ws") && !token.isEmpty() && m_tokenCheck(token)) {
            m_phase = Phase::Passthrough;
            return false;
        }
        qCWarning(lcServer).noquote()
            << QStringLiteral("[WS] Refused a connection without a valid token");
        if (m_headStart > 0) {
            abortLater();
            return false;
        }
        swallow();
        refuse(401, "Unauthorized", R"({"error":"未授权"})");
        return false;
    }
    // A request without a valid token only logs in or registers: a small body, and
    // all such bodies together within a total.
    const bool anonymous = head.bearer.isEmpty() || !m_tokenCheck(QString::fromLatin1(head.bearer));
    const qint64 maxBody = anonymous ? bounds::kMaxAnonymousBodyBytes : m_maxBodyBytes;
    const bool chunked = head.transferEncoding.contains("chunked");
    if (!chunked && head.contentLength > maxBody)
        return refuseBody(head.contentLength, restInChunk, 413, "Payload Too Large",
                          R"({"error":"文件过大"})");
    release();
    if (anonymous && (chunked || head.contentLength > 0)) {
        const qint64 wanted = chunked ? maxBody : head.contentLength;
        if (!m_server->reserveAnonymous(wanted)) {
            qCWarning(lcServer).noquote()
                << QStringLiteral("[HTTP] Too many unfinished requests without a token");
            if (chunked) {
                abortLater();
                return false;
            }
            return refuseBody(head.contentLength, restInChunk, 503, "Service Unavailable",
                              R"({"error":"服务器繁忙，请稍后再试"})");
        }
        m_reserved = wanted;
    }
    if (chunked) {
        m_phase = Phase::Chunked;
        m_chunkedBytes = 0;
        return true;
    }
    m_bodyLeft = head.contentLength;
    m_phase = m_bodyLeft > 0 ? Phase::Body : Phase::Head;
    return true;
}

bool ConnectionGate::refuseBody(qint64 contentLength, qsizetype restInChunk, int status,
                                const QByteArray& reason, const QByteArray& body)
{
    qCWarning(lcServer).noquote()
        << QStringLiteral("[HTTP] Refused a body of %1 bytes").arg(contentLength);
    // Bytes of an earlier request share this chunk: they cannot be told apart
    // from this one any more, so the connection goes.
    if (m_headStart > 0) {
        abortLater();
        return false;
    }
    swallow();
    m_bodyLeft = contentLength - restInChunk;
    if (m_bodyLeft <= 0 || contentLength > kMaxDrainBytes) {
        refuse(status, reason, body);
        return false;
    }
    m_drainStatus = status;
    m_drainReason = reason;
    m_drainBody = body;
    m_phase = Phase::Drain;
    return false;
}

void ConnectionGate::swallow()
{
    // The HTTP server keeps a read transaction open while a request is incomplete;
    // committing it lets the discarded bytes go instead of piling up for a rollback.
    if (m_socket->isTransactionStarted())
        m_socket->commitTransaction();
    m_socket->skip(m_socket->bytesAvailable());
}

void ConnectionGate::refuse(int status, const QByteArray& reason, const QByteArray& body)
{
    m_phase = Phase::Closed;
    QByteArray reply =
        "HTTP/1.1 " + QByteArray::number(status) + ' ' + reason +
        "\r\nContent-Type: application/json\r\nContent-Length: " + QByteArray::number(body.size()) +
        "\r\nConnection: close\r\n\r\n" + body;
    m_socket->write(reply);
    m_socket->disconnectFromHost();
}

void ConnectionGate::abortLater()
{
    m_phase = Phase::Closed;
    QMetaObject::invokeMethod(m_socket, &QTcpSocket::abort, Qt::QueuedConnection);
}
