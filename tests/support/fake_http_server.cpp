/*
 * Every request arrives at one catch-all handler. That handler records the request, chooses a
 * reply, and either writes the reply at once or parks the responder until releaseHeld. A custom
 * handler wins over a per-path canned reply, and a canned reply wins over the fallback. The
 * redirect Location set by redirectAll goes out only with the fallback.
 */
#include "fake_http_server.h"

#include <QHttpServerRequest>
#include <QHttpServerResponder>
#include <utility>

namespace {

// Methods other than these four are all recorded as "OTHER".
QByteArray methodName(QHttpServerRequest::Method method)
{
    switch (method) {
    case QHttpServerRequest::Method::Get:
        return "GET";
    case QHttpServerRequest::Method::Post:
        return "POST";
    case QHttpServerRequest::Method::Put:
        return "PUT";
    case QHttpServerRequest::Method::Delete:
        return "DELETE";
    default:
        return "OTHER";
    }
}

// The reply, with a Location header when it redirects.
void writeReply(QHttpServerResponder& responder, const CannedReply& reply,
                const QByteArray& location)
{
    // The int status is cast straight to the responder's enum, so any code, a 3xx included, is
    // sent as given.
    const auto status = static_cast<QHttpServerResponder::StatusCode>(reply.status);
    if (location.isEmpty())
        responder.write(reply.body, reply.contentType, status);
    else
        responder.write(reply.body, {{"Content-Type", reply.contentType}, {"Location", location}},
                        status);
}

} // namespace

std::optional<QByteArray> ReceivedRequest::header(const QByteArray& name) const
{
    // When a header name repeats, the first one in sent order is returned.
    const qsizetype at = headerIndex(name);
    return at < 0 ? std::nullopt : std::optional<QByteArray>(headers[at].second);
}

qsizetype ReceivedRequest::headerIndex(const QByteArray& name) const
{
    for (qsizetype i = 0; i < headers.size(); ++i)
        if (headers[i].first.compare(name, Qt::CaseInsensitive) == 0)
            return i;
    return -1;
}

FakeHttpServer::FakeHttpServer()
{
    // With no routes added, every request lands in the missing handler, so per-path dispatch
    // happens here through m_replies.
    m_server.setMissingHandler(
        [this](const QHttpServerRequest& request, QHttpServerResponder&& responder) {
            ReceivedRequest received;
            received.method = methodName(request.method());
            received.path = request.url().path();
            received.query = request.url().query(QUrl::FullyEncoded);
            received.headers = request.headers();
            received.body = request.body();
            m_requests << received;

            // Example: with a handler set, a request to /a that has its own canned reply still
            // gets the handler's reply and no Location. With neither a handler nor a reply for the
            // path, the request gets m_fallback plus m_location, and m_location is empty unless
            // redirectAll ran.
            const auto own = m_replies.constFind(received.path);
            const CannedReply reply = m_handler             ? m_handler(received)
                                      : own != m_replies.cend() ? *own
                                                                : m_fallback;
            const QByteArray location =
                m_handler || own != m_replies.cend() ? QByteArray() : m_location;
            if (m_hold) {
                // The responder is move-only, so it is wrapped in a shared_ptr to be kept in the
                // list. The reply is chosen now, so later changes to the replies do not affect
                // requests already held.
                m_held.append({std::make_shared<QHttpServerResponder>(std::move(responder)), reply,
                               location});
                return;
            }
            writeReply(responder, reply, location);
        });
    // Port 0 asks the system for a free port. listen returns 0 when it fails, and port() then
    // reports 0.
    m_port = m_server.listen(QHostAddress::LocalHost, 0);
}

QUrl FakeHttpServer::origin() const
{
    return QUrl(QStringLiteral("http://127.0.0.1:%1").arg(m_port));
}

void FakeHttpServer::pointClientsHere() const
{
    qputenv("QUORRA_SERVER_HOST", "127.0.0.1");
    qputenv("QUORRA_SERVER_PORT", QByteArray::number(m_port));
}

void FakeHttpServer::releaseHeld()
{
    // m_held is emptied before any reply goes out, so each held request is answered once and later
    // holds start a new list.
    const QList<Held> held = std::exchange(m_held, {});
    for (const Held& h : held)
        writeReply(*h.responder, h.reply, h.location);
}

QList<ReceivedRequest> FakeHttpServer::requestsTo(const QString& path) const
{
    QList<ReceivedRequest> matching;
    for (const auto& request : m_requests)
        if (request.path == path)
            matching << request;
    return matching;
}
