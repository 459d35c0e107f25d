#pragma once

// A scripted HTTP server on loopback: answers each path with a canned reply and keeps
// every request it received, so a test can check both what the client sent and how it
// handles what came back.

#include <QHash>
#include <QHttpServer>
#include <QHttpServerRequest>
#include <QHttpServerResponder>
#include <QList>

struct CannedReply {
    int status = 200;
    QByteArray contentType = "application/json";
    QByteArray body;
};

struct ReceivedRequest {
    QByteArray method;
    QString path;
    QString query;                         // as sent, percent-encoded
    QHash<QByteArray, QByteArray> headers; // lower-case names
    QByteArray body;
};

class FakeHttpServer {
public:
    FakeHttpServer()
    {
        m_server.setMissingHandler(
            [this](const QHttpServerRequest& request, QHttpServerResponder&& responder) {
                ReceivedRequest received;
                received.method = methodName(request.method());
                received.path = request.url().path();
                received.query = request.url().query(QUrl::FullyEncoded);
                for (const auto& [name, value] : request.headers())
                    received.headers.insert(name.toLower(), value);
                received.body = request.body();
                m_requests << received;

                const CannedReply reply =
                    m_replies.value(received.path, CannedReply{404, "text/plain", "no route"});
                responder.write(reply.body, reply.contentType,
                                static_cast<QHttpServerResponder::StatusCode>(reply.status));
            });
        m_port = m_server.listen(QHostAddress::LocalHost, 0);
        qputenv("QUORRA_SERVER_HOST", "127.0.0.1");
        qputenv("QUORRA_SERVER_PORT", QByteArray::number(m_port));
    }

    quint16 port() const { return m_port; }
    void reply(const QString& path, CannedReply reply) { m_replies.insert(path, std::move(reply)); }
    const QList<ReceivedRequest>& requests() const { return m_requests; }
    QList<ReceivedRequest> requestsTo(const QString& path) const
    {
        QList<ReceivedRequest> matching;
        for (const auto& request : m_requests)
            if (request.path == path)
                matching << request;
        return matching;
    }

private:
    static QByteArray methodName(QHttpServerRequest::Method method)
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

    QHttpServer m_server;
    quint16 m_port = 0;
    QHash<QString, CannedReply> m_replies;
    QList<ReceivedRequest> m_requests;
};
