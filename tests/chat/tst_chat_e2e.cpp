// Two users in two processes through quorra-server on loopback: key agreement,
// sealed text both ways, group messages, receipts, typing, presence, and a server
// that dies and comes back.

#include "models/chat_message.h"
#include "services/api_client.h"
#include "services/e2e_encryption.h"
#include "test_client.h"
#include "test_server.h"

#include <QWebSocket>
#include <QtTest>
#include <plugins/memory_preference_store.h>
#include <plugins/plugin_registry.h>
#include <sqlite3.h>

namespace {

using Json = nlohmann::ordered_json;

bool hasMessage(const Json& list, const std::string& content, const std::string& status)
{
    for (const Json& m : list) {
        if (m["content"] == content && m["status"] == status)
            return true;
    }
    return false;
}

const Json* findById(const Json& list, const std::string& id)
{
    for (const Json& e : list) {
        if (e["id"] == id)
            return &e;
    }
    return nullptr;
}

// The frames the server keeps for a user who is offline, as it stored them.
QStringList keptFrames(const QString& serverDir, const std::string& userId)
{
    QStringList out;
    sqlite3* db = nullptr;
    const QByteArray path = (serverDir + "/server.db").toUtf8();
    if (sqlite3_open_v2(path.constData(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
        sqlite3_close(db);
        return out;
    }
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(db, "SELECT frame FROM offline_frames WHERE user_id = ? ORDER BY seq", -1,
                       &st, nullptr);
    sqlite3_bind_text(st, 1, userId.c_str(), -1, SQLITE_TRANSIENT);
    while (sqlite3_step(st) == SQLITE_ROW)
        out << QString::fromUtf8(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)));
    sqlite3_finalize(st);
    sqlite3_close(db);
    return out;
}

bool connected(const Json& state)
{
    return state["connected"] == true;
}

// A server and two client processes with fast timers, alice and bob, registered and
// connected.
struct TwoUsers {
    TestServer server;
    TestClient alice{"alice"}, bob{"bob"};
    std::string aliceId, bobId;

    bool start()
    {
        if (!server.start() || !alice.start(0.1) || !bob.start(0.1))
            return false;
        aliceId = alice.value("register", {{"username", "alice"}, {"password", "pw-a"}})["user_id"];
        bobId = bob.value("register", {{"username", "bob"}, {"password", "pw-b"}})["user_id"];
        return alice.waitUntil("state", {}, connected) && bob.waitUntil("state", {}, connected);
    }
};

} // namespace

class ChatEndToEndTest : public QObject {
    Q_OBJECT

private slots:
    void longCjkText()
    {
        // 180,000 three-byte characters: over 512 KiB, where a message cut into frames
        // can split a character, which Qt refuses with 1007 and both sides went offline.
        TwoUsers users;
        QVERIFY(users.start());
        TestClient &a = users.alice, &b = users.bob;
        std::string content;
        for (int i = 0; i < 180000; ++i)
            content += QString(QChar(0x4e00 + i % 0x5000)).toStdString();
        a.value("add-contact", {{"username", "bob"}});
        QCOMPARE(a.value("send", {{"to", users.bobId}, {"content", content}}), Json(true));
        QVERIFY(b.waitUntil("messages", {{"chat", users.aliceId}}, [&](const Json& l) {
            return hasMessage(l, content, "delivered");
        }));
        QVERIFY(a.value("state")["connected"] == true);
        QVERIFY(b.value("state")["connected"] == true);
    }

    void conversation()
    {
        TwoUsers users;
        QVERIFY(users.start());
        TestServer& server = users.server;
        TestClient &a = users.alice, &b = users.bob;
        const std::string &ida = users.aliceId, &idb = users.bobId;

        // Contacts and key agreement: alice derives from bob's published key and tells
        // bob hers.
        a.value("add-contact", {{"username", "bob"}});
        b.value("add-contact", {{"username", "alice"}});
        QCOMPARE(a.value("key-exchange", {{"peer", idb}}), Json(true));
        QVERIFY(b.waitUntil("has-key", {{"peer", ida}}, [](const Json& v) { return v == true; }));

        // Sealed text both ways; each side holds the plaintext in memory and on disk.
        QCOMPARE(a.value("send", {{"to", idb}, {"content", "你好, bob"}}), Json(true));
        QVERIFY(b.waitUntil("messages", {{"chat", ida}},
                            [](const Json& l) { return hasMessage(l, "你好, bob", "delivered"); }));
        QVERIFY(hasMessage(b.value("db-messages", {{"peer", ida}}), "你好, bob", "delivered"));
        // "sent" comes with the server's receipt, which for a frame relayed at once follows
        // bob's acknowledgement: it may still be on its way.
        QVERIFY(a.waitUntil("messages", {{"chat", idb}},
                            [](const Json& l) { return hasMessage(l, "你好, bob", "sent"); }));
        QVERIFY(a.waitUntil("db-messages", {{"peer", idb}},
                            [](const Json& l) { return hasMessage(l, "你好, bob", "sent"); }));
        Json contacts = b.value("contacts");
        QVERIFY(findById(contacts, ida));
        QCOMPARE((*findById(contacts, ida))["last_message"], "你好, bob");
        QCOMPARE((*findById(contacts, ida))["unread"], 1);

        QCOMPARE(b.value("send", {{"to", ida}, {"content", "hi alice"}}), Json(true));
        QVERIFY(a.waitUntil("messages", {{"chat", idb}},
                            [](const Json& l) { return hasMessage(l, "hi alice", "delivered"); }));
        QVERIFY(hasMessage(a.value("db-messages", {{"peer", idb}}), "hi alice", "delivered"));

        // Typing sets the flag and lets it lapse.
        b.value("typing", {{"to", ida}});
        QVERIFY(
            a.waitUntil("typing-state", {{"chat", idb}}, [](const Json& v) { return v == true; }));
        QVERIFY(
            a.waitUntil("typing-state", {{"chat", idb}}, [](const Json& v) { return v == false; }));

        // With the conversation open, bob's client answers with a receipt; alice's own
        // messages turn read in memory and on disk.
        b.value("set-active", {{"chat", ida}});
        QCOMPARE(a.value("send", {{"to", idb}, {"content", "read me"}}), Json(true));
        const auto allMineRead = [&](const Json& list) {
            for (const Json& m : list) {
                if (m.value("from_user", "") == ida && m.value("status", "") != "read")
                    return false;
            }
            return !list.empty();
        };
        QVERIFY(a.waitUntil("messages", {{"chat", idb}}, allMineRead));
        QVERIFY(a.waitUntil("db-messages", {{"peer", idb}}, allMineRead));
        contacts = b.value("contacts");
        QCOMPARE((*findById(contacts, ida))["unread"], 0); // opening the conversation reset it

        // Group messages travel as plaintext and arrive delivered.
        const Json group = a.value("create-group", {{"name", "Team"}, {"members", {idb}}});
        const std::string gid = group["id"];
        QVERIFY(b.waitUntil("groups", {}, [&](const Json& g) { return findById(g, gid); }));
        QCOMPARE(a.value("send", {{"to", gid}, {"content", "hello team"}, {"group_id", gid}}),
                 Json(true));
        QVERIFY(b.waitUntil("messages", {{"chat", gid}}, [](const Json& l) {
            return hasMessage(l, "hello team", "delivered");
        }));
        QVERIFY(hasMessage(b.value("db-messages", {{"group", gid}}), "hello team", "delivered"));
        const Json groups = b.value("groups");
        QCOMPARE((*findById(groups, gid))["last_message"], "hello team");

        // Presence reaches the contact list.
        QVERIFY(a.waitUntil("contacts", {}, [&](const Json& c) {
            return findById(c, idb) && (*findById(c, idb))["online"] == true;
        }));
        b.stop();
        QVERIFY(a.waitUntil("contacts", {}, [&](const Json& c) {
            return findById(c, idb) && (*findById(c, idb))["online"] == false;
        }));

        // What crosses the server is the sealed form: the frame kept for offline bob.
        QCOMPARE(a.value("send", {{"to", idb}, {"content", "secret while away"}}), Json(true));
        QStringList kept;
        // (What bob had not acknowledged before he left is kept too.)
        QTRY_VERIFY((kept = keptFrames(server.dataDir(), idb)).size() > 0 &&
                    kept.last().contains("\"chat-relay\""));
        const Json frame = Json::parse(kept.last().toStdString());
        QCOMPARE(frame["type"], "chat-relay");
        QCOMPARE(frame["from"], ida);
        const Json payload = Json::parse(frame["payload"].get<std::string>());
        const std::string wire = payload["content"];
        QVERIFY2(wire.rfind("E2E:", 0) == 0, wire.c_str());
        QVERIFY(!kept.last().contains("secret while away"));
        QCOMPARE(payload["status"], "sent");
    }

    // One user over three runs: with the keychain, without it (the private key then
    // lives in memory for that run only), and with it again. The key the server
    // publishes is the one the client holds, and sealed text opens both ways.
    void keyPairSurvivesAKeychainOutage()
    {
        const QString bus = qEnvironmentVariable("DBUS_SESSION_BUS_ADDRESS");
        if (bus.isEmpty())
            QSKIP("needs the keychain of a D-Bus session (scripts/keyring-session)");
        TestServer server;
        QVERIFY(server.start());
        TestClient a("alice"), b("bob");
        a.extraArguments << "--keychain-prefs";
        QVERIFY(a.start(0.1) && b.start(0.1));
        const std::string ida =
            a.value("register", {{"username", "alice"}, {"password", "pw-a"}})["user_id"];
        const std::string idb =
            b.value("register", {{"username", "bob"}, {"password", "pw-b"}})["user_id"];
        a.stop();

        a.setEnvironment("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/quorra-no-bus");
        std::size_t mark = a.events().size();
        QVERIFY(a.start(0.1));
        QCOMPARE(a.value("login", {{"username", "alice"}, {"password", "pw-a"}})["user_id"], ida);
        QVERIFY(a.waitForLog("[E2E] Generated new X25519 key pair", 10000, mark));
        a.stop();

        a.setEnvironment("DBUS_SESSION_BUS_ADDRESS", bus);
        mark = a.events().size();
        QVERIFY(a.start(0.1)); // the saved login of the first run is restored
        QVERIFY(a.waitUntil("state", {}, connected));
        const Json ownKey = a.value("public-key");
        QVERIFY(b.waitUntil("add-contact", {{"username", "alice"}},
                            [&](const Json& u) { return u["public_key"] == ownKey; }));

        QCOMPARE(b.value("key-exchange", {{"peer", ida}}), Json(true));
        QVERIFY(a.waitUntil("has-key", {{"peer", idb}}, [](const Json& v) { return v == true; }));
        QCOMPARE(b.value("send", {{"to", ida}, {"content", "sealed for alice"}}), Json(true));
        QVERIFY(a.waitUntil("messages", {{"chat", idb}}, [](const Json& l) {
            return hasMessage(l, "sealed for alice", "delivered");
        }));
        QCOMPARE(a.value("send", {{"to", idb}, {"content", "sealed for bob"}}), Json(true));
        QVERIFY(b.waitUntil("messages", {{"chat", ida}}, [](const Json& l) {
            return hasMessage(l, "sealed for bob", "delivered");
        }));
        a.value("logout");
    }

    // A burst from someone who is not a contact yet, its first message sealed: the
    // receiver looks the sender up and agrees a key while the rest arrive. The
    // messages are held and stored in the order they were sent.
    void burstFromANewContactKeepsItsOrder()
    {
        TestServer server;
        QVERIFY(server.start());
        TestClient b("bob");
        QVERIFY(b.start(0.1));
        const std::string idb =
            b.value("register", {{"username", "bob"}, {"password", "pw-b"}})["user_id"];
        QVERIFY(b.waitUntil("state", {}, connected));

        // alice is this process: a key pair of her own and a bare socket.
        PluginRegistry::instance().registerPlugin<PreferenceStore>(
            "SharedPreferencesPlugin", std::make_shared<MemoryPreferenceStore>());
        E2EEncryption e2e;
        ApiClient api;
        const QString alicePublic = QCoro::waitFor(e2e.getPublicKeyBase64());
        const Json account = ApiClient::parseObject(
            QCoro::waitFor(api.registerUser("alice", "pw-a", alicePublic)).body);
        const QString ida = QString::fromStdString(account["user_id"]);
        const QString token = QString::fromStdString(account["token"]);
        const Json bobUser = ApiClient::parseObject(
            QCoro::waitFor(api.findUserById(QString::fromStdString(idb),
                                            {{"Authorization", "Bearer " + token}}))
                .body);
        QCoro::waitFor(e2e.deriveSessionKey(QString::fromStdString(idb),
                                            QString::fromStdString(bobUser["public_key"])));
        QWebSocket socket;
        socket.open(
            QUrl(QStringLiteral("ws://127.0.0.1:%1/ws?token=%2").arg(server.port()).arg(token)));
        QTRY_COMPARE(socket.state(), QAbstractSocket::ConnectedState);

        Json sent = Json::array();
        for (int i = 0; i < 40; ++i) {
            const QString text = QStringLiteral("message %1").arg(i);
            // The first is sealed, so the receiver has to agree a key before it.
            const bool sealed = i == 0 || i % 9 == 4;
            ChatMessage message{
                .id = QStringLiteral("burst-%1").arg(i),
                .from = ida,
                .to = QString::fromStdString(idb),
                .content =
                    sealed ? QCoro::waitFor(e2e.encrypt(QString::fromStdString(idb), text)) : text};
            const Json frame = {
                {"type", "chat-relay"}, {"to", idb}, {"payload", message.toJson().dump()}};
            socket.sendTextMessage(QString::fromStdString(frame.dump()));
            sent.push_back(text.toStdString());
        }
        const auto contents = [](const Json& list) {
            Json out = Json::array();
            for (const Json& m : list)
                out.push_back(m["content"]);
            return out;
        };
        const std::string aliceId = ida.toStdString();
        QVERIFY(b.waitUntil("messages", {{"chat", aliceId}},
                            [](const Json& l) { return l.size() >= 40; }));
        QCOMPARE(contents(b.value("messages", {{"chat", aliceId}})), sent);
        QVERIFY(b.waitUntil("db-messages", {{"peer", aliceId}},
                            [](const Json& l) { return l.size() >= 40; }));
        QCOMPARE(contents(b.value("db-messages", {{"peer", aliceId}})), sent);
    }

    void serverRestart()
    {
        TwoUsers users;
        QVERIFY(users.start());
        TestServer& server = users.server;
        TestClient &a = users.alice, &b = users.bob;
        const std::string &ida = users.aliceId, &idb = users.bobId;
        a.value("add-contact", {{"username", "bob"}});
        QCOMPARE(a.value("send", {{"to", idb}, {"content", "before"}}), Json(true));
        // A connection that fails within 2 s of opening is retried only once (throttle);
        // let both sessions be older than that.
        QTest::qWait(700);

        const std::size_t mark = a.events().size();
        server.kill();
        QVERIFY(a.waitForLog("[WS] Reconnect #1 in 3000ms", 10000, mark));
        QVERIFY(a.waitUntil("state", {}, [](const Json& s) { return s["connected"] == false; }));
        QCOMPARE(a.value("send", {{"to", idb}, {"content", "while down"}}), Json(false));
        QVERIFY(a.waitForLog("[WS] Reconnect #3 in 12000ms", 20000, mark));

        QVERIFY(server.restart());
        QVERIFY(a.waitUntil("state", {}, connected, 30000));

        // The attempts followed the schedule, and nothing stored was lost.
        QStringList reconnects;
        for (std::size_t i = mark; i < a.events().size(); ++i) {
            const Json& e = a.events()[i];
            if (e["event"] == "log" && e["line"].get<std::string>().rfind("[WS] Reconnect", 0) == 0)
                reconnects << QString::fromStdString(e["line"]);
        }
        QVERIFY(reconnects.size() >= 3);
        int expectedNumber = 1;
        for (const QString& line : reconnects) {
            // A refused send restarts the pending attempt under the same number.
            if (line != QStringLiteral("[WS] Reconnect #%1 in %2ms")
                            .arg(expectedNumber - 1)
                            .arg(std::min(3000 << std::max(0, expectedNumber - 2), 30000))) {
                QCOMPARE(line, QStringLiteral("[WS] Reconnect #%1 in %2ms")
                                   .arg(expectedNumber)
                                   .arg(std::min(3000 << std::min(expectedNumber - 1, 4), 30000)));
                ++expectedNumber;
            }
        }
        const Json stored = a.value("db-messages", {{"peer", idb}});
        QCOMPARE(stored.size(), 2u);
        QVERIFY(hasMessage(stored, "before", "sent"));
        QVERIFY(hasMessage(stored, "while down", "failed"));
        QVERIFY(hasMessage(a.value("messages", {{"chat", idb}}), "while down", "failed"));

        // The session works again.
        QCOMPARE(a.value("send", {{"to", idb}, {"content", "after"}}), Json(true));
        const bool got = b.waitUntil(
            "messages", {{"chat", ida}},
            [](const Json& l) { return hasMessage(l, "after", "delivered"); }, 30000);
        QVERIFY(got);
    }
};

QTEST_GUILESS_MAIN(ChatEndToEndTest)
#include "tst_chat_e2e.moc"
