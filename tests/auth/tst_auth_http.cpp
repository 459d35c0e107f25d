// The HTTP calls and the account service against a scripted loopback server: what
// goes on the wire, and how every kind of reply is handled.

#include "auth_fixture.h"
#include "core/session.h"
#include "services/api_client.h"
#include "services/auth_service.h"

#include <QCoro/QCoroTask>
#include <QSignalSpy>
#include <QTest>
#include <diagnostics.h>
#include <fake_http_server.h>
#include <memory>
#include <plugins/memory_preference_store.h>
#include <plugins/plugin_registry.h>
#include <test_server.h>

using Json = nlohmann::ordered_json;

namespace {

// Paths of the account calls; replies are set and recorded requests looked up by these.
const QString kLoginPath = QStringLiteral("/api/login");
const QString kRegisterPath = QStringLiteral("/api/register");
const QString kKeyPath = QStringLiteral("/api/user/public-key");
const QString kUserPath = QStringLiteral("/api/user");

// Dumps the body as compact JSON with an application/json type and the given status.
CannedReply jsonReply(int status, const Json& body)
{
    return {status, "application/json", QByteArray::fromStdString(body.dump())};
}

// With the default null the body still gets "public_key": null; only a discarded value leaves the
// key out, which is how the missing-key row is built.
Json accountBody(const Json& publicKey = nullptr)
{
    Json body = {{"user_id", "u-1"}, {"username", "alice"}, {"token", "tok-1"}};
    if (!publicKey.is_discarded())
        body["public_key"] = publicKey;
    return body;
}

Json parse(const QByteArray& bytes)
{
    return Json::parse(bytes.cbegin(), bytes.cend());
}

// Reads one text field of a JSON body; at() and get() throw when the key is absent or not a
// string, which fails the test.
QString textAt(const QByteArray& body, const char* key)
{
    return QString::fromStdString(parse(body).at(key).get<std::string>());
}

} // namespace

class AuthHttpTest : public QObject {
    Q_OBJECT

private:
    // Replaced by init before every test function and every data row, so saved values never carry
    // over.
    std::shared_ptr<MemoryPreferenceStore> m_store;

    // Waits for the service's own base64 public key, which login and register are checked against.
    QString ownPublicKey(AuthService& service)
    {
        return QCoro::waitFor(service.e2e().getPublicKeyBase64());
    }

private slots:
    void init() { m_store = freshPreferences(); }

    // ---- the calls as they go on the wire ----

    void callsSendTheirRequest_data()
    {
        // Each row names one ApiClient call and the exact method, path, query, Authorization
        // header and body it must send.
        QTest::addColumn<QString>("call");
        QTest::addColumn<QByteArray>("method");
        QTest::addColumn<QString>("path");
        QTest::addColumn<QString>("query");
        QTest::addColumn<QByteArray>("authorization");
        QTest::addColumn<QByteArray>("body");

        // Login sends the name and password exactly as given, spaces included, with no
        // Authorization header.
        QTest::newRow("login") << "login" << QByteArray("POST") << kLoginPath << QString()
                               << QByteArray()
                               << QByteArray(R"({"username":"a b","password":" p "})");
        QTest::newRow("key upload")
            << "key" << QByteArray("PUT") << kKeyPath << QString() << QByteArray("Bearer tok")
            << QByteArray(R"({"public_key":"K="})");
        QTest::newRow("register")
            << "register" << QByteArray("POST") << kRegisterPath << QString() << QByteArray()
            << QByteArray(R"({"username":"a b","password":" p ","public_key":"K="})");
        // The space in the id is sent percent-encoded as %20.
        QTest::newRow("look-up by id") << "byId" << QByteArray("GET") << kUserPath << "id=u%201"
                                       << QByteArray("Bearer tok") << QByteArray();
        // The name is sent as its UTF-8 bytes percent-encoded, with the space as %20, not +.
        QTest::newRow("look-up by name, space and Chinese")
            << "byName" << QByteArray("GET") << kUserPath << "username=%E5%B2%9A%20%E8%AE%AF"
            << QByteArray("Bearer tok") << QByteArray();
        // A name cannot add query parameters or cut the query short.
        QTest::newRow("look-up by name, delimiters")
            << "byNameDelimiters" << QByteArray("GET") << kUserPath << "username=a%26id%3Db%2Bc%23d"
            << QByteArray("Bearer tok") << QByteArray();
        QTest::newRow("group creation")
            << "group" << QByteArray("POST") << "/api/groups" << QString()
            << QByteArray("Bearer tok") << QByteArray(R"({"name":"团队","members":["u1","u2"]})");
        QTest::newRow("group leaving")
            << "leave" << QByteArray("POST") << "/api/groups/leave" << QString()
            << QByteArray("Bearer tok") << QByteArray(R"({"group_id":"g1"})");
        QTest::newRow("avatar update")
            << "avatar" << QByteArray("POST") << "/api/user/avatar" << QString()
            << QByteArray("Bearer tok") << QByteArray(R"({"avatar_url":"/files/a.png"})");
        // A download is a GET to the given path itself, with no body.
        QTest::newRow("file download") << "download" << QByteArray("GET") << "/files/x.png.enc"
                                       << QString() << QByteArray("Bearer tok") << QByteArray();
    }

    void callsSendTheirRequest()
    {
        QFETCH(QString, call);
        QFETCH(QByteArray, method);
        QFETCH(QString, path);
        QFETCH(QString, query);
        QFETCH(QByteArray, authorization);
        QFETCH(QByteArray, body);

        FakeHttpServer server;

        server.pointClientsHere();
        // An empty JSON object with 200 is enough for every call here to count as success.
        server.reply(path, {200, "application/json", "{}"});
        ApiClient api;
        // The look-up and group calls take headers from the caller; the others build "Bearer tok"
        // from the token argument themselves.
        const HttpHeaders auth{{"Content-Type", "application/json"},
                               {"Authorization", "Bearer tok"}};
        HttpResult result;
        if (call == "login")
            result = QCoro::waitFor(api.login("a b", " p "));
        else if (call == "key")
            result = QCoro::waitFor(api.uploadPublicKey("tok", "K="));
        else if (call == "register")
            result = QCoro::waitFor(api.registerUser("a b", " p ", "K="));
        else if (call == "byId")
            result = QCoro::waitFor(api.findUserById("u 1", auth));
        else if (call == "byName")
            result = QCoro::waitFor(api.findUserByName("岚 讯", auth));
        else if (call == "byNameDelimiters")
            result = QCoro::waitFor(api.findUserByName("a&id=b+c#d", auth));
        else if (call == "group")
            result = QCoro::waitFor(api.createGroup("团队", {"u1", "u2"}, auth));
        else if (call == "leave")
            result = QCoro::waitFor(api.leaveGroup("g1", auth));
        else if (call == "avatar")
            result = QCoro::waitFor(api.updateAvatar("tok", "/files/a.png"));
        else if (call == "download")
            result = QCoro::waitFor(api.downloadFile("tok", "/files/x.png.enc"));
        QVERIFY(result.isSuccess());

        // Exactly one request per call: no retry and no second round trip.
        QCOMPARE(server.requests().size(), 1);
        const ReceivedRequest& sent = server.requests().first();
        QCOMPARE(sent.method, method);
        QCOMPARE(sent.path, path);
        QCOMPARE(sent.query, query);
        // An absent header compares as empty, which is what the login and register rows expect.
        QCOMPARE(sent.header("authorization").value_or(QByteArray()), authorization);
        QCOMPARE(sent.body, body);
        // Content-Type is only checked for calls that send a body.
        if (!body.isEmpty())
            QCOMPARE(sent.header("content-type").value_or(QByteArray()),
                     QByteArray("application/json"));
    }

    void uploadSendsOneOctetStreamFilePart()
    {
        FakeHttpServer server;
        server.pointClientsHere();
        server.reply("/api/upload", jsonReply(200, {{"url", "/files/1.enc"}}));
        ApiClient api;

        const HttpResult result = QCoro::waitFor(
            api.uploadFile("tok", "照片 \"1\".png.enc", QByteArray("\x00\x01sealed", 8)));
        QVERIFY(result.isSuccess());
        // The reply's JSON is handed back as the result body for the caller to parse.
        QCOMPARE(textAt(result.body, "url"), "/files/1.enc");

        const ReceivedRequest& sent = server.requests().first();
        QCOMPARE(sent.header("authorization").value_or(QByteArray()), QByteArray("Bearer tok"));
        // Only the prefix is compared, since the test does not set the boundary.
        QVERIFY(sent.header("content-type")
                    .value_or(QByteArray())
                    .startsWith("multipart/form-data; boundary="));
        // The quote in the name cannot end the header parameter early.
        QVERIFY(sent.body.contains(
            "Content-Disposition: form-data; name=\"file\"; filename=\"照片 %221%22.png.enc\""));
        // The file part is declared as raw octets whatever the file name ends in.
        QVERIFY(sent.body.contains("Content-Type: application/octet-stream"));
        QVERIFY(sent.body.contains(QByteArray("\x00\x01sealed", 8)));
    }

    // Only 200 is success; any other status is an HTTP answer, not a transport failure.
    void statusesAndTransportFailures_data()
    {
        // The refused row uses status 0, which the test pairs with a transport error.
        QTest::addColumn<int>("status");
        // 201 and 204 are here to show that a 2xx other than 200 is not success either.
        for (int status : {200, 201, 204, 400, 401, 404, 413, 500})
            QTest::addRow("%d", status) << status;
        QTest::addRow("refused") << 0;
    }

    void statusesAndTransportFailures()
    {
        QFETCH(int, status);
        FakeHttpServer server;
        server.pointClientsHere();
        // 204 gets an empty body, as a reply with that status carries none.
        server.reply("/files/f", {status, "text/plain", status == 204 ? QByteArray() : "body"});
        // Moves the client to a free port with no listener; set before ApiClient is made so the
        // client uses it.
        if (status == 0)
            qputenv("QUORRA_SERVER_PORT", QByteArray::number(TestServer::freePort()));
        ApiClient api;

        const HttpResult result = QCoro::waitFor(api.downloadFile("tok", "/files/f"));
        QCOMPARE(result.isSuccess(), status == 200);
        // A transport error appears only when no answer came; 500 or 404 leave it empty and carry
        // their status.
        QCOMPARE(result.transportError.has_value(), status == 0);
        QCOMPARE(result.status, status);
        if (status == 200)
            QCOMPARE(result.body, QByteArray("body"));
    }

    // A redirect is an answer, not an address to follow: the password, the bearer token
    // and the uploaded file never reach the host it names.
    void redirectsAreNotFollowed_data()
    {
        QTest::addColumn<QString>("call");
        QTest::addColumn<QString>("path");
        QTest::addColumn<int>("status");
        QTest::newRow("login, 307") << "login" << kLoginPath << 307;
        QTest::newRow("look-up, 302") << "byId" << kUserPath << 302;
        QTest::newRow("upload, 308") << "upload"
                                     << "/api/upload" << 308;
        QTest::newRow("download, 301") << "download"
                                       << "/files/f" << 301;
    }

    void redirectsAreNotFollowed()
    {
        QFETCH(QString, call);
        QFETCH(QString, path);
        QFETCH(int, status);
        FakeHttpServer elsewhere;
        // Answers every path with a valid account, so following the redirect would have produced a
        // success.
        elsewhere.replyToAll(jsonReply(200, accountBody()));
        FakeHttpServer server;
        server.pointClientsHere();
        // The redirect target keeps the same path on the other server's origin.
        server.redirectAll(status, elsewhere.origin().resolved(QUrl(path)));
        ApiClient api;

        HttpResult result;
        if (call == "login")
            result = QCoro::waitFor(api.login("alice", "secret"));
        else if (call == "byId")
            result = QCoro::waitFor(api.findUserById("u1", {{"Authorization", "Bearer tok"}}));
        else if (call == "upload")
            result = QCoro::waitFor(api.uploadFile("tok", "a.enc", "sealed"));
        else
            result = QCoro::waitFor(api.downloadFile("tok", path));
        QVERIFY(!result.isSuccess());
        QVERIFY(!result.transportError);
        QCOMPARE(result.status, status);
        QCOMPARE(server.requests().size(), 1);
        // A short wait lets any late follow-up request arrive before the other server's count is
        // checked.
        QTest::qWait(100);
        QCOMPARE(elsewhere.requests().size(), 0);
    }

    // ---- the account service ----

    void failedLoginAndRegistration_data()
    {
        QTest::addColumn<QString>("operation");
        QTest::addColumn<int>("status");
        QTest::addColumn<QByteArray>("contentType");
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<QString>("expected");
        QTest::addColumn<QString>("diagnostic"); // expected line prefix, empty for none

        const QByteArray json = "application/json";
        const QByteArray html = "text/html";
        // Every case is added twice, once per operation, with that operation's fallback text and
        // error prefix.
        for (const QString op : {"login", "register"}) {
            const QString fallback = op == "login" ? "登录失败" : "注册失败";
            const QString diagnostic = op == "login" ? "Login error: " : "Register error: ";
            // Row names read "<operation> <case>", and the lambda fills the first column.
            const auto row = [&](const char* name) -> QTestData& {
                return QTest::addRow("%s %s", qPrintable(op), name) << op;
            };
            // An error string in a non-200 JSON reply is returned as is, with no diagnostic.
            row("401 with error text")
                << 401 << json << QByteArray(R"({"error":"用户名或密码错误"})")
                << "用户名或密码错误" << QString();
            // A non-200 reply without a usable error string gives the operation's own fallback,
            // also with no diagnostic.
            row("409 without error") << 409 << json << QByteArray("{}") << fallback << QString();
            row("400 with null error")
                << 400 << json << QByteArray(R"({"error":null})") << fallback << QString();
            // Even a full account body is refused when the status is 201, since only 200 is
            // success.
            row("201 with an account")
                << 201 << json << QByteArray::fromStdString(accountBody().dump()) << fallback
                << QString();
            // A body that is not JSON, or an error that is not text, gives the connection text and
            // logs the operation's error line.
            row("500 with HTML") << 500 << html << QByteArray("<html><b>Internal</b></html>")
                                 << "无法连接服务器" << diagnostic;
            row("403 with error not a text")
                << 403 << json << QByteArray(R"({"error":7})") << "无法连接服务器" << diagnostic;
            row("200 not JSON") << 200 << html << QByteArray("<html>ok</html>") << "无法连接服务器"
                                << diagnostic;
            row("200 JSON array") << 200 << json << QByteArray("[]") << "无法连接服务器"
                                  << diagnostic;
            // A 200 reply is accepted only when user_id, username and token are all strings; each
            // of these rows breaks one of them.
            row("200 without token")
                << 200 << json << QByteArray(R"({"user_id":"u-1","username":"alice"})")
                << "无法连接服务器" << diagnostic;
            row("200 with numeric user id")
                << 200 << json << QByteArray(R"({"user_id":1,"username":"alice","token":"t"})")
                << "无法连接服务器" << diagnostic;
            row("200 with null user name")
                << 200 << json << QByteArray(R"({"user_id":"u-1","username":null,"token":"t"})")
                << "无法连接服务器" << diagnostic;
        }
    }

    // A failure returns its text and leaves no trace: no field, no saved key, no
    // session user, nobody notified.
    void failedLoginAndRegistration()
    {
        QFETCH(QString, operation);
        QFETCH(int, status);
        QFETCH(QByteArray, contentType);
        QFETCH(QByteArray, body);
        QFETCH(QString, expected);
        QFETCH(QString, diagnostic);

        FakeHttpServer server;

        server.pointClientsHere();
        server.reply(operation == "login" ? kLoginPath : kRegisterPath,
                     {status, contentType, body});
        // The key path answers too, so an upload attempt would succeed and show up in the recorded
        // requests below.
        server.reply(kKeyPath, {200, "application/json", "{}"});
        auto service = restoredService();
        QSignalSpy notifications(service.get(), &AuthService::changed);
        // Capture starts after the restore, so only lines logged by the call are seen.
        DiagnosticCapture diagnostics;

        const auto result = operation == "login"
                                ? QCoro::waitFor(service->login("alice", "pw"))
                                : QCoro::waitFor(service->registerUser("alice", "pw"));
        // opt turns an absent result into "<absent>", so a call that succeeded shows up as a
        // mismatch here.
        QCOMPARE(opt(result), expected);

        QVERIFY(!service->isLoggedIn);
        QVERIFY(!service->userId && !service->username && !service->token);
        QVERIFY(!sessionUserId);
        QVERIFY(!m_store->values().contains("user_id"));
        QVERIFY(!m_store->values().contains("token"));
        QCOMPARE(notifications.size(), 0);
        QVERIFY(server.requestsTo(kKeyPath).isEmpty());
        // Rows without a diagnostic must log neither prefix, whichever operation ran.
        if (diagnostic.isEmpty()) {
            QVERIFY(!diagnostics.containsPrefix("Login error: "));
            QVERIFY(!diagnostics.containsPrefix("Register error: "));
        } else {
            // On a miss, the captured lines are printed to show what was logged instead.
            QVERIFY2(diagnostics.containsPrefix(diagnostic),
                     qPrintable(diagnostics.lines().join('\n')));
        }
    }

    void loginUploadsKeyOnlyWhenServerKeyDiffers_data()
    {
        QTest::addColumn<QString>("serverKey"); // "own", "other", "null", "missing"
        QTest::addColumn<int>("uploadStatus");
        QTest::addColumn<bool>("expectUpload");

        QTest::newRow("server holds own key") << "own" << 200 << false;
        QTest::newRow("server holds another key") << "other" << 200 << true;
        QTest::newRow("server key null") << "null" << 200 << true;
        QTest::newRow("server key missing") << "missing" << 200 << true;
        // An upload answered 500 still leaves the login successful, as the checks below hold for
        // every row.
        QTest::newRow("upload answered 500") << "other" << 500 << true;
    }

    void loginUploadsKeyOnlyWhenServerKeyDiffers()
    {
        QFETCH(QString, serverKey);
        QFETCH(int, uploadStatus);
        QFETCH(bool, expectUpload);

        FakeHttpServer server;

        server.pointClientsHere();
        auto service = restoredService();
        // The key pair must exist before the reply is built, since the own row puts this key into
        // it.
        const QString ownKey = ownPublicKey(*service);
        // "missing" builds a discarded value, so accountBody leaves public_key out.
        Json key = serverKey == "own"     ? Json(ownKey.toStdString())
                   : serverKey == "other" ? Json("AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=")
                   : serverKey == "null"  ? Json(nullptr)
                                          : Json(Json::value_t::discarded);
        server.reply(kLoginPath, jsonReply(200, accountBody(key)));
        server.reply(kKeyPath, {uploadStatus, "text/plain", "whatever"});
        QSignalSpy notifications(service.get(), &AuthService::changed);

        // No error text means the login counted as a success.
        QCOMPARE(opt(QCoro::waitFor(service->login("alice", "pw"))), "<absent>");

        const auto uploads = server.requestsTo(kKeyPath);
        QCOMPARE(uploads.size(), expectUpload ? 1 : 0);
        if (expectUpload) {
            // The upload carries the token from the login reply.
            QCOMPARE(uploads.first().header("authorization").value_or(QByteArray()),
                     QByteArray("Bearer tok-1"));
            QCOMPARE(textAt(uploads.first().body, "public_key"), ownKey);
        }
        QVERIFY(service->isLoggedIn);
        QCOMPARE(opt(service->userId), "u-1");
        QCOMPARE(opt(service->username), "alice");
        QCOMPARE(opt(service->token), "tok-1");
        QCOMPARE(opt(sessionUserId), "u-1");
        // All three fields are saved, the session user is set, and one notification is sent.
        QCOMPARE(m_store->values().value("user_id"), "u-1");
        QCOMPARE(m_store->values().value("username"), "alice");
        QCOMPARE(m_store->values().value("token"), "tok-1");
        QCOMPARE(notifications.size(), 1);
        // After login the headers carry the new token alongside the JSON content type.
        const HttpHeaders headers = service->authHeaders();
        QCOMPARE(headers.value("Authorization"), "Bearer tok-1");
        QCOMPARE(headers.value("Content-Type"), "application/json");
    }

    void registrationSendsOwnKey()
    {
        FakeHttpServer server;
        server.pointClientsHere();
        server.reply(kRegisterPath, jsonReply(200, accountBody()));
        auto service = restoredService();
        QSignalSpy notifications(service.get(), &AuthService::changed);

        QCOMPARE(opt(QCoro::waitFor(service->registerUser("alice", "pw"))), "<absent>");

        // The public key goes inside the register request, so no separate upload follows.
        QCOMPARE(textAt(server.requestsTo(kRegisterPath).first().body, "public_key"),
                 ownPublicKey(*service));
        QVERIFY(server.requestsTo(kKeyPath).isEmpty());
        QVERIFY(service->isLoggedIn);
        QCOMPARE(opt(sessionUserId), "u-1");
        QCOMPARE(m_store->values().value("token"), "tok-1");
        QCOMPARE(notifications.size(), 1);
    }

    void unreachableServer_data()
    {
        QTest::addColumn<QString>("operation");
        QTest::addColumn<QString>("diagnostic");
        QTest::newRow("login") << "login"
                               << "Login error: ";
        QTest::newRow("register") << "register"
                                  << "Register error: ";
        QTest::newRow("find user") << "find"
                                   << "Find user error: ";
    }

    void unreachableServer()
    {
        QFETCH(QString, operation);
        QFETCH(QString, diagnostic);
        // Host and port name a local port with no listener; both are set before the service is
        // made.
        qputenv("QUORRA_SERVER_HOST", "127.0.0.1");
        qputenv("QUORRA_SERVER_PORT", QByteArray::number(TestServer::freePort()));
        auto service = restoredService();
        DiagnosticCapture diagnostics;

        if (operation == "find") {
            // An unreachable server gives no user rather than an error text.
            QCOMPARE(QCoro::waitFor(service->findUser(QStringLiteral("u-1"))).has_value(), false);
        } else {
            const auto result = operation == "login"
                                    ? QCoro::waitFor(service->login("alice", "pw"))
                                    : QCoro::waitFor(service->registerUser("alice", "pw"));
            QCOMPARE(opt(result), "无法连接服务器");
        }
        QVERIFY2(diagnostics.containsPrefix(diagnostic),
                 qPrintable(diagnostics.lines().join('\n')));
        QVERIFY(!service->isLoggedIn);
    }

    void findUserReplies_data()
    {
        QTest::addColumn<int>("status");
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<QString>("expectedName"); // empty: nothing found
        QTest::addColumn<bool>("diagnostic");

        // last_seen is given in seconds and expected back as 1700000000 * 1000 ms.
        QTest::newRow("user object")
            << 200
            << QByteArray(
                   R"({"id":"u-2","username":"李雷","avatar_url":"/a.png","public_key":"PK","online":true,"last_seen":1700000000})")
            << "李雷" << false;
        // 404 gives no user and no diagnostic; a wrong field type or a non-JSON body also gives no
        // user but logs the error.
        QTest::newRow("404") << 404 << QByteArray(R"({"error":"not found"})") << QString() << false;
        QTest::newRow("wrong type")
            << 200 << QByteArray(R"({"id":"u-2","online":"yes"})") << QString() << true;
        QTest::newRow("not JSON") << 200 << QByteArray("<html/>") << QString() << true;
    }

    void findUserReplies()
    {
        QFETCH(int, status);
        QFETCH(QByteArray, body);
        QFETCH(QString, expectedName);
        QFETCH(bool, diagnostic);

        FakeHttpServer server;

        server.pointClientsHere();
        server.reply(kUserPath, {status, "application/json", body});
        auto service = restoredService();
        // The token is set directly so the Bearer header can be checked without logging in.
        service->token = QStringLiteral("tok-9");
        DiagnosticCapture diagnostics;

        // An id, when given, wins over the name.
        const auto user =
            QCoro::waitFor(service->findUser(QStringLiteral("u-2"), QStringLiteral("x")));
        QCOMPARE(user.has_value(), !expectedName.isEmpty());
        if (user) {
            QCOMPARE(user->id, "u-2");
            QCOMPARE(user->username, expectedName);
            QCOMPARE(opt(user->publicKey), "PK");
            QCOMPARE(user->lastSeen->toMSecsSinceEpoch(), 1700000000000LL);
        }
        QCOMPARE(diagnostics.containsPrefix("Find user error: "), diagnostic);
        const ReceivedRequest& sent = server.requests().first();
        // Only id=u-2 is sent; the name x does not appear in the query.
        QCOMPARE(sent.query, "id=u-2");
        QCOMPARE(sent.header("authorization").value_or(QByteArray()), QByteArray("Bearer tok-9"));
    }

    // ---- restore and logout ----

    void restoreSavedLogin_data()
    {
        QTest::addColumn<QStringList>("saved"); // key=value
        QTest::addColumn<bool>("loggedIn");

        // The name is optional; user_id and token together restore the login.
        QTest::newRow("id and token, no name") << QStringList{"user_id=u-1", "token=t"} << true;
        QTest::newRow("all three") << QStringList{"user_id=u-1", "username=a", "token=t"} << true;
        QTest::newRow("id without token") << QStringList{"user_id=u-1", "username=a"} << false;
        QTest::newRow("nothing") << QStringList{} << false;
    }

    void restoreSavedLogin()
    {
        QFETCH(QStringList, saved);
        QFETCH(bool, loggedIn);
        // Values are saved before the service exists, so its restore reads them.
        for (const QString& entry : saved)
            QCoro::waitFor(m_store->setString(entry.section('=', 0, 0), entry.section('=', 1)));

        AuthService service;
        // Observers connected right after creation see the one notification.
        QSignalSpy notifications(&service, &AuthService::changed);
        QVERIFY(!service.isLoggedIn);
        // The restore notifies whether or not it found a login.
        QVERIFY(notifications.wait(5000));
        // The short wait would catch a second notification, which would make the count 2.
        QTest::qWait(50);
        QCOMPARE(notifications.size(), 1);

        QCOMPARE(service.isLoggedIn, loggedIn);
        QCOMPARE(sessionUserId.has_value(), loggedIn);
        // The key pair is loaded (made here) only for a restored login.
        QCOMPARE(service.e2e().keyPair.has_value(), loggedIn);
        // The private key is written to the store only when a login was restored.
        QCOMPARE(m_store->values().contains("e2e_private_key"), loggedIn);
        if (loggedIn) {
            QCOMPARE(opt(service.userId), "u-1");
            QCOMPARE(service.username.has_value(), saved.contains("username=a"));
            QCOMPARE(service.authHeaders().value("Authorization"), "Bearer t");
        } else {
            // With no login the headers hold only Content-Type.
            QVERIFY(service.authHeaders() == (HttpHeaders{{"Content-Type", "application/json"}}));
        }
    }

    void logoutKeepsKeyPairAndSessionUser()
    {
        FakeHttpServer server;
        server.pointClientsHere();
        // A null server key makes the login upload the own key, so the service holds a key pair
        // afterwards.
        server.reply(kLoginPath, jsonReply(200, accountBody(nullptr)));
        server.reply(kKeyPath, {200, "application/json", "{}"});
        // A value outside the login fields, which logout must leave in place.
        QCoro::waitFor(m_store->setString("remembered_user", "alice"));
        auto service = restoredService();
        QCOMPARE(opt(QCoro::waitFor(service->login("alice", "pw"))), "<absent>");
        const QString ownKey = ownPublicKey(*service);
        // An empty session key is inserted so the test can see logout clear it.
        service->e2e().sessionKeys.insert("peer", {});
        QSignalSpy notifications(service.get(), &AuthService::changed);

        QCoro::waitFor(service->logout());

        QCOMPARE(notifications.size(), 1);
        QVERIFY(!service->isLoggedIn);
        QVERIFY(!service->userId && !service->username && !service->token);
        for (const char* key : {"user_id", "username", "token"})
            QVERIFY2(!m_store->values().contains(key), key);
        QCOMPARE(m_store->values().value("remembered_user"), "alice");
        // The session user stays set to the last user after logout.
        QCOMPARE(opt(sessionUserId), "u-1");
        QVERIFY(service->e2e().sessionKeys.isEmpty());
        // The key pair is the same one as before logout.
        QCOMPARE(ownPublicKey(*service), ownKey);
        // Only Content-Type remains, since there is no token.
        QCOMPARE(service->authHeaders().size(), 1);
    }
};

QTEST_GUILESS_MAIN(AuthHttpTest)
#include "tst_auth_http.moc"
