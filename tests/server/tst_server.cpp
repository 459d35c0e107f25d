// quorra-server end to end: the real binary on loopback, driven over HTTP and WebSocket.

#include "server_client.h"
#include "test_server.h"

#include <QSignalSpy>
#include <QTest>
#include <sys/stat.h>

// Compares JSON values by their compact text, which also shows both sides on failure.
#define JCOMPARE(actual, expected)                                                                 \
    QCOMPARE(QString::fromStdString(Json(actual).dump()),                                          \
             QString::fromStdString(Json(expected).dump()))

namespace {

// `depth` arrays, each inside the one before.
QByteArray nested(int depth)
{
    // The result has exactly `depth` levels of nesting and is 2 × depth bytes long. For example,
    // nested(3) is "[[[]]]". A depth of 0 gives an empty array of bytes, not "[]".
    return QByteArray(depth, '[') + QByteArray(depth, ']');
}

// A bytes literal, embedded NULs included.
template <qsizetype N> QByteArray bytes(const char (&text)[N])
{
    // N counts the NUL that ends the literal, so N - 1 keeps every byte before it, inner NULs
    // included. For example, bytes("a\0.png") is 6 bytes long, where building from a plain char
    // pointer would stop after "a".
    return QByteArray(text, N - 1);
}

// A multipart/form-data body with one "file" field, written by hand so that any
// bytes can stand in the file name.
const QByteArray kBoundary = "b0undary";
// The file name is pasted between quotes with no escaping, so NULs, control bytes and quotes reach
// the server exactly as given. The boundary opens the part and closes the body with a trailing
// "--", as multipart requires.
QByteArray multipartFile(const QByteArray& fileName, const QByteArray& data)
{
    return "--" + kBoundary + "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"" +
           fileName + "\"\r\nContent-Type: application/octet-stream\r\n\r\n" + data + "\r\n--" +
           kBoundary + "--\r\n";
}

} // namespace

// All slots share one server process, started once in initTestCase. Each test therefore makes
// fresh users with unique names, so rows and tests do not see each other's accounts, groups or
// stored frames in the shared database.
class ServerTest : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();

    // Each _data slot fills the table of rows that QTest runs through the slot of the same name,
    // one run per row.
    void protectedCallsNeedToken_data();
    void protectedCallsNeedToken();
    void webSocketRefusesBadToken_data();
    void webSocketRefusesBadToken();
    void accountErrors_data();
    void accountErrors();
    void malformedJsonBody_data();
    void malformedJsonBody();
    void loginAndLookUp();

    void relaysToUserWithServerSetSender();
    void relaysToGroupMembersOnly();
    void outsiderCannotPostThroughPayload_data();
    void outsiderCannotPostThroughPayload();
    void groupFramesReachOnlyMembers();
    void keepsFramesForOfflineUser();
    void presenceGoesToPeersOnly();
    void malformedFramesKeepSessionOpen();
    void refusesDeeplyNestedBodies_data();
    void refusesDeeplyNestedBodies();
    void dropsDeeplyNestedFrames();

    void uploadAndDownload_data();
    void uploadAndDownload();
    void downloadOfUnknownFile_data();
    void downloadOfUnknownFile();
    void uploadOverLimitIsRefused();
    void refusesControlCharactersInFileName_data();
    void refusesControlCharactersInFileName();

    void dataIsPrivate();

    void survivesHostileInput();

private:
    // Holds what a test needs to act as a registered user. Every field is empty when registration
    // failed.
    struct User {
        QString id;
        QString name;
        QString token;
    };
    // Registers a user whose name is made unique by m_count and returns the user's id, name and
    // token.
    User newUser(const QString& prefix);
    // Sends a typing frame from `from` to `to` and waits for it: everything `from`
    // sent before has been handled by the server by then.
    void flush(WsClient& from, WsClient& to, const User& toUser);
    // Waits until the server has ended every session of the user.
    void waitOffline(const User& user);

    // Restarted by keepsFramesForOfflineUser and dataIsPrivate. Those tests expect the data folder
    // and database to be kept across the restart.
    TestServer m_server;
    // Made only after the server has started, because the base URL depends on the port the server
    // got.
    std::unique_ptr<HttpClient> m_http;
    // Counts users made over the whole run. It never resets, so two rows of one data-driven test
    // still get different user names.
    int m_count = 0;
};

void ServerTest::initTestCase()
{
    // When start fails, the server's captured output becomes the failure message.
    QVERIFY2(m_server.start(), qPrintable(m_server.output()));
    // A single HTTP client serves every test, so requests from different tests go over the same
    // client.
    m_http = std::make_unique<HttpClient>(m_server.baseUrl());
}

ServerTest::User ServerTest::newUser(const QString& prefix)
{
    // For example, prefix "a" with m_count at 4 gives the name "a-5".
    const QString name = QStringLiteral("%1-%2").arg(prefix).arg(++m_count);
    const Json reply = m_http->registerUser(name);
    // A reply that is not an object means registration failed. The empty User then makes the
    // caller's own checks fail.
    if (!reply.is_object())
        return {};
    return {QString::fromStdString(reply["user_id"].get<std::string>()), name,
            QString::fromStdString(reply["token"].get<std::string>())};
}

void ServerTest::flush(WsClient& from, WsClient& to, const User& toUser)
{
    // The typing frame is addressed to toUser, so `to` must be a session of that user or take
    // times out. QVERIFY here only returns from flush; the failure is still recorded for the
    // running test.
    from.send(Json{{"type", "typing"}, {"to", toUser.id.toStdString()}});
    QVERIFY(to.take("typing").has_value());
}

void ServerTest::waitOffline(const User& user)
{
    // last_seen stays null while the user has any open session and becomes a number once the last
    // one ends. QTRY_VERIFY polls this until its default timeout, using the user's own token.
    QTRY_VERIFY(
        m_http->send("GET", "/api/user?id=" + user.id, {}, user.token).json()["last_seen"] !=
        nullptr);
}

void ServerTest::protectedCallsNeedToken_data()
{
    QTest::addColumn<QByteArray>("method");
    QTest::addColumn<QString>("path");
    QTest::addColumn<QString>("token");
    // Same length as a real token, which loginAndLookUp checks is 64 characters, but matching no
    // account.
    const QString bad(64, QLatin1Char('a'));
    // Each route gets two rows, one with no token and one with the unknown token, such as
    // "user/none" and "user/bad".
    for (const QString& token : {QString(), bad}) {
        const char* kind = token.isEmpty() ? "none" : "bad";
        QTest::addRow("user/%s", kind) << QByteArray("GET") << "/api/user?username=x" << token;
        QTest::addRow("public-key/%s", kind)
            << QByteArray("PUT") << "/api/user/public-key" << token;
        QTest::addRow("groups/%s", kind) << QByteArray("POST") << "/api/groups" << token;
        QTest::addRow("leave/%s", kind) << QByteArray("POST") << "/api/groups/leave" << token;
        QTest::addRow("avatar/%s", kind) << QByteArray("POST") << "/api/user/avatar" << token;
        QTest::addRow("upload/%s", kind) << QByteArray("POST") << "/api/upload" << token;
    }
}

void ServerTest::protectedCallsNeedToken()
{
    QFETCH(QByteArray, method);
    QFETCH(QString, path);
    QFETCH(QString, token);
    // Every row sends the same well-formed body, so a 401 can only come from the token and not
    // from a bad body.
    const HttpResult result = m_http->send(method, path, R"({"name":"g","members":[]})", token);
    QCOMPARE(result.status, 401);
    QVERIFY(result.json().contains("error"));
}

void ServerTest::webSocketRefusesBadToken_data()
{
    QTest::addColumn<QString>("path");
    // The path carries no token at all.
    QTest::newRow("no token") << "/ws";
    QTest::newRow("unknown token") << QStringLiteral("/ws?token=") + QString(64, QLatin1Char('b'));
    // "VALID" is replaced with a real token during the test, so this row differs from success only
    // in the path.
    QTest::newRow("valid token, wrong path") << "/other?token=VALID";
}

void ServerTest::webSocketRefusesBadToken()
{
    QFETCH(QString, path);
    const User user = newUser(QStringLiteral("ws"));
    // Only the "valid token, wrong path" row contains the marker. The other rows pass through
    // unchanged.
    path.replace(QStringLiteral("VALID"), user.token);
    QWebSocket socket;
    QSignalSpy connected(&socket, &QWebSocket::connected);
    // QOverload picks the signal that carries a SocketError argument.
    QSignalSpy errors(&socket, QOverload<QAbstractSocket::SocketError>::of(&QWebSocket::error));
    socket.open(QUrl(QStringLiteral("ws://127.0.0.1:%1%2").arg(m_server.port()).arg(path)));
    // A refused handshake shows up as an error signal, waited for up to 5 seconds.
    QTRY_VERIFY_WITH_TIMEOUT(!errors.isEmpty(), 5000);
    // connected never fired, so the handshake itself was refused rather than closed after it
    // succeeded.
    QVERIFY(connected.isEmpty());
}

void ServerTest::accountErrors_data()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<QString>("username");
    QTest::addColumn<QString>("password");
    QTest::addColumn<int>("status");
    QTest::addColumn<QString>("error");
    // Relies on accountErrors registering "taken" before every row.
    QTest::newRow("duplicate name") << "/api/register"
                                    << "taken"
                                    << "other" << 409 << "用户名已存在";
    // registerUser sets the password "secret", which loginAndLookUp logs in with, so "wrong"
    // fails.
    QTest::newRow("wrong password") << "/api/login"
                                    << "taken"
                                    << "wrong" << 401 << "用户名或密码错误";
    QTest::newRow("unknown user") << "/api/login"
                                  << "nobody"
                                  << "secret" << 401 << "用户名或密码错误";
    // Empty fields are refused with 400 before any account lookup.
    QTest::newRow("empty name") << "/api/register"
                                << ""
                                << "secret" << 400 << "用户名和密码不能为空";
    // The user exists here, yet the answer is 400, not 401: the emptiness check comes first.
    QTest::newRow("empty password") << "/api/login"
                                    << "taken"
                                    << "" << 400 << "用户名和密码不能为空";
}

void ServerTest::accountErrors()
{
    QFETCH(QString, path);
    QFETCH(QString, username);
    QFETCH(QString, password);
    QFETCH(int, status);
    QFETCH(QString, error);
    // Runs in every row. Only the first call creates the account; later calls get the
    // duplicate-name refusal, which is ignored here. The name has no counter, so it is shared by
    // all rows.
    m_http->registerUser(QStringLiteral("taken"));
    const HttpResult result = m_http->sendJson(
        "POST", path,
        Json{{"username", username.toStdString()}, {"password", password.toStdString()}});
    QCOMPARE(result.status, status);
    // value() falls back to "" when the key is missing, so a reply without "error" fails the
    // comparison instead of throwing.
    QCOMPARE(QString::fromStdString(result.json().value("error", "")), error);
}

void ServerTest::malformedJsonBody_data()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<QByteArray>("body");
    // Rows cover a truncated object, valid JSON that is not an object, text that is not JSON, and
    // an empty body.
    QTest::newRow("login, cut off") << "/api/login" << QByteArray(R"({"username":"a")");
    QTest::newRow("register, array") << "/api/register" << QByteArray("[1,2]");
    QTest::newRow("groups, not JSON") << "/api/groups" << QByteArray("name=x");
    QTest::newRow("leave, empty") << "/api/groups/leave" << QByteArray();
}

void ServerTest::malformedJsonBody()
{
    QFETCH(QString, path);
    QFETCH(QByteArray, body);
    // A valid token gets groups and leave past the 401 check, so the 400 can only come from the
    // body.
    const User user = newUser(QStringLiteral("body"));
    QCOMPARE(m_http->send("POST", path, body, user.token).status, 400);
}

void ServerTest::loginAndLookUp()
{
    const User user = newUser(QStringLiteral("look"));
    // Stores a public key so the login reply and the look-up can be checked for it.
    QCOMPARE(
        m_http->sendJson("PUT", "/api/user/public-key", Json{{"public_key", "S0VZ"}}, user.token)
            .status,
        200);
    const HttpResult login = m_http->sendJson(
        "POST", "/api/login", Json{{"username", user.name.toStdString()}, {"password", "secret"}});
    QCOMPARE(login.status, 200);
    const Json reply = login.json();
    JCOMPARE(reply["user_id"], user.id.toStdString());
    JCOMPARE(reply["public_key"], "S0VZ");
    const std::string token = reply["token"].get<std::string>();
    // Each login issues a fresh 64-character token, different from the one given at registration.
    QCOMPARE(token.size(), size_t(64));
    QVERIFY(token != user.token.toStdString());

    // The user's own record, by id and by name; last_seen in whole seconds after a session.
    WsClient ws;
    // A session has to open and then end for last_seen to get a value.
    QVERIFY(ws.open(m_server.port(), user.token));
    ws.close();
    waitOffline(user);
    // Looking up by id and by user name must return the same record.
    for (const QString& query : {"id=" + user.id, "username=" + user.name}) {
        const HttpResult found = m_http->send("GET", "/api/user?" + query, {}, user.token);
        QCOMPARE(found.status, 200);
        const Json object = found.json();
        JCOMPARE(object["id"], user.id.toStdString());
        JCOMPARE(object["username"], user.name.toStdString());
        JCOMPARE(object["public_key"], "S0VZ");
        JCOMPARE(object["online"], false);
        QVERIFY(object["last_seen"].is_number_integer());
        // last_seen must be in seconds. A value in milliseconds would differ from now by far more
        // than 60.
        const qint64 now = QDateTime::currentSecsSinceEpoch();
        QVERIFY(qAbs(object["last_seen"].get<qint64>() - now) < 60);
    }
    // An id matching no user gives 404 rather than an empty record.
    QCOMPARE(m_http->send("GET", "/api/user?id=missing", {}, user.token).status, 404);
}

void ServerTest::relaysToUserWithServerSetSender()
{
    const User a = newUser(QStringLiteral("a"));
    const User b = newUser(QStringLiteral("b"));
    // b has two sessions, and each must receive the relayed frame.
    WsClient wa, wb1, wb2;
    QVERIFY(wa.open(m_server.port(), a.token));
    QVERIFY(wb1.open(m_server.port(), b.token));
    QVERIFY(wb2.open(m_server.port(), b.token));

    // The payload is JSON text carried as a string. Json(...).dump() turns it into a quoted JSON
    // string literal for the frame.
    const QString payload = QStringLiteral(R"({"id":"m1","content":"你好"})");
    // sendText fixes the exact key order and sneaks in a forged "from", so the relayed text can be
    // compared byte for byte.
    wa.sendText(QStringLiteral(R"({"type":"chat-relay","to":"%1","from":"forged","payload":%2})")
                    .arg(b.id, QString::fromStdString(Json(payload.toStdString()).dump())));
    for (WsClient* receiver : {&wb1, &wb2}) {
        const auto frame = receiver->take("chat-relay");
        QVERIFY(frame);
        // "from" is the session's user, right after "type"; the rest keeps its order and form.
        QCOMPARE(QString::fromStdString(frame->dump()),
                 QStringLiteral(R"({"type":"chat-relay","from":"%1","to":"%2","payload":%3})")
                     .arg(a.id, b.id, QString::fromStdString(Json(payload.toStdString()).dump())));
    }

    // An object payload stays an object; call frames pass the same way.
    wb1.send(
        Json{{"type", "call-invite"}, {"to", a.id.toStdString()}, {"payload", {{"video", true}}}});
    // An object payload sent by wb1 reaches a with from set to b's id.
    const auto invite = wa.take("call-invite");
    QVERIFY(invite);
    JCOMPARE((*invite)["from"], b.id.toStdString());
    JCOMPARE((*invite)["payload"], Json({{"video", true}}));

    // ping is answered by the server itself with pong and relayed to nobody.
    wa.send(Json{{"type", "ping"}});
    QVERIFY(wa.take("pong"));
}

void ServerTest::relaysToGroupMembersOnly()
{
    const User a = newUser(QStringLiteral("ga"));
    const User b = newUser(QStringLiteral("gb"));
    const User c = newUser(QStringLiteral("gc"));
    // Not added to the group. Used to check that non-members cannot post to it.
    const User outsider = newUser(QStringLiteral("go"));
    WsClient wa, wb, wc, wo;
    QVERIFY(wa.open(m_server.port(), a.token));
    QVERIFY(wb.open(m_server.port(), b.token));
    QVERIFY(wc.open(m_server.port(), c.token));
    QVERIFY(wo.open(m_server.port(), outsider.token));

    const HttpResult created = m_http->sendJson(
        "POST", "/api/groups",
        Json{{"name", "小组"}, {"members", {b.id.toStdString(), c.id.toStdString(), "nobody"}}},
        a.token);
    QCOMPARE(created.status, 200);
    const Json group = created.json();
    const std::string groupId = group["id"].get<std::string>();
    JCOMPARE(group["owner_id"], a.id.toStdString());
    JCOMPARE(group["members"], Json({a.id.toStdString(), b.id.toStdString(), c.id.toStdString()}));
    // Every member, the creator included, gets a group-created frame whose payload equals the HTTP
    // reply.
    for (WsClient* member : {&wa, &wb, &wc}) {
        const auto frame = member->take("group-created");
        QVERIFY(frame);
        JCOMPARE((*frame)["payload"], group);
    }

    // "to" names the group itself, and the server fans the frame out to its members.
    wa.send(Json{{"type", "group-chat"},
                 {"to", groupId},
                 {"group_id", groupId},
                 {"payload", R"({"content":"hi"})"}});
    // b and c receive it; whether a got an echo is checked below.
    for (WsClient* member : {&wb, &wc}) {
        const auto frame = member->take("group-chat");
        QVERIFY(frame);
        JCOMPARE((*frame)["from"], a.id.toStdString());
        JCOMPARE((*frame)["payload"], R"({"content":"hi"})");
    }

    // Frames naming a group the sender is not in go nowhere: to the group, or to
    // a member with the group's id.
    wo.send(
        Json{{"type", "group-chat"}, {"to", groupId}, {"group_id", groupId}, {"payload", "{}"}});
    wo.send(Json{{"type", "conf-offer"},
                 {"to", b.id.toStdString()},
                 {"group_id", groupId},
                 {"payload", "{}"}});
    // flush(wo, wb, b) proves the outsider's two frames have been handled. flush(wa, wc, c) proves
    // the same for a's group-chat, so the empty checks below cannot pass merely because frames are
    // late.
    flush(wo, wb, b);
    flush(wa, wc, c);
    QVERIFY(wb.pending("group-chat").isEmpty());
    QVERIFY(wb.pending("conf-offer").isEmpty());
    QVERIFY(wc.pending("group-chat").isEmpty());
    QVERIFY(wa.pending("group-chat").isEmpty()); // not echoed to the sender

    // After leaving, the former member's group frames are dropped too.
    QCOMPARE(
        m_http->sendJson("POST", "/api/groups/leave", Json{{"group_id", groupId}}, c.token).status,
        200);
    // Membership is checked when each frame arrives, so c's open session does not keep c's former
    // rights.
    wc.send(Json{{"type", "conf-invite"}, {"to", groupId}, {"group_id", groupId}});
    flush(wc, wb, b);
    QVERIFY(wb.pending("conf-invite").isEmpty());

    // A new session lists the user's groups.
    WsClient again;
    QVERIFY(again.open(m_server.port(), b.token));
}

void ServerTest::outsiderCannotPostThroughPayload_data()
{
    // %1: a member's user id, %2: the group's id. The receiving client files a frame
    // under the frame's group id, else the payload's.
    QTest::addColumn<QString>("frame");
    // Whether the same frame sent by a, a member, reaches b.
    QTest::addColumn<bool>("memberPasses");
    QTest::newRow("group only in the payload text")
        << R"({"type":"group-chat","to":"%1","payload":"{\"group_id\":\"%2\",\"content\":\"hi\"}"})"
        << true;
    QTest::newRow("null group on the frame")
        << R"({"type":"group-chat","to":"%1","group_id":null,"payload":"{\"group_id\":\"%2\"}"})"
        << true;
    QTest::newRow("group only in the payload object")
        << R"({"type":"group-chat","to":"%1","payload":{"group_id":"%2","content":"hi"}})" << true;
    QTest::newRow("escaped key in the payload text")
        << R"({"type":"group-chat","to":"%1","payload":"{\"group\\u005fid\":\"%2\"}"})" << true;
    QTest::newRow("another frame type")
        << R"({"type":"chat-relay","to":"%1","payload":"{\"group_id\":\"%2\"}"})" << true;
    // Nobody is a member of a group that does not exist, so a's copy is dropped as well, and b
    // gets nothing from either sender.
    QTest::newRow("a group that does not exist")
        << R"({"type":"group-chat","to":"%1","payload":{"group_id":"no-such-group"}})" << false;
}

void ServerTest::outsiderCannotPostThroughPayload()
{
    QFETCH(QString, frame);
    QFETCH(bool, memberPasses);
    const User a = newUser(QStringLiteral("pla"));
    const User b = newUser(QStringLiteral("plb"));
    const User outsider = newUser(QStringLiteral("plo"));
    const HttpResult created = m_http->sendJson(
        "POST", "/api/groups", Json{{"name", "g"}, {"members", {b.id.toStdString()}}}, a.token);
    QCOMPARE(created.status, 200);
    const QString groupId = QString::fromStdString(created.json()["id"].get<std::string>());
    // %1 becomes b's id and %2 the group's id.
    frame = frame.arg(b.id, groupId);
    // The frame type is read back from the filled-in text, so the pending checks look for the
    // right kind of frame.
    const std::string type = Json::parse(frame.toStdString())["type"].get<std::string>();

    WsClient wa, wb, wo;
    QVERIFY(wa.open(m_server.port(), a.token));
    QVERIFY(wb.open(m_server.port(), b.token));
    QVERIFY(wo.open(m_server.port(), outsider.token));
    wo.sendText(frame);
    flush(wo, wb, b);
    QVERIFY(wb.pending(type).isEmpty());
    // The server log names users by the first 8 characters of their id.
    QVERIFY(m_server.output().contains(
        QStringLiteral("frame for a group %1 is not in").arg(outsider.id.left(8))));

    // The same frame from a member of the group goes through.
    wa.sendText(frame);
    flush(wa, wb, b);
    // The outsider's copy was already shown missing, so exactly one frame means only a's copy
    // arrived.
    QCOMPARE(wb.pending(type).size(), memberPasses ? 1 : 0);
}

// A frame naming a group goes to nobody outside it, even from one of its members:
// a conference offer cannot reach a stranger through the group's signalling.
void ServerTest::groupFramesReachOnlyMembers()
{
    const User a = newUser(QStringLiteral("gma"));
    const User b = newUser(QStringLiteral("gmb"));
    const User stranger = newUser(QStringLiteral("gms"));
    const HttpResult created = m_http->sendJson(
        "POST", "/api/groups", Json{{"name", "g"}, {"members", {b.id.toStdString()}}}, a.token);
    QCOMPARE(created.status, 200);
    const std::string groupId = created.json()["id"].get<std::string>();

    WsClient wa, wb, ws;
    QVERIFY(wa.open(m_server.port(), a.token));
    QVERIFY(wb.open(m_server.port(), b.token));
    QVERIFY(ws.open(m_server.port(), stranger.token));
    // Each type is sent twice to the stranger: once with the group on the frame, once with it only
    // inside the payload text. That makes six frames in all.
    for (const char* type : {"conf-offer", "conf-ice", "group-chat"}) {
        wa.send(Json{{"type", type},
                     {"to", stranger.id.toStdString()},
                     {"group_id", groupId},
                     {"payload", "{}"}});
        wa.send(Json{{"type", type},
                     {"to", stranger.id.toStdString()},
                     {"payload", Json{{"group_id", groupId}}.dump()}});
    }
    // The typing frame carries no group, so it reaches the stranger and shows that the six frames
    // before it were handled.
    flush(wa, ws, stranger);
    for (const char* type : {"conf-offer", "conf-ice", "group-chat"})
        QVERIFY2(ws.pending(type).isEmpty(), type);
    // Checks the log line for the frame that named the group on the frame itself.
    QVERIFY(m_server.output().contains(
        QStringLiteral("[WS] Dropped a \"conf-offer\" frame from %1 for %2, who is not in its group")
            .arg(a.id.left(8), stranger.id.left(8))));

    // To a member it goes through.
    wa.send(Json{{"type", "conf-offer"},
                 {"to", b.id.toStdString()},
                 {"group_id", groupId},
                 {"payload", "{}"}});
    flush(wa, wb, b);
    QCOMPARE(wb.pending("conf-offer").size(), 1);
}

void ServerTest::keepsFramesForOfflineUser()
{
    // b has never connected before the restart, so every frame for b must be stored.
    const User a = newUser(QStringLiteral("oa"));
    const User b = newUser(QStringLiteral("ob"));
    WsClient wa;
    QVERIFY(wa.open(m_server.port(), a.token));
    const std::string to = b.id.toStdString();
    // chat-relay appears twice, to check that repeats are kept and stay in order.
    const QStringList kept = {"chat-relay", "key-exchange", "read-receipt", "file-transfer",
                              "chat-relay"};
    const QStringList dropped = {"typing", "call-invite", "offer", "conf-offer"};
    // Stored and unstored types are interleaved. The payload is the index i, so order can be
    // checked. dropped has 4 entries and kept has 5, so the last kept frame has no dropped frame
    // after it.
    for (int i = 0; i < kept.size(); ++i) {
        wa.send(Json{{"type", kept[i].toStdString()}, {"to", to}, {"payload", std::to_string(i)}});
        if (i < dropped.size())
            wa.send(Json{{"type", dropped[i].toStdString()}, {"to", to}});
    }
    wa.send(Json{{"type", "ping"}});
    QVERIFY(wa.take("pong")); // everything above has been handled

    // Kept across a restart of the server, too. A client that does not answer the
    // server's hello (an older one) is handed the frames after its first frame.
    QVERIFY(m_server.restart());
    WsClient wb;
    QVERIFY(wb.open(m_server.port(), b.token));
    // Per the comment above, this is b's first frame and releases the stored frames. It goes to
    // b's own session, which is why typing is filtered out below.
    wb.send(Json{{"type", "typing"}, {"to", b.id.toStdString()}});
    QVERIFY(wb.take("offline-count"));
    QList<Json> relayed;
    // Only the relayed frames are kept, leaving out the list of online users, presence and the
    // typing echo.
    for (const Json& frame : wb.frames())
        if (frame["type"] != "online-users" && frame["type"] != "presence" &&
            frame["type"] != "typing")
            relayed.append(frame);
    // Five frames: every kept type, the repeated chat-relay included, and none of the dropped
    // types.
    QCOMPARE(relayed.size(), kept.size());
    for (int i = 0; i < kept.size(); ++i) {
        JCOMPARE(relayed[i]["type"], kept[i].toStdString());
        JCOMPARE(relayed[i]["from"], a.id.toStdString());
        JCOMPARE(relayed[i]["payload"], std::to_string(i));
    }
    // With a zero wait, this confirms no second offline-count arrives once the queue is cleared.
    wb.clear();
    QVERIFY(!wb.take("offline-count", 0));

    // Delivered once only.
    WsClient second;
    // A second session of b gets neither the stored frames nor a count again.
    QVERIFY(second.open(m_server.port(), b.token));
    second.send(Json{{"type", "ping"}});
    QVERIFY(second.take("pong"));
    QVERIFY(second.pending("chat-relay").isEmpty());
    QVERIFY(second.pending("offline-count").isEmpty());
}

void ServerTest::presenceGoesToPeersOnly()
{
    const User a = newUser(QStringLiteral("pa"));
    const User b = newUser(QStringLiteral("pb")); // made a group with a, a wrote in it
    const User c = newUser(QStringLiteral("pc")); // exchanged chat messages with a
    const User d = newUser(QStringLiteral("pd")); // a stranger who wrote to a
    const std::string ida = a.id.toStdString();
    // b creates the group with a as a member, and a writes in it below.
    const HttpResult created = m_http->sendJson(
        "POST", "/api/groups", Json{{"name", "g"}, {"members", {ida}}}, b.token);
    QCOMPARE(created.status, 200);
    const std::string groupId = created.json()["id"].get<std::string>();
    // The stranger names a in a group of theirs too.
    QCOMPARE(m_http->sendJson("POST", "/api/groups", Json{{"name", "x"}, {"members", {ida}}},
                              d.token)
                 .status,
             200);
    {
        WsClient wa, wc, wd;
        QVERIFY(wa.open(m_server.port(), a.token));
        QVERIFY(wc.open(m_server.port(), c.token));
        QVERIFY(wd.open(m_server.port(), d.token));
        // c and a write to each other, one message each way.
        wc.send(Json{{"type", "chat-relay"}, {"to", ida}, {"payload", "{}"}});
        QVERIFY(wa.take("chat-relay"));
        wa.send(Json{{"type", "chat-relay"}, {"to", c.id.toStdString()}, {"payload", "{}"}});
        QVERIFY(wc.take("chat-relay"));
        // a writes in b's group.
        wa.send(Json{{"type", "group-chat"}, {"to", groupId}, {"group_id", groupId}});
        // Typing, signalling and a chat message from the stranger give d nothing of a's.
        for (const char* type : {"typing", "call-invite", "conf-offer", "offer", "chat-relay"})
            wd.send(Json{{"type", type}, {"to", ida}, {"payload", "{}"}});
        // d's chat-relay was sent last, so once it arrives the server has handled every frame d
        // sent before it.
        QVERIFY(wa.take("chat-relay"));
        QVERIFY(wd.pending("presence").isEmpty());
    }
    // b never connected in this block; the other three must be offline before a comes back.
    waitOffline(a);
    waitOffline(c);
    waitOffline(d);

    WsClient wb, wc, wd;
    QVERIFY(wb.open(m_server.port(), b.token));
    QVERIFY(wc.open(m_server.port(), c.token));
    QVERIFY(wd.open(m_server.port(), d.token));
    WsClient wa;
    // Opens the socket directly and waits for the list of online users, which is read as a's first
    // frame below.
    wa.socket.open(
        QUrl(QStringLiteral("ws://127.0.0.1:%1/ws?token=%2").arg(m_server.port()).arg(a.token)));
    const auto online = wa.take("online-users");
    QVERIFY(online);
    QSet<QString> listed;
    // Every listed entry must be marked online.
    for (const Json& entry : (*online)["payload"]) {
        listed.insert(QString::fromStdString(entry["user_id"].get<std::string>()));
        JCOMPARE(entry["online"], true);
    }
    // a sees those who wrote to a, or took part in a's groups.
    QCOMPARE(listed, QSet<QString>({b.id, c.id, d.id}));

    // b, through the group, and c, through the chat, are told that a came online.
    for (WsClient* peer : {&wb, &wc}) {
        const auto presence = peer->take("presence");
        QVERIFY(presence);
        JCOMPARE((*presence)["payload"]["user_id"], ida);
        JCOMPARE((*presence)["payload"]["username"], a.name.toStdString());
        JCOMPARE((*presence)["payload"]["online"], true);
    }
    // A second session of the same user announces nothing new; the last one closing does.
    WsClient wa2;
    QVERIFY(wa2.open(m_server.port(), a.token));
    wa2.close();
    wa.close();
    for (WsClient* peer : {&wb, &wc}) {
        const auto presence = peer->take("presence");
        QVERIFY(presence);
        JCOMPARE((*presence)["payload"]["online"], false);
        // Exactly one offline frame arrives; none came from the second session opening or closing.
        QVERIFY(peer->pending("presence").isEmpty());
    }
    // The server answers d's ping after it has handled a's sessions.
    wd.send(Json{{"type", "ping"}});
    QVERIFY(wd.take("pong"));
    // d got no presence of a, online or offline.
    QVERIFY(wd.pending("presence").isEmpty());

    // The user look-up shows presence the same way.
    JCOMPARE(m_http->send("GET", "/api/user?id=" + b.id, {}, a.token).json()["online"], true);
    JCOMPARE(m_http->send("GET", "/api/user?id=" + d.id, {}, a.token).json()["online"], true);
    JCOMPARE(m_http->send("GET", "/api/user?id=" + b.id, {}, d.token).json()["online"], false);
    JCOMPARE(m_http->send("GET", "/api/user?id=" + a.id, {}, d.token).json()["last_seen"], nullptr);

    // Once a answers the stranger, d sees a come online at once.
    WsClient wa3;
    // Opening a new session alone still tells d nothing.
    QVERIFY(wa3.open(m_server.port(), a.token));
    QVERIFY(wd.pending("presence").isEmpty());
    wa3.send(Json{{"type", "chat-relay"}, {"to", d.id.toStdString()}, {"payload", "{}"}});
    // a writing to d makes d a peer, and the presence frame follows at once.
    const auto presence = wd.take("presence");
    QVERIFY(presence);
    JCOMPARE((*presence)["payload"]["user_id"], ida);
    JCOMPARE((*presence)["payload"]["online"], true);
}

void ServerTest::malformedFramesKeepSessionOpen()
{
    const User a = newUser(QStringLiteral("ma"));
    const User b = newUser(QStringLiteral("mb"));
    WsClient wa, wb;
    QVERIFY(wa.open(m_server.port(), a.token));
    QVERIFY(wb.open(m_server.port(), b.token));
    // Rows: not JSON, an array, a numeric type, no recipient, a numeric recipient, an unknown
    // user, an unknown type, and a numeric group id.
    const QStringList bad = {"not json",
                             "[1,2]",
                             R"({"type":5,"to":"x"})",
                             R"({"type":"chat-relay"})",
                             R"({"type":"chat-relay","to":42})",
                             R"({"type":"chat-relay","to":"nobody"})",
                             R"({"type":"no-such-type","to":"x"})",
                             R"({"type":"typing","to":"x","group_id":7})"};
    for (const QString& text : bad)
        wa.sendText(text);
    // A binary message, as opposed to a text one.
    wa.socket.sendBinaryMessage("\x01\x02");
    // flush succeeds only if the session still relays after every bad frame.
    flush(wa, wb, b);
    QVERIFY(wa.isConnected());
    QVERIFY(wb.pending("chat-relay").isEmpty());
    QVERIFY(m_server.isRunning());
}

void ServerTest::refusesDeeplyNestedBodies_data()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<int>("status");
    // An open object ending in a comma. Each row adds one last member and the closing brace.
    const QByteArray login = R"({"username":"nobody","password":"x",)";
    // Refused with 400 before it is parsed; login needs no token.
    // (Within the body bound of a request without a token.)
    QTest::newRow("login, 30000 levels in the user name")
        << "/api/login"
        << R"({"username":)" + nested(30000) + R"(,"password":"x"})" << 400;
    // nested(64) inside the outer object makes 65 levels and is refused. nested(63) makes 64 and
    // is parsed, then fails as an unknown user with 401. The limit counts objects and arrays
    // alike.
    QTest::newRow("login, 65 levels")
        << "/api/login" << login + R"("x":)" + nested(64) + "}" << 400;
    QTest::newRow("login, 64 levels pass")
        << "/api/login" << login + R"("x":)" + nested(63) + "}" << 401;
    QTest::newRow("groups, 65 levels") << "/api/groups"
                                       << R"({"name":"g","members":)" + nested(64) + "}" << 400;
    // Brackets and quotes inside strings.
    QTest::newRow("brackets in a string")
        << "/api/login" << login + R"("x":")" + QByteArray(200, '[') + R"("})" << 401;
    // The \" does not end the string, so the 200 braces stay inside it. The string ends only at
    // the final quote.
    QTest::newRow("escaped quote keeps the string open")
        << "/api/login" << login + R"("x":"\")" + QByteArray(200, '{') + R"("})" << 401;
    // "\\" is a string holding one backslash and ends at the next quote. The 65 levels after it
    // are then counted and refused.
    QTest::newRow("escaped backslash ends the string")
        << "/api/login" << login + R"("x":"\\","y":)" + nested(64) + "}" << 400;
}

void ServerTest::refusesDeeplyNestedBodies()
{
    QFETCH(QString, path);
    QFETCH(QByteArray, body);
    QFETCH(int, status);
    // Login rows ignore the token. The groups row needs it to get past the 401 check.
    const User user = newUser(QStringLiteral("deep"));
    const HttpResult result = m_http->send("POST", path, body, user.token);
    // Checked before the status, so a crash shows the server's output rather than a status
    // mismatch.
    QVERIFY2(m_server.isRunning(), qPrintable(m_server.output().right(2000)));
    QCOMPARE(result.status, status);
}

void ServerTest::dropsDeeplyNestedFrames()
{
    const User a = newUser(QStringLiteral("da"));
    const User b = newUser(QStringLiteral("db"));
    WsClient wa, wb;
    QVERIFY(wa.open(m_server.port(), a.token));
    QVERIFY(wb.open(m_server.port(), b.token));
    // The "id" field tells the relayed frames apart.
    const QByteArray head = R"({"type":"chat-relay","to":")" + b.id.toUtf8() + R"(","id":")";
    // Each line is a frame: the deep ones go, and the rest of the message is still read.
    const QByteArrayList frames = {
        head + R"(deep","payload":)" + nested(50000) + "}",
        head + R"(deep text","payload":")" + nested(50000) + "\"}",
        head + R"(65","payload":)" + nested(64) + "}",
        head + R"(64","payload":)" + nested(63) + "}",
    };
    // All four frames travel in one WebSocket message, one per line.
    wa.sendText(QString::fromUtf8(frames.join('\n')));
    flush(wa, wb, b);
    QVERIFY2(m_server.isRunning(), qPrintable(m_server.output().right(2000)));
    QVERIFY(wa.isConnected());
    const QList<Json> relayed = wb.pending("chat-relay");
    // Only the 64-level frame is relayed. The log count requires that the other three, the payload
    // string of 50000 levels among them, were each dropped as nested too deeply.
    QCOMPARE(relayed.size(), 1);
    JCOMPARE(relayed[0]["id"], "64");
    const QString dropped = QStringLiteral("[WS] Dropped a frame nested too deeply from %1");
    QCOMPARE(m_server.output().count(dropped.arg(a.id.left(8))), frames.size() - 1);
}

void ServerTest::uploadAndDownload_data()
{
    QTest::addColumn<QString>("fileName");
    QTest::addColumn<bool>("sealed");
    QTest::addColumn<QString>("type");
    // A sealed name keeps its ".enc" suffix in the stored name, and the type comes from the part
    // of the name before it.
    QTest::newRow("plain image") << "photo.png" << false << "image/png";
    QTest::newRow("sealed image") << "photo.png.enc" << true << "image/png";
    // A name with a path gets the generic type. The checks below require the stored name to
    // contain no "..".
    QTest::newRow("name with a path") << "../../etc/passwd" << false << "application/octet-stream";
}

// The data folder holds password hashes and uploads: folders 0700, files 0600, also
// where a folder or file was left open to others before the server started.
void ServerTest::dataIsPrivate()
{
    // One upload creates the files folder and a stored file to check.
    const User user = newUser(QStringLiteral("perm"));
    const HttpResult uploaded = m_http->upload(QStringLiteral("a.txt"), "secret", user.token);
    QCOMPARE(uploaded.status, 200);
    const QDir data(m_server.dataDir());
    const QString stored = data.filePath(
        QStringLiteral("files/") + QString::fromStdString(uploaded.json()["filename"].get<std::string>()));
    // Keeps only the permission bits and returns -1 when stat fails, so a missing path fails the
    // comparison.
    const auto mode = [](const QString& path) {
        struct stat info;
        return ::stat(QFile::encodeName(path).constData(), &info) == 0 ? int(info.st_mode & 0777)
                                                                     : -1;
    };
    QCOMPARE(mode(stored), 0600);
    QCOMPARE(mode(data.filePath(QStringLiteral("files"))), 0700);
    QCOMPARE(mode(data.filePath(QStringLiteral("server.db"))), 0600);

    // open is 0644 and openFolder is 0755. Both are readable by group and others.
    const QFileDevice::Permissions open = QFileDevice::ReadOwner | QFileDevice::WriteOwner |
                                          QFileDevice::ReadGroup | QFileDevice::ReadOther;
    const QFileDevice::Permissions openFolder =
        open | QFileDevice::ExeOwner | QFileDevice::ExeGroup | QFileDevice::ExeOther;
    QVERIFY(QFile::setPermissions(data.path(), openFolder));
    QVERIFY(QFile::setPermissions(data.filePath(QStringLiteral("files")), openFolder));
    QVERIFY(QFile::setPermissions(data.filePath(QStringLiteral("server.db")), open));
    QVERIFY(QFile::setPermissions(stored, open));
    // The restart must tighten modes left open while the server was stopped.
    QVERIFY(m_server.restart());
    // Every file in the data folder, hidden ones included, must be 0600.
    for (const QString& path : data.entryList(QDir::Files | QDir::Hidden))
        QCOMPARE(mode(data.filePath(path)), 0600);
    QCOMPARE(mode(data.path()), 0700);
    QCOMPARE(mode(data.filePath(QStringLiteral("files"))), 0700);
    QCOMPARE(mode(stored), 0600);
}

void ServerTest::uploadAndDownload()
{
    QFETCH(QString, fileName);
    QFETCH(bool, sealed);
    QFETCH(QString, type);
    const User user = newUser(QStringLiteral("up"));
    // 300000 bytes in a pattern that is not constant, so a truncated, shifted or reordered
    // download fails the comparison.
    QByteArray data(300000, Qt::Uninitialized);
    for (int i = 0; i < data.size(); ++i)
        data[i] = char(i * 7);
    const HttpResult uploaded = m_http->upload(fileName, data, user.token);
    QCOMPARE(uploaded.status, 200);
    const Json reply = uploaded.json();
    const QString url = QString::fromStdString(reply["url"].get<std::string>());
    const QString stored = QString::fromStdString(reply["filename"].get<std::string>());
    // The URL is a path on the server ending in the stored name, and the stored name keeps nothing
    // of the original name.
    QVERIFY(url.startsWith(QLatin1Char('/')));
    QVERIFY(url.endsWith(stored));
    QCOMPARE(stored.endsWith(QStringLiteral(".enc")), sealed);
    QVERIFY(!stored.contains(QStringLiteral("photo")) && !stored.contains(QStringLiteral("..")));
    JCOMPARE(reply["size"], data.size());
    QCOMPARE(QString::fromStdString(reply["type"].get<std::string>()), type);

    // Download needs no token.
    const HttpResult downloaded = m_http->send("GET", url);
    QCOMPARE(downloaded.status, 200);
    QVERIFY(downloaded.body == data);

    // The upload URL is accepted as an avatar and then shown in the user's record.
    QCOMPARE(m_http
                 ->sendJson("POST", "/api/user/avatar", Json{{"avatar_url", url.toStdString()}},
                            user.token)
                 .status,
             200);
    JCOMPARE(m_http->send("GET", "/api/user?id=" + user.id, {}, user.token).json()["avatar_url"],
             url.toStdString());
}

void ServerTest::downloadOfUnknownFile_data()
{
    QTest::addColumn<QString>("path");
    QTest::newRow("unknown name") << "/files/0123456789abcdef0123456789abcdef";
    // %2F is an encoded slash, trying to reach the database from the files folder.
    QTest::newRow("traversal") << "/files/..%2Fserver.db";
    // The database at the top of the data folder is not served either.
    QTest::newRow("database") << "/server.db";
}

void ServerTest::downloadOfUnknownFile()
{
    QFETCH(QString, path);
    QCOMPARE(m_http->send("GET", path).status, 404);
}

void ServerTest::uploadOverLimitIsRefused()
{
    const User user = newUser(QStringLiteral("big"));
    // Same client, so the upload goes over the kept-alive connection of the registration.
    const QByteArray data(100 * 1024 * 1024 + 1, 'x');
    QCOMPARE(m_http->upload(QStringLiteral("big.bin"), data, user.token).status, 413);
    // A body well over the limit gets the same answer.
    const QByteArray tooBig(101 * 1024 * 1024, 'x');
    QCOMPARE(m_http->upload(QStringLiteral("big.bin"), tooBig, user.token).status, 413);
    // The server is still there and serves the next request.
    QCOMPARE(m_http->send("GET", "/api/user?id=" + user.id, {}, user.token).status, 200);
}

void ServerTest::refusesControlCharactersInFileName_data()
{
    QTest::addColumn<QByteArray>("fileName");
    // Each row holds a control character somewhere in the file name.
    QTest::newRow("NUL") << bytes("a\0.png");
    // With Debian 12's MIME cache, this one sends Qt 6.4's lookup past the cache's end.
    QTest::newRow("NUL after a control character") << bytes("MMMMM\x01\0.e");
    QTest::newRow("tab") << bytes("a\t.png");
    QTest::newRow("escape") << bytes("\x1b[31m.png");
    QTest::newRow("delete") << bytes("a\x7f.png");
    // \xc2\x85 is the UTF-8 form of U+0085, a C1 control.
    QTest::newRow("C1 control") << bytes("a\xc2\x85.png");
}

void ServerTest::refusesControlCharactersInFileName()
{
    QFETCH(QByteArray, fileName);
    const User user = newUser(QStringLiteral("name"));
    const HttpResult result =
        m_http->send("POST", "/api/upload", multipartFile(fileName, "data"), user.token,
                     "multipart/form-data; boundary=" + kBoundary);
    // Checked before the status, so a crash shows the server's output.
    QVERIFY2(m_server.isRunning(), qPrintable(m_server.output().right(2000)));
    QCOMPARE(result.status, 400);
    // The fixed error text the server gives for a refused file name.
    QCOMPARE(QString::fromStdString(result.json().value("error", "")),
             QStringLiteral("文件名无效"));
    // The same client still gets answers after the refusal.
    QCOMPARE(m_http->send("GET", "/api/user?id=" + user.id, {}, user.token).status, 200);
}

void ServerTest::survivesHostileInput()
{
    const User a = newUser(QStringLiteral("ha"));
    const User b = newUser(QStringLiteral("hb"));
    const User outsider = newUser(QStringLiteral("ho"));
    const HttpResult created = m_http->sendJson(
        "POST", "/api/groups", Json{{"name", "g"}, {"members", {b.id.toStdString()}}}, a.token);
    QCOMPARE(created.status, 200);
    const std::string groupId = created.json()["id"].get<std::string>();
    WsClient wa, wb, wo;
    QVERIFY(wa.open(m_server.port(), a.token));
    QVERIFY(wb.open(m_server.port(), b.token));
    QVERIFY(wo.open(m_server.port(), outsider.token));

    // Inputs reused from the tests above: a deep login body, a deep frame, a payload naming a
    // group the outsider is not in, and a file name with a NUL after a control character.
    const QByteArray deepLogin = R"({"username":)" + nested(30000) + R"(,"password":"x"})";
    const QString deepFrame = QStringLiteral(R"({"type":"chat-relay","to":"%1","payload":%2})")
                                  .arg(b.id, QString::fromLatin1(nested(50000)));
    const Json intrusion = {{"type", "group-chat"},
                            {"to", b.id.toStdString()},
                            {"payload", Json{{"group_id", groupId}}.dump()}};
    const QByteArray upload = multipartFile(bytes("MMMMM\x01\0.e"), "data");
    // Bounded in count rather than in time; every kind of input several times over.
    for (int round = 0; round < 20; ++round) {
        // Login needs no token, so the body's depth alone leads to the 400.
        QCOMPARE(m_http->send("POST", "/api/login", deepLogin).status, 400);
        QCOMPARE(m_http
                     ->send("POST", "/api/upload", upload, outsider.token,
                            "multipart/form-data; boundary=" + kBoundary)
                     .status,
                 400);
        // Deep frames come from both the outsider and a member, and the outsider also sends the
        // frame that tries to post into the group.
        wo.sendText(deepFrame);
        wo.send(intrusion);
        wa.sendText(deepFrame);
    }
    // One flush for each sender, so all of both senders' frames have been handled before the
    // checks.
    flush(wo, wb, b);
    flush(wa, wb, b);

    // The same process and sessions are there and work.
    QVERIFY2(m_server.isRunning(), qPrintable(m_server.output().right(2000)));
    for (WsClient* ws : {&wa, &wb, &wo})
        QVERIFY(ws->isConnected());
    // None of the deep frames or intrusion frames reached b.
    QVERIFY(wb.pending("chat-relay").isEmpty());
    QVERIFY(wb.pending("group-chat").isEmpty());
    // A real group message still gets through after all of the above.
    wa.send(Json{{"type", "group-chat"},
                 {"to", groupId},
                 {"group_id", groupId},
                 {"payload", R"({"content":"still here"})"}});
    QVERIFY(wb.take("group-chat"));
    QCOMPARE(m_http->send("GET", "/api/user?id=" + a.id, {}, a.token).status, 200);
}

// Runs without a GUI, on a core application whose event loop drives the sockets and signal spies.
QTEST_GUILESS_MAIN(ServerTest)
#include "tst_server.moc"
