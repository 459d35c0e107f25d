#pragma once

// A scripted HTTP server on loopback: answers each path with a canned reply and keeps
// every request it received, so a test can check both what the client sent and how it
// handles what came back.

#include <QHash>
#include <QHttpServer>
#include <QHttpServerResponder>
#include <QList>
#include <QPair>
#include <QUrl>
#include <functional>
#include <memory>
#include <optional>

struct CannedReply {
    int status = 200;
    QByteArray contentType = "application/json";
    QByteArray body;
};

struct ReceivedRequest {
    QByteArray method;
    QString path;
    QString query;                                // as sent, percent-encoded
    QList<QPair<QByteArray, QByteArray>> headers; // in the order sent
    QByteArray body;

    // Header names compare without regard to case.
    std::optional<QByteArray> header(const QByteArray& name) const;
    // Where the header stands among the headers, -1 when it is not there.
    qsizetype headerIndex(const QByteArray& name) const;
};

class FakeHttpServer {
public:
    // Listens on a free loopback port; port() is 0 when that failed.
    FakeHttpServer();

    quint16 port() const { return m_port; }
    QUrl origin() const;
    // Points QUORRA_SERVER_HOST/PORT, and so the app's API client, at this server.
    void pointClientsHere() const;

    void reply(const QString& path, CannedReply reply) { m_replies.insert(path, std::move(reply)); }
    // The reply to paths without one of their own (at first 404 "no route").
    void replyToAll(CannedReply reply) { m_fallback = std::move(reply); }
    // Answers every request with a redirect (a 3xx status) to the given address.
    void redirectAll(int status, const QUrl& to)
    {
        m_fallback = {status, "text/plain", QByteArray()};
        m_location = to.toEncoded();
    }

    // Computes each reply from the request instead (a stand-in that checks what it is
    // sent as the real service does); an empty function goes back to the canned replies.
    using Handler = std::function<CannedReply(const ReceivedRequest&)>;
    void answerWith(Handler handler) { m_handler = std::move(handler); }

    // While held, requests are recorded but left unanswered until releaseHeld() gives
    // each the reply it would have had (a service that is still thinking).
    void setHoldReplies(bool hold) { m_hold = hold; }
    qsizetype heldCount() const { return m_held.size(); }
    void releaseHeld();

    const QList<ReceivedRequest>& requests() const { return m_requests; }
    QList<ReceivedRequest> requestsTo(const QString& path) const;
    void clearRequests() { m_requests.clear(); }

private:
    QHttpServer m_server;
    quint16 m_port = 0;
    QHash<QString, CannedReply> m_replies;
    CannedReply m_fallback{404, "text/plain", "no route"};
    QByteArray m_location; // of redirectAll
    Handler m_handler;
    QList<ReceivedRequest> m_requests;
    bool m_hold = false;
    struct Held {
        std::shared_ptr<QHttpServerResponder> responder;
        CannedReply reply;
        QByteArray location;
    };
    QList<Held> m_held;
};
