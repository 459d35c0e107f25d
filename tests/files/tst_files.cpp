// Files, the avatar and groups against quorra-server on loopback. "alice" runs in this
// process; "bob" and "carol" are quorra-test-client processes with their own data and
// keys; "dave" and "erin" exist on the server only (registered over HTTP with keys
// nobody holds the private half of).

#include "diagnostics.h"
#include "fake_http_server.h"
#include "file_test_support.h"
#include "services/api_client.h"
#include "services/auth_service.h"
#include "services/chat_service.h"
#include "services/database_service.h"
#include "services/e2e_encryption.h"
#include "test_client.h"
#include "test_server.h"

#include <QFile>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QtTest>
#include <memory>
#include <plugins/memory_preference_store.h>
#include <plugins/plugin_registry.h>
#include <plugins/sqlite_database.h>

namespace {

using Json = nlohmann::ordered_json;

QString q(const Json& value)
{
    return QString::fromStdString(value.get<std::string>());
}

} // namespace

class FilesTest : public QObject {
    Q_OBJECT

private:
    TestServer server;
    QTemporaryDir aliceDir;
    QTemporaryDir scratch;
    std::unique_ptr<AuthService> auth;
    std::unique_ptr<ChatService> chat;
    TestClient bob{QStringLiteral("bob")};
    TestClient carol{QStringLiteral("carol")};
    QString aliceId, bobId, carolId, daveId, erinId;
    QString groupId;
    QString sealedForBobUrl;
    QByteArray sealedForBobPlain;

    QString writeFile(const QString& name, const QByteArray& bytes)
    {
        return ::writeFile(scratch, name, bytes);
    }

    // What the server keeps on disk for an upload reply's "url".
    QByteArray storedBytes(const QString& url)
    {
        QFile file(server.dataDir() + QStringLiteral("/files/") + url.section('/', -1));
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<missing>");
    }

    QString registerOnServer(const QString& name)
    {
        ApiClient api;
        const QString key = QString::fromLatin1(randomBytes(32).toBase64());
        const HttpResult r = await(api.registerUser(name, QStringLiteral("secret1"), key));
        if (!r.isSuccess())
            qFatal("cannot register %s", qPrintable(name));
        return q(ApiClient::parseObject(r.body)["user_id"]);
    }

    QString startClient(TestClient& client, const char* name)
    {
        if (!client.start(0.1))
            qFatal("cannot start %s", name);
        const Json user = client.value(QStringLiteral("register"),
                                       Json{{"username", name}, {"password", "pw1234"}});
        client.value(QStringLiteral("connect"));
        return q(user["user_id"]);
    }

    static bool clientConnected(TestClient& client)
    {
        return client.waitUntil(
            QStringLiteral("state"), Json::object(),
            [](const Json& s) { return s["connected"].get<bool>(); }, 15000);
    }

    void startAlice()
    {
        chat = std::make_unique<ChatService>(ChatTimings::scaled(0.1));
        chat->updateAuth(auth.get());
        QTRY_VERIFY_WITH_TIMEOUT(chat->isConnected(), 10000);
    }

private slots:
    void initTestCase()
    {
        QVERIFY(server.start());
        qputenv("QUORRA_DATA_DIR", aliceDir.path().toUtf8());
        DatabaseService::resetSharedHandleForTests();
        PluginRegistry::instance().registerPlugin<PreferenceStore>(
            QStringLiteral("SharedPreferencesPlugin"), std::make_shared<MemoryPreferenceStore>());
        PluginRegistry::instance().registerPlugin<SqlitePlugin>(
            QStringLiteral("SqflitePlugin"), std::make_shared<NativeSqlitePlugin>());

        auth = std::make_unique<AuthService>();
        const auto error =
            await(auth->registerUser(QStringLiteral("alice"), QStringLiteral("pw1234")));
        QVERIFY2(!error, qPrintable(error.value_or(QString())));
        aliceId = *auth->userId;

        bobId = startClient(bob, "bob");
        carolId = startClient(carol, "carol");
        daveId = registerOnServer(QStringLiteral("dave"));
        erinId = registerOnServer(QStringLiteral("erin"));
        startAlice();
        QVERIFY(clientConnected(bob) && clientConnected(carol));

        // Alice takes bob's key from the server without telling him, so bob's client
        // first meets the key when it opens a file alice sealed for him.
        const auto bobUser = await(auth->findUser(bobId));
        QVERIFY(bobUser && bobUser->publicKey);
        await(chat->_e2e()->deriveSessionKey(bobId, *bobUser->publicKey));
        QVERIFY(chat->_e2e()->hasSessionKey(bobId));
    }

    void cleanupTestCase()
    {
        bob.stop();
        carol.stop();
        if (chat)
            chat->dispose();
        chat.reset();
    }

    void init() { chat->store().setActiveChat(std::nullopt, false); }

    // Who a file is sealed for, and what the server ends up storing.
    void uploadSealing_data()
    {
        QTest::addColumn<QString>("peer");   // "" = not given
        QTest::addColumn<QString>("active"); // "" = no conversation open
        QTest::addColumn<bool>("sealed");

        QTest::newRow("peer given") << "bob"
                                    << "" << true;
        QTest::newRow("open conversation") << ""
                                           << "bob" << true;
        QTest::newRow("peer given wins over open one") << "dave"
                                                       << "bob" << false;
        QTest::newRow("no peer, nothing open") << ""
                                               << "" << false;
        QTest::newRow("group open") << ""
                                    << "group" << false;
        QTest::newRow("peer without a session key") << "dave"
                                                    << "" << false;
    }
    void uploadSealing()
    {
        QFETCH(QString, peer);
        QFETCH(QString, active);
        QFETCH(bool, sealed);
        const auto idOf = [this](const QString& who) {
            return who == "bob" ? bobId : who == "dave" ? daveId : QStringLiteral("some-group-id");
        };
        std::optional<QString> peerId;
        if (!peer.isEmpty())
            peerId = idOf(peer);
        if (!active.isEmpty())
            chat->store().setActiveChat(idOf(active), false);

        const QByteArray plain = "%PDF-1.4 quarterly figures " + randomBytes(4096);
        DiagnosticCapture diagnostics;
        const auto reply =
            await(chat->uploadFile(writeFile("report.pdf", plain), "report.pdf", peerId));
        QVERIFY(reply);

        const QString url = q((*reply)["url"]);
        QCOMPARE((*reply)["encrypted"].get<bool>(), sealed);
        QCOMPARE(q((*reply)["original_name"]), QStringLiteral("report.pdf"));
        QCOMPARE(url.endsWith(".enc"), sealed);

        const QByteArray stored = storedBytes(url);
        const QString encryptedLine = QStringLiteral("[E2E] File encrypted for %1 (%2 bytes)")
                                          .arg(bobId)
                                          .arg(plain.size() + 28);
        if (sealed) {
            QCOMPARE(stored.size(), plain.size() + E2EEncryption::sealOverhead);
            QVERIFY(!stored.contains(plain.left(64)));
            QCOMPARE(diagnostics.lines(), QStringList{encryptedLine});
        } else {
            QCOMPARE(stored, plain);
            QVERIFY(!diagnostics.containsPrefix("[E2E] File encrypted"));
        }
        if (QByteArrayView(QTest::currentDataTag()) == "peer given") {
            sealedForBobUrl = url;
            sealedForBobPlain = plain;
        }
    }

    // Bob has never exchanged keys with alice: opening the file fetches her key first.
    void peerOpensSealedFile()
    {
        QVERIFY(!sealedForBobUrl.isEmpty());
        QCOMPARE(bob.value("has-key", Json{{"peer", aliceId.toStdString()}}).get<bool>(), false);
        DiagnosticCapture diagnostics;
        const Json got = bob.value("download", Json{{"url", sealedForBobUrl.toStdString()},
                                                    {"peer", aliceId.toStdString()}});
        QVERIFY(got.is_object());
        QCOMPARE(
            QByteArray::fromBase64(QByteArray::fromStdString(got["base64"].get<std::string>())),
            sealedForBobPlain);
        // Bob's key exchange reaches alice too, before the next test looks at her lines.
        QTRY_VERIFY(diagnostics.containsPrefix(
            QStringLiteral("[E2E] Session key derived from key-exchange with ") + bobId));
    }

    // A path without ".enc" is handed back as it is, even when the bytes are sealed,
    // and no key exchange starts for it.
    void plainDownloadIsUntouched()
    {
        const QByteArray sealedLooking = storedBytes(sealedForBobUrl);
        const auto reply =
            await(chat->uploadFile(writeFile("blob.bin", sealedLooking), "blob.bin", std::nullopt));
        QVERIFY(reply && !(*reply)["encrypted"].get<bool>());

        DiagnosticCapture diagnostics;
        const auto bytes = await(chat->downloadDecryptedFile(q((*reply)["url"]), daveId));
        QCOMPARE(bytes, std::optional<QByteArray>(sealedLooking));
        QVERIFY(!chat->_e2e()->hasSessionKey(daveId));
        QVERIFY(diagnostics.lines().isEmpty());
    }

    // A sealed file that cannot be opened yields nothing, never the sealed bytes.
    void sealedFileWithoutKey_data()
    {
        QTest::addColumn<QString>("peer");
        QTest::newRow("peer unknown to the server") << "no-such-user";
        QTest::newRow("peer whose key does not open it") << "erin";
    }
    void sealedFileWithoutKey()
    {
        QFETCH(QString, peer);
        const QString peerId = peer == "erin" ? erinId : peer;
        DiagnosticCapture diagnostics;
        const auto bytes = await(chat->downloadDecryptedFile(sealedForBobUrl, peerId));
        QVERIFY(!bytes);
        QVERIFY(diagnostics.contains("[E2E] Cannot decrypt file - no key for " + peerId));
        // The key exchange ran: erin's public key gave a (useless) session key.
        QCOMPARE(chat->_e2e()->hasSessionKey(peerId), peer == "erin");
    }

    // A path from a message that would move the download, and the token, elsewhere.
    void downloadStaysOnServer()
    {
        QTcpServer elsewhere;
        QVERIFY(elsewhere.listen(QHostAddress::LocalHost));
        const QString url = QStringLiteral("@127.0.0.1:%1/files/x").arg(elsewhere.serverPort());
        DiagnosticCapture diagnostics;
        QVERIFY(!await(chat->downloadDecryptedFile(url, bobId)));
        QVERIFY(diagnostics.containsPrefix("[Download] Error: "));
        QTest::qWait(100);
        QVERIFY(!elsewhere.hasPendingConnections());
    }

    // Failures of every HTTP operation: nothing changes, and only transport and
    // decoding failures write a line.
    void httpFailures_data()
    {
        QTest::addColumn<QString>("op");
        QTest::addColumn<int>("status"); // 0: nothing listens
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<QString>("line"); // expected diagnostic prefix, "" = silent

        QTest::newRow("group refused") << "group" << 403 << QByteArray(R"({"error":"no"})") << "";
        QTest::newRow("group reply not an object")
            << "group" << 200 << QByteArray("[]") << "[Group] Create error: ";
        QTest::newRow("group, server down")
            << "group" << 0 << QByteArray() << "[Group] Create error: ";
        QTest::newRow("upload too large") << "upload" << 413 << QByteArray("{}") << "";
        QTest::newRow("upload reply not JSON")
            << "upload" << 200 << QByteArray("<html>") << "[Upload] Error: ";
        QTest::newRow("upload, server down") << "upload" << 0 << QByteArray() << "[Upload] Error: ";
        QTest::newRow("upload, no such file")
            << "missing" << 200 << QByteArray("{}") << "[Upload] Error: ";
        QTest::newRow("avatar refused") << "avatar" << 400 << QByteArray("{}") << "";
        QTest::newRow("avatar, server down")
            << "avatar" << 0 << QByteArray() << "[Avatar] Update error: ";
        QTest::newRow("download missing") << "download" << 404 << QByteArray("{}") << "";
        QTest::newRow("download, server down")
            << "download" << 0 << QByteArray() << "[Download] Error: ";
    }
    void httpFailures()
    {
        QFETCH(QString, op);
        QFETCH(int, status);
        QFETCH(QByteArray, body);
        QFETCH(QString, line);

        FakeHttpServer fake;
        fake.replyToAll({status, "application/json", body});
        PortOverride port(status ? fake.port() : TestServer::freePort());
        const auto groupsBefore = chat->groupList().size();
        const auto storedGroupsBefore = chat->db().loadGroups().size();
        const auto avatarBefore = chat->myAvatarUrl();
        QSignalSpy changed(chat.get(), &ChatService::changed);
        DiagnosticCapture diagnostics;

        bool failed = false;
        if (op == "group")
            failed = !await(chat->createGroup("team", {bobId}));
        else if (op == "upload")
            failed = !await(chat->uploadFile(writeFile("a.txt", "hello"), "a.txt", bobId));
        else if (op == "missing")
            failed = !await(chat->uploadFile(scratch.filePath("absent.txt"), "absent.txt"));
        else if (op == "avatar")
            failed = !await(chat->updateAvatar("/files/0123456789abcdef0123456789abcdef"));
        else
            failed = !await(
                chat->downloadDecryptedFile("/files/0123456789abcdef0123456789abcdef.enc", bobId));
        QVERIFY(failed);

        // A line of our own beside the sealing one an upload for bob writes first.
        const QStringList own =
            diagnostics.lines().filter(QRegularExpression("^\\[(Upload|Download|Group|Avatar)\\]"));
        if (line.isEmpty())
            QVERIFY2(own.isEmpty(), qPrintable(own.join('\n')));
        else
            QVERIFY2(own.size() == 1 && own.first().startsWith(line), qPrintable(own.join('\n')));
        QCOMPARE(changed.count(), 0);
        QCOMPARE(chat->groupList().size(), groupsBefore);
        QCOMPARE(chat->db().loadGroups().size(), storedGroupsBefore);
        QCOMPARE(chat->myAvatarUrl(), avatarBefore);
    }

    void createGroupReachesMembers()
    {
        QSignalSpy changed(chat.get(), &ChatService::changed);
        const auto group = await(chat->createGroup("周末爬山", {bobId, carolId}));
        QVERIFY(group);
        groupId = group->id;
        QCOMPARE(group->name, QStringLiteral("周末爬山"));
        QCOMPARE(group->ownerId, aliceId);
        QCOMPARE(QSet<QString>(group->members.begin(), group->members.end()),
                 (QSet<QString>{aliceId, bobId, carolId}));
        QTRY_VERIFY(changed.count() >= 1); // coalesced: emitted at the end of the turn
        QVERIFY(chat->groups().contains(groupId));
        bool stored = false;
        for (const ChatGroup& g : chat->db().loadGroups())
            stored = stored || g.id == groupId;
        QVERIFY(stored);

        for (TestClient* member : {&bob, &carol}) {
            QVERIFY2(member->waitUntil("groups", Json::object(),
                                       [this](const Json& list) {
                                           for (const Json& g : list)
                                               if (q(g["id"]) == groupId)
                                                   return true;
                                           return false;
                                       }),
                     qPrintable(member->name()));
        }
    }

    // The server answers 404 for a group the user is not in; the leave still counts.
    void leaveConfirmedWhateverTheStatus()
    {
        DiagnosticCapture diagnostics;
        QVERIFY(await(chat->leaveGroup("not-a-group")));
        QVERIFY(diagnostics.contains("[Group] Server confirmed leave: not-a-group"));
    }

    // The own avatar, then a new session: the profile refresh on its first connection
    // brings the server's view of the user and the contacts.
    void avatarAndProfileRefresh()
    {
        const QByteArray png = QByteArray::fromHex("89504e470d0a1a0a") + randomBytes(256);
        const auto upload =
            await(chat->uploadFile(writeFile("me.png", png), "me.png", std::nullopt));
        QVERIFY(upload);
        const QString myAvatar = q((*upload)["url"]);
        QSignalSpy changed(chat.get(), &ChatService::changed);
        QVERIFY(await(chat->updateAvatar(myAvatar)));
        QCOMPARE(chat->myAvatarUrl(), std::optional<QString>(myAvatar));
        QTRY_COMPARE(changed.count(), 1);

        const Json bobUpload = bob.value(
            "upload", Json{{"path", writeFile("bob.png", png).toStdString()}, {"name", "bob.png"}});
        const std::string bobAvatar = bobUpload["url"].get<std::string>();
        QVERIFY(bob.value("update-avatar", Json{{"url", bobAvatar}}).get<bool>());
        const auto bobOnServer = await(auth->findUser(bobId));
        QVERIFY(bobOnServer);

        // Stale local records: a renamed bob with an old key, and someone the server
        // has never heard of.
        const ChatUser staleBob{.id = bobId,
                                .username = "bob (old)",
                                .avatarUrl = std::nullopt,
                                .publicKey = "c3RhbGU=",
                                .lastMessage = "see you",
                                .unreadCount = 3};
        const ChatUser ghost{.id = "ghost-id",
                             .username = "Ghost",
                             .publicKey = "Z2hvc3Q=",
                             .lastMessage = "boo",
                             .unreadCount = 1};
        chat->addContact(staleBob);
        chat->addContact(ghost);
        chat->dispose();
        chat.reset();

        startAlice();
        QTRY_COMPARE_WITH_TIMEOUT(chat->myAvatarUrl(), std::optional<QString>(myAvatar), 10000);
        // Presence frames may bring the name and avatar earlier; only the look-up brings
        // the key.
        QTRY_COMPARE_WITH_TIMEOUT(chat->contacts().value(bobId).publicKey, bobOnServer->publicKey,
                                  10000);
        const ChatUser refreshed = chat->contacts().value(bobId);
        QCOMPARE(refreshed.username, QStringLiteral("bob"));
        QCOMPARE(refreshed.avatarUrl, std::optional<QString>(QString::fromStdString(bobAvatar)));
        QCOMPARE(refreshed.lastMessage, staleBob.lastMessage);
        QCOMPARE(refreshed.unreadCount, 3);
        const ChatUser kept = chat->contacts().value("ghost-id");
        QCOMPARE(kept.username, ghost.username);
        QCOMPARE(kept.publicKey, ghost.publicKey);
        QCOMPARE(kept.unreadCount, 1);

        bool storedRefreshed = false;
        for (const ChatUser& u : chat->db().loadContacts())
            storedRefreshed = storedRefreshed || (u.id == bobId && u.username == "bob" &&
                                                  u.publicKey == bobOnServer->publicKey);
        QVERIFY(storedRefreshed);
    }

    // Leaving while the server is down: the group, its rows and its conversation go,
    // and what the server still relays for it afterwards is dropped.
    void leaveWhileServerDown()
    {
        QVERIFY(!groupId.isEmpty());
        QVERIFY(bob.value("send", Json{{"to", groupId.toStdString()},
                                       {"content", "出发时间？"},
                                       {"group_id", groupId.toStdString()}})
                    .get<bool>());
        QTRY_VERIFY_WITH_TIMEOUT(chat->conversations().contains(groupId), 10000);
        QTRY_COMPARE_WITH_TIMEOUT(chat->db().getGroupMessages(groupId).size(), 1, 5000);

        // The session refuses a reconnection within 5 s of its last attempt, so let the
        // connection opened by the previous test age first (the timers run 10x faster).
        QTest::qWait(800);
        server.kill();
        DiagnosticCapture diagnostics;
        QSignalSpy changed(chat.get(), &ChatService::changed);
        QVERIFY(await(chat->leaveGroup(groupId)));
        QVERIFY2(diagnostics.containsPrefix("[Group] Server leave failed: "),
                 qPrintable(diagnostics.lines().join('\n')));
        QVERIFY(!diagnostics.containsPrefix("[Group] Server confirmed leave"));
        QTRY_VERIFY(changed.count() >= 1);
        QVERIFY(!chat->groups().contains(groupId));
        QVERIFY(!chat->conversations().contains(groupId));
        QVERIFY(chat->db().getGroupMessages(groupId).isEmpty());
        for (const ChatGroup& g : chat->db().loadGroups())
            QVERIFY(g.id != groupId);

        // The server never heard of the leave, so it still lists and relays the group.
        QVERIFY(server.restart());
        QTRY_VERIFY_WITH_TIMEOUT(chat->isConnected(), 20000);
        QVERIFY(clientConnected(bob));
        QVERIFY(bob.value("send", Json{{"to", groupId.toStdString()},
                                       {"content", "还去吗？"},
                                       {"group_id", groupId.toStdString()}})
                    .get<bool>());
        QVERIFY(bob.value("send", Json{{"to", aliceId.toStdString()}, {"content", "after"}})
                    .get<bool>());
        // Frames arrive in order: once the direct message is in, the group one was seen.
        QTRY_VERIFY_WITH_TIMEOUT(chat->conversations().contains(bobId) &&
                                     !chat->getMessages(bobId)->isEmpty() &&
                                     chat->getMessages(bobId)->last().content == "after",
                                 10000);
        QVERIFY(!chat->groups().contains(groupId));
        QVERIFY(!chat->conversations().contains(groupId));
        QVERIFY(chat->db().getGroupMessages(groupId).isEmpty());
    }
};

QTEST_GUILESS_MAIN(FilesTest)
#include "tst_files.moc"
