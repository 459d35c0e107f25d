// quorra-server's bounds on what one user or connection may cost, each tried at the
// bound on the real binary over loopback.

#include "bounds.h"
#include "server_client.h"
#include "test_server.h"

#include <QDir>
#include <QFileInfo>
#include <QSignalSpy>
#include <QTcpSocket>
#include <QTest>

#define JCOMPARE(actual, expected)                                                                 \
    QCOMPARE(QString::fromStdString(Json(actual).dump()),                                          \
             QString::fromStdString(Json(expected).dump()))

class ServerBoundsTest : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();

    void longCjkMessageArrivesWhole();
    void oldestSessionGoesPastSocketBound();
    void malformedFrameWarningsAreRateLimited();
    void keptFramesBoundByCount();
    void keptFramesBoundByBytes();
    void acknowledgedFramesMakeRoom();
    void logIsCopiedBackWhileRunning();
    void sessionThatDoesNotReadIsClosed();
    void anonymousBodyBound();
    void anonymousBodiesTogether();
    void silentConnectionIsClosed();
    void uploadsPerHour();
    void failedLoginsPerAccount();
    void failedLoginsPerAddress();
    // Last: it leaves this test's address over its bound of failed logins.
    void loginStormIsBounded();

private:
    struct User {
        QString id;
        QString name;
        QString token;
    };
    User newUser(const QString& prefix);
    // Waits until everything `from` sent before has been handled by the server.
    static void settle(WsClient& from);
    // Sends `to` (offline) as many kept frames as a user may have, payloads "0", "1", …
    static void fillKeptFrames(WsClient& from, const std::string& to);
    int outputCount(const QString& text) const { return m_server.output().count(text); }

    TestServer m_server;
    std::unique_ptr<HttpClient> m_http;
    int m_count = 0;
};

void ServerBoundsTest::initTestCase()
{
    QVERIFY2(m_server.start(), qPrintable(m_server.output()));
    m_http = std::make_unique<HttpClient>(m_server.baseUrl());
}

ServerBoundsTest::User ServerBoundsTest::newUser(const QString& prefix)
{
    const QString name = QStringLiteral("%1-%2").arg(prefix).arg(++m_count);
    const Json reply = m_http->registerUser(name);
    if (!reply.is_object())
        return {};
    return {QString::fromStdString(reply["user_id"].get<std::string>()), name,
            QString::fromStdString(reply["token"].get<std::string>())};
}

void ServerBoundsTest::settle(WsClient& from)
{
    from.send(Json{{"type", "ping"}});
    QVERIFY(from.take("pong", 60000));
}

void ServerBoundsTest::fillKeptFrames(WsClient& from, const std::string& to)
{
    // Many frames per message, as a client may send them.
    QStringList batch;
    for (qint64 i = 0; i < bounds::kMaxKeptFrames; ++i) {
        batch << QString::fromStdString(
            Json{{"type", "chat-relay"}, {"to", to}, {"payload", std::to_string(i)}}.dump());
        if (batch.size() == 500) {
            from.sendText(batch.join('\n'));
            batch.clear();
        }
    }
    from.sendText(batch.join('\n'));
    settle(from);
}

void ServerBoundsTest::longCjkMessageArrivesWhole()
{
    // 180,000 three-byte characters: over 512 KiB, where a split frame could cut one.
    const User a = newUser(QStringLiteral("cjk"));
    const User b = newUser(QStringLiteral("cjk"));
    WsClient wa, wb;
    QVERIFY(wa.open(m_server.port(), a.token));
    QVERIFY(wb.open(m_server.port(), b.token));
    QString content;
    content.reserve(180000);
    for (int i = 0; i < 180000; ++i)
        content.append(QChar(0x4e00 + i % 0x5000));
    QSignalSpy closed(&wb.socket, &QWebSocket::disconnected);
    // As the client sends it: in one frame (Qt cannot take a character split across frames).
    wa.socket.setOutgoingFrameSize(bounds::kOutgoingFrameBytes);
    wa.send(Json{{"type", "chat-relay"},
                 {"to", b.id.toStdString()},
                 {"payload", Json{{"content", content.toStdString()}}.dump()}});
    const auto frame = wb.take("chat-relay", 30000);
    QVERIFY2(frame, qPrintable(wb.socket.closeReason()));
    QCOMPARE(QString::fromStdString(
                 Json::parse((*frame)["payload"].get<std::string>())["content"].get<std::string>()),
             content);
    QVERIFY(closed.isEmpty());
    QVERIFY(wb.isConnected());
}

void ServerBoundsTest::oldestSessionGoesPastSocketBound()
{
    const User a = newUser(QStringLiteral("socks"));
    std::vector<std::unique_ptr<WsClient>> sessions;
    for (int i = 0; i < bounds::kMaxSocketsPerUser; ++i) {
        sessions.push_back(std::make_unique<WsClient>());
        QVERIFY(sessions.back()->open(m_server.port(), a.token));
    }
    for (const auto& session : sessions)
        QVERIFY(session->isConnected());
    // One more: the oldest goes, the rest stay.
    sessions.push_back(std::make_unique<WsClient>());
    QVERIFY(sessions.back()->open(m_server.port(), a.token));
    QTRY_VERIFY(!sessions.front()->isConnected());
    for (size_t i = 1; i < sessions.size(); ++i) {
        sessions[i]->send(Json{{"type", "ping"}});
        QVERIFY(sessions[i]->take("pong"));
    }
}

void ServerBoundsTest::malformedFrameWarningsAreRateLimited()
{
    const User a = newUser(QStringLiteral("noisy"));
    WsClient wa;
    QVERIFY(wa.open(m_server.port(), a.token));
    const QString line = QStringLiteral("[WS] Dropped a malformed frame from %1").arg(a.id.left(8));
    for (int i = 0; i < bounds::kMaxFrameWarnings; ++i)
        wa.sendText(QStringLiteral("not json"));
    settle(wa);
    QTRY_COMPARE(outputCount(line), bounds::kMaxFrameWarnings);
    for (int i = 0; i < 500; ++i)
        wa.sendText(QStringLiteral("not json"));
    wa.socket.sendBinaryMessage("\x01");
    settle(wa);
    // The server has written what it wrote for them before the pong.
    QTest::qWait(200);
    QCOMPARE(outputCount(line), bounds::kMaxFrameWarnings);
    QVERIFY(!m_server.output().contains(
        QStringLiteral("[WS] Dropped a binary message from %1").arg(a.id.left(8))));
    QVERIFY(wa.isConnected());
}

void ServerBoundsTest::keptFramesBoundByCount()
{
    const User a = newUser(QStringLiteral("kc"));
    const User b = newUser(QStringLiteral("kc")); // offline throughout
    WsClient wa;
    QVERIFY(wa.open(m_server.port(), a.token));
    const std::string to = b.id.toStdString();
    fillKeptFrames(wa, to);
    QVERIFY(wa.pending("relay-refused").isEmpty());

    // One more is refused to the sender, naming the message.
    wa.send(Json{{"type", "chat-relay"}, {"to", to}, {"payload", R"({"id":"m-over"})"}});
    const auto refused = wa.take("relay-refused");
    QVERIFY(refused);
    JCOMPARE((*refused)["payload"]["to"], to);
    JCOMPARE((*refused)["payload"]["id"], "m-over");
    // Frames that are not kept still pass to an offline user without a refusal.
    wa.send(Json{{"type", "typing"}, {"to", to}});
    settle(wa);
    QVERIFY(wa.pending("relay-refused").isEmpty());

    // The receiver gets exactly the kept ones; then there is room again.
    WsClient wb;
    QVERIFY(wb.open(m_server.port(), b.token));
    QVERIFY(wb.take("offline-count", 30000));
    QCOMPARE(wb.pending("chat-relay").size(), qsizetype(bounds::kMaxKeptFrames));
    JCOMPARE(wb.pending("chat-relay").last()["payload"],
             std::to_string(bounds::kMaxKeptFrames - 1));
    wb.close();
    wa.send(Json{{"type", "chat-relay"}, {"to", to}, {"payload", "again"}});
    settle(wa);
    QVERIFY(wa.pending("relay-refused").isEmpty());
}

void ServerBoundsTest::acknowledgedFramesMakeRoom()
{
    const User a = newUser(QStringLiteral("ka"));
    const User b = newUser(QStringLiteral("ka"));
    WsClient wa;
    QVERIFY(wa.open(m_server.port(), a.token));
    const std::string to = b.id.toStdString();
    fillKeptFrames(wa, to);
    QVERIFY(wa.pending("relay-refused").isEmpty());

    // A client that acknowledges takes the first pages and acknowledges part of them:
    // exactly that many frames fit again.
    WsClient wb;
    QVERIFY(wb.open(m_server.port(), b.token, true));
    QTRY_VERIFY_WITH_TIMEOUT(wb.pending("chat-relay").size() >= 300, 30000);
    constexpr int acknowledged = 300;
    wb.ack(wb.pending("chat-relay")[acknowledged - 1]["seq"].get<int64_t>());
    settle(wb);
    for (int i = 0; i < acknowledged; ++i)
        wa.send(Json{{"type", "chat-relay"}, {"to", to}, {"payload", "more"}});
    settle(wa);
    QVERIFY(wa.pending("relay-refused").isEmpty());
    wa.send(Json{{"type", "chat-relay"}, {"to", to}, {"payload", R"({"id":"m-over"})"}});
    QVERIFY(wa.take("relay-refused"));
}

void ServerBoundsTest::keptFramesBoundByBytes()
{
    const User a = newUser(QStringLiteral("kb"));
    const User b = newUser(QStringLiteral("kb"));
    WsClient wa;
    QVERIFY(wa.open(m_server.port(), a.token));
    const std::string to = b.id.toStdString();
    // Frames whose kept form (with "from" added) is a quarter of the bound each.
    const auto frameOfKeptSize = [&](qint64 size) {
        Json kept{
            {"type", "chat-relay"}, {"from", a.id.toStdString()}, {"to", to}, {"payload", ""}};
        const qint64 overhead = qint64(kept.dump().size());
        return Json{{"type", "chat-relay"},
                    {"to", to},
                    {"payload", std::string(size_t(size - overhead), 'x')}};
    };
    const qint64 quarter = bounds::kMaxKeptBytes / 4;
    for (int i = 0; i < 4; ++i)
        wa.send(frameOfKeptSize(quarter));
    settle(wa);
    QVERIFY(wa.pending("relay-refused").isEmpty()); // exactly at the bound
    wa.send(Json{{"type", "key-exchange"}, {"to", to}, {"payload", "{}"}});
    QVERIFY(wa.take("relay-refused", 30000));

    WsClient wb;
    QVERIFY(wb.open(m_server.port(), b.token));
    QVERIFY(wb.take("offline-count", 30000));
    QCOMPARE(wb.pending("chat-relay").size(), 4);
    QVERIFY(wb.pending("key-exchange").isEmpty());
}

// What is kept goes to the database's write-ahead log first; the log is copied into
// the database file on a thread of its own while the server runs, so it does not grow
// with everything ever written.
void ServerBoundsTest::logIsCopiedBackWhileRunning()
{
    // A server of its own: a fresh database file grows only by what is copied into it.
    TestServer server;
    QVERIFY(server.start());
    HttpClient http(server.baseUrl());
    const Json a = http.registerUser(QStringLiteral("log-a"));
    const Json b = http.registerUser(QStringLiteral("log-b")); // offline: everything is kept
    QVERIFY(a.is_object() && b.is_object());
    WsClient wa;
    QVERIFY(wa.open(server.port(), QString::fromStdString(a["token"].get<std::string>())));
    const QString database = QDir(server.dataDir()).filePath(QStringLiteral("server.db"));
    const qint64 before = QFileInfo(database).size();
    const qint64 written = 8 * 1024 * 1024;
    const std::string payload(256 * 1024, 'x');
    for (qint64 sent = 0; sent < written; sent += qint64(payload.size()))
        wa.send(Json{{"type", "chat-relay"}, {"to", b["user_id"]}, {"payload", payload}});
    settle(wa);
    QVERIFY(wa.pending("relay-refused").isEmpty());
    QTRY_VERIFY_WITH_TIMEOUT(QFileInfo(database).size() > before + written / 2, 20000);
}

void ServerBoundsTest::sessionThatDoesNotReadIsClosed()
{
    const User reader = newUser(QStringLiteral("slow"));
    const User sender = newUser(QStringLiteral("fast"));
    WsClient ws;
    QVERIFY(ws.open(m_server.port(), sender.token));

    // A session opened by hand that never reads what it is sent.
    QTcpSocket slow;
    slow.setReadBufferSize(4096);
    slow.connectToHost(QHostAddress::LocalHost, m_server.port());
    QVERIFY(slow.waitForConnected(5000));
    slow.write("GET /ws?token=" + reader.token.toLatin1() +
               " HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
               "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n");
    QTRY_VERIFY(slow.peek(12) == "HTTP/1.1 101");
    // The session is open once the server has sent its first frames.
    QTRY_VERIFY(slow.bytesAvailable() > slow.peek(4096).indexOf("\r\n\r\n") + 4);

    const QString closed =
        QStringLiteral("[WS] Closed a session of %1 that does not read what it is sent")
            .arg(reader.id.left(8));
    const std::string to = reader.id.toStdString();
    const std::string chunk(1024 * 1024, 'x');
    // Far below the bound nothing happens; the kernel's buffers take the first few MiB.
    for (int i = 0; i < 4; ++i)
        ws.send(Json{{"type", "typing"}, {"to", to}, {"payload", chunk}});
    settle(ws);
    QVERIFY(!m_server.output().contains(closed));

    // Past the bound (plus what the kernel holds) the session is closed.
    int sent = 4;
    while (!m_server.output().contains(closed) && sent < 200) {
        ws.send(Json{{"type", "typing"}, {"to", to}, {"payload", chunk}});
        settle(ws);
        ++sent;
    }
    QVERIFY2(m_server.output().contains(closed), qPrintable(QString::number(sent)));
    QVERIFY(sent * qint64(chunk.size()) > bounds::kMaxUnreadOutputBytes);

    // The reader counts as offline again: what is sent to keep is kept for it.
    ws.send(Json{{"type", "chat-relay"}, {"to", to}, {"payload", "kept"}});
    settle(ws);
    WsClient again;
    QVERIFY(again.open(m_server.port(), reader.token));
    // An old client is served its backlog once the server stops waiting for its hello.
    const auto kept = again.take("chat-relay", 15000);
    QVERIFY(kept);
    JCOMPARE((*kept)["payload"], "kept");
    QVERIFY(ws.isConnected());
}

namespace {

HttpResult login(HttpClient& http, const QString& name, const QString& password)
{
    return http.sendJson(
        "POST", "/api/login",
        Json{{"username", name.toStdString()}, {"password", password.toStdString()}});
}

} // namespace

namespace {

// A raw connection that has sent the head of a request and `bodyBytes` of its body.
std::unique_ptr<QTcpSocket> startRequest(quint16 port, const QByteArray& path, qint64 length,
                                         const QByteArray& body = {},
                                         const QByteArray& extraHeaders = {})
{
    auto socket = std::make_unique<QTcpSocket>();
    socket->connectToHost(QHostAddress::LocalHost, port);
    if (!socket->waitForConnected(5000))
        return nullptr;
    socket->write("POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + extraHeaders +
                  "Content-Type: application/json\r\nContent-Length: " +
                  QByteArray::number(length) + "\r\n\r\n" + body);
    socket->flush();
    return socket;
}

int statusOf(QTcpSocket& socket, int timeoutMs = 10000)
{
    QDeadlineTimer deadline(timeoutMs);
    while (!socket.canReadLine() && !deadline.hasExpired())
        QTest::qWait(5);
    return socket.canReadLine() ? socket.readLine().split(' ').value(1).toInt() : 0;
}

} // namespace

void ServerBoundsTest::anonymousBodyBound()
{
    // Without a token: a registration body exactly at the bound is read (the name is
    // taken), one byte more is refused before it is read.
    const User a = newUser(QStringLiteral("body"));
    const QByteArray head = R"({"username":")" + a.name.toUtf8() + R"(","password":"x"})";
    const QByteArray atBound = head + QByteArray(bounds::kMaxAnonymousBodyBytes - head.size(), ' ');
    QCOMPARE(m_http->send("POST", "/api/register", atBound).status, 409);
    QCOMPARE(m_http->send("POST", "/api/register", atBound + ' ').status, 413);
    // With a valid token the body may be as large as an upload.
    QCOMPARE(m_http->send("POST", "/api/groups/leave", atBound + ' ', a.token).status, 400);
}

void ServerBoundsTest::anonymousBodiesTogether()
{
    const User a = newUser(QStringLiteral("total"));
    // Requests without a token that announce bodies and send none hold their room.
    const qint64 each = bounds::kMaxAnonymousBodyBytes;
    const int fit = int(bounds::kMaxAnonymousTotalBytes / each);
    std::vector<std::unique_ptr<QTcpSocket>> held;
    for (int i = 0; i < fit; ++i) {
        held.push_back(startRequest(m_server.port(), "/api/login", each));
        QVERIFY(held.back());
    }
    auto over = startRequest(m_server.port(), "/api/login", each, QByteArray(each, ' '));
    QVERIFY(over);
    QCOMPARE(statusOf(*over), 503);
    for (const auto& socket : held)
        QCOMPARE(socket->state(), QAbstractSocket::ConnectedState);
    // A caller with a token is not held back.
    QCOMPARE(m_http->send("GET", "/api/user?id=" + a.id, {}, a.token).status, 200);
    // Room comes back as those connections go.
    held.front()->abort();
    held.erase(held.begin());
    QTest::qWait(100);
    auto next = startRequest(m_server.port(), "/api/register", 2, "{}");
    QVERIFY(next);
    QCOMPARE(statusOf(*next), 400);
}

void ServerBoundsTest::silentConnectionIsClosed()
{
    // Half a request, then nothing; or nothing at all: closed after the idle timeout.
    auto half = startRequest(m_server.port(), "/api/login", 100, "{");
    QVERIFY(half);
    QTcpSocket silent;
    silent.connectToHost(QHostAddress::LocalHost, m_server.port());
    QVERIFY(silent.waitForConnected(5000));
    QSignalSpy halfClosed(half.get(), &QTcpSocket::disconnected);
    QSignalSpy silentClosed(&silent, &QTcpSocket::disconnected);
    const auto timeout =
        std::chrono::duration_cast<std::chrono::milliseconds>(bounds::kIdleTimeout).count();
    QTest::qWait(int(timeout / 2));
    QVERIFY(halfClosed.isEmpty() && silentClosed.isEmpty());
    QTRY_VERIFY_WITH_TIMEOUT(!halfClosed.isEmpty() && !silentClosed.isEmpty(), int(timeout));
}

void ServerBoundsTest::uploadsPerHour()
{
    const User a = newUser(QStringLiteral("uploads"));
    for (int i = 0; i < bounds::kMaxUploadsPerHour; ++i)
        QCOMPARE(m_http->upload(QStringLiteral("f.txt"), "x", a.token).status, 200);
    QCOMPARE(m_http->upload(QStringLiteral("f.txt"), "x", a.token).status, 429);
    // Another user still uploads.
    const User b = newUser(QStringLiteral("uploads"));
    QCOMPARE(m_http->upload(QStringLiteral("f.txt"), "x", b.token).status, 200);
}

void ServerBoundsTest::failedLoginsPerAccount()
{
    const User a = newUser(QStringLiteral("guess"));
    const User other = newUser(QStringLiteral("guess"));
    for (int i = 0; i < bounds::kMaxFailedLoginsPerAccount; ++i)
        QCOMPARE(login(*m_http, a.name, QStringLiteral("wrong")).status, 401);
    // Past the bound even the right password is refused, without being checked.
    const HttpResult refused = login(*m_http, a.name, QStringLiteral("secret"));
    QCOMPARE(refused.status, 429);
    QCOMPARE(QString::fromStdString(refused.json().value("error", "")),
             QStringLiteral("登录失败次数过多，请稍后再试"));
    // Another account from the same address is not affected.
    QCOMPARE(login(*m_http, other.name, QStringLiteral("secret")).status, 200);
}

namespace {

// A login sent from another loopback address than the one the other tests use, so
// only this test's failures count for it: the status and the body of the answer.
std::pair<int, Json> loginFrom(const QHostAddress& from, quint16 port, const QString& name,
                               const QString& password)
{
    QTcpSocket socket;
    if (!socket.bind(from))
        return {0, nullptr};
    socket.connectToHost(QHostAddress::LocalHost, port);
    if (!socket.waitForConnected(5000))
        return {0, nullptr};
    const QByteArray body = QByteArray::fromStdString(
        Json{{"username", name.toStdString()}, {"password", password.toStdString()}}.dump());
    socket.write("POST /api/login HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                 "Content-Type: application/json\r\nContent-Length: " +
                 QByteArray::number(body.size()) + "\r\n\r\n" + body);
    // The head, then as much body as it announces.
    QByteArray answer;
    qsizetype split = -1;
    qint64 length = -1;
    QDeadlineTimer deadline(30000);
    while (!deadline.hasExpired() && (length < 0 || answer.size() < split + 4 + length)) {
        socket.waitForReadyRead(100);
        answer += socket.readAll();
        split = answer.indexOf("\r\n\r\n");
        if (split >= 0 && length < 0) {
            const qsizetype at = answer.toLower().indexOf("content-length:");
            length =
                at >= 0 && at < split
                    ? answer.mid(at + 15, answer.indexOf('\r', at) - at - 15).trimmed().toLongLong()
                    : 0;
        }
    }
    if (length < 0)
        return {0, nullptr};
    return {answer.split(' ').value(1).toInt(),
            Json::parse(answer.mid(split + 4, length).toStdString(), nullptr, false)};
}

} // namespace

void ServerBoundsTest::failedLoginsPerAddress()
{
    const QHostAddress from(QStringLiteral("127.0.0.2"));
    const User a = newUser(QStringLiteral("addr"));
    // Failures spread over many names, each far from its own bound.
    for (int i = 0; i < bounds::kMaxFailedLoginsPerAddress; ++i)
        QCOMPARE(loginFrom(from, m_server.port(), QStringLiteral("nobody-%1").arg(i),
                           QStringLiteral("wrong"))
                     .first,
                 401);
    // Past the bound this address is refused, even with the right password.
    const auto [status, body] = loginFrom(from, m_server.port(), a.name, QStringLiteral("secret"));
    QCOMPARE(status, 429);
    QCOMPARE(QString::fromStdString(body.value("error", "")),
             QStringLiteral("登录失败次数过多，请稍后再试"));
    // The same account from another address still logs in.
    QCOMPARE(login(*m_http, a.name, QStringLiteral("secret")).status, 200);
}

void ServerBoundsTest::loginStormIsBounded()
{
    const User a = newUser(QStringLiteral("storm"));
    // More logins at once than the workers and their queue take: raw connections, so
    // none waits for another.
    const int storm = bounds::kPasswordWorkers + bounds::kMaxQueuedPasswordChecks + 30;
    std::vector<std::unique_ptr<QTcpSocket>> sockets;
    for (int i = 0; i < storm; ++i) {
        const QByteArray body = QByteArray::fromStdString(
            Json{{"username", "nobody-" + std::to_string(i)}, {"password", "x"}}.dump());
        auto socket = std::make_unique<QTcpSocket>();
        socket->connectToHost(QHostAddress::LocalHost, m_server.port());
        QVERIFY(socket->waitForConnected(5000));
        socket->write("POST /api/login HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                      "Content-Type: application/json\r\nContent-Length: " +
                      QByteArray::number(body.size()) + "\r\n\r\n" + body);
        sockets.push_back(std::move(socket));
    }
    QMap<int, int> statuses;
    for (const auto& socket : sockets) {
        QTRY_VERIFY_WITH_TIMEOUT(socket->peek(64).contains("\r\n"), 60000);
        statuses[socket->readLine().split(' ').value(1).toInt()] += 1;
    }
    QVERIFY2(statuses.value(503) > 0, qPrintable(QString::number(statuses.value(401))));
    QCOMPARE(statuses.value(503) + statuses.value(401), storm);
    QVERIFY(statuses.value(401) >= bounds::kPasswordWorkers + bounds::kMaxQueuedPasswordChecks);

    // This address has failed far more often than its bound allows.
    QCOMPARE(login(*m_http, a.name, QStringLiteral("secret")).status, 429);
    QVERIFY(m_server.isRunning());
}

QTEST_GUILESS_MAIN(ServerBoundsTest)
#include "tst_server_bounds.moc"
