// The session's timing rules with scaled timers: throttle, reconnection schedule,
// sending before the first message, heartbeat timeout, typing resets; and the start
// and end of a session.

#include "chat_fixture.h"
#include "diagnostics.h"
#include "fake_http_server.h"
#include "fake_ws_server.h"
#include "test_server.h"

#include <QAbstractItemModelTester>
#include <QElapsedTimer>
#include <QtTest>
#include <services/chat/message_list_model.h>

namespace {

// A clock the test moves by hand; timers still run (scaled) on real time.
struct ManualClock {
    std::shared_ptr<QDateTime> time = std::make_shared<QDateTime>(QDateTime::currentDateTime());
    ChatTimings timings(double scale) const
    {
        ChatTimings t;
        t.scale = scale;
        t.clock = [time = time] { return *time; };
        return t;
    }
    void advance(qint64 ms) { *time = time->addMSecs(ms); }
};

QStringList withPrefix(const QStringList& lines, const QString& prefix)
{
    QStringList out;
    for (const QString& l : lines) {
        if (l.startsWith(prefix))
            out << l;
    }
    return out;
}

const QString throttled = "[WS] Connect throttled (too soon)";

} // namespace

class ChatSessionTest : public QObject {
    Q_OBJECT

private:
    FakeWsServer server;

private slots:
    void initTestCase() { QVERIFY(server.listen()); }

    void init()
    {
        registerChatTestPlugins();
        server.received.clear();
        server.greeting.clear();
        server.closeAfterMs = 0;
        server.handshakeDelayMs = 0;
        server.answerPings = false;
        qputenv("QUORRA_SERVER_PORT", QByteArray::number(server.port()));
    }

    void throttle()
    {
        ManualClock clock;
        ChatFixture fx(clock.timings(0.01));
        const int before = server.connectionCount();
        fx.chat->updateAuth(fx.auth.get());
        QTRY_COMPARE(server.connectionCount(), before + 1);

        DiagnosticCapture diagnostics;
        clock.advance(3000);
        fx.chat->connect();
        QVERIFY(diagnostics.contains(throttled));
        QTest::qWait(100);
        QCOMPARE(server.connectionCount(), before + 1);
        QCOMPARE(server.openConnections(), 1);
        QVERIFY(!fx.chat->reconnectTimer()->isActive()); // nothing scheduled

        clock.advance(2000);
        fx.chat->connect();
        QTRY_COMPARE(server.connectionCount(), before + 2);
        QTRY_COMPARE(server.openConnections(), 1); // the first one was closed
    }

    void refusedServer()
    {
        qputenv("QUORRA_SERVER_PORT", QByteArray::number(TestServer::freePort()));
        ChatFixture fx(ChatTimings::scaled(0.1));
        DiagnosticCapture diagnostics;
        fx.chat->updateAuth(fx.auth.get());
        QTRY_VERIFY(diagnostics.contains(throttled));
        // The throttled attempt is rescheduled, not dropped.
        QTRY_COMPARE(withPrefix(diagnostics.lines(), "[WS] "),
                     (QStringList{"[WS] Reconnect #1 in 3000ms", throttled,
                                  "[WS] Reconnect #2 in 6000ms"}));
        QCOMPARE(fx.chat->reconnectAttempts(), 1);

        // A refused frame restarts the pending attempt.
        QVERIFY(!fx.chat->sendCallEnd("bob"));
        QCOMPARE(withPrefix(diagnostics.lines(), "[WS] ").last(),
                 QString("[WS] Reconnect #2 in 6000ms"));
    }

    void throttledReconnectStillConnects()
    {
        // The first connection ends at once, so its reconnection falls inside the
        // throttle window; the session must still come back without anyone sending.
        server.closeAfterMs = 20;
        server.answerPings = true;
        ChatFixture fx(ChatTimings::scaled(0.1));
        DiagnosticCapture diagnostics;
        const int before = server.connectionCount();
        fx.chat->updateAuth(fx.auth.get());
        QTRY_COMPARE(server.connectionCount(), before + 1);
        server.closeAfterMs = 0;
        QTRY_VERIFY(diagnostics.contains(throttled));
        QTRY_VERIFY_WITH_TIMEOUT(fx.chat->isConnected(), 10000);
        QCOMPARE(server.connectionCount(), before + 2);
        QCOMPARE(withPrefix(diagnostics.lines(), "[WS] ").mid(0, 3),
                 (QStringList{"[WS] Reconnect #1 in 3000ms", throttled,
                              "[WS] Reconnect #2 in 6000ms"}));
    }

    void reconnectSchedule()
    {
        const double scale = 0.02;
        server.closeAfterMs = int(6000 * scale); // never a message, closed after 6 s
        ChatFixture fx(ChatTimings::scaled(scale));
        DiagnosticCapture diagnostics;
        const int before = server.connectionCount();
        fx.chat->updateAuth(fx.auth.get());
        QTRY_COMPARE_WITH_TIMEOUT(server.connectionCount(), before + 11, 30000);
        QTRY_COMPARE_WITH_TIMEOUT(server.openConnections(), 0, 5000);
        QTest::qWait(int(40000 * scale));

        QStringList expected;
        const int delays[] = {3000, 6000, 12000, 24000, 30000, 30000, 30000, 30000, 30000, 30000};
        for (int i = 0; i < 10; ++i)
            expected << QStringLiteral("[WS] Reconnect #%1 in %2ms").arg(i + 1).arg(delays[i]);
        QCOMPARE(withPrefix(diagnostics.lines(), "[WS] "), expected);
        QCOMPARE(server.connectionCount(), before + 11);
        QCOMPARE(fx.chat->reconnectAttempts(), 10);
        QVERIFY(!fx.chat->reconnectTimer()->isActive());
    }

    void sendBeforeFirstMessage()
    {
        ChatFixture fx(ChatTimings::scaled(0.1));
        const int before = server.connectionCount();
        fx.chat->updateAuth(fx.auth.get());
        QTRY_COMPARE(server.connectionCount(), before + 1);

        DiagnosticCapture diagnostics;
        QVERIFY(!fx.chat->sendCallEnd("bob"));
        QVERIFY(!fx.chat->sendCallEnd("bob"));
        QCOMPARE(diagnostics.lines(),
                 (QStringList{"[WS] Reconnect #1 in 3000ms", "[WS] Reconnect #1 in 3000ms"}));
        QVERIFY(fx.chat->reconnectTimer()->isActive());

        server.sendToLast("{\"type\":\"pong\"}");
        QTRY_VERIFY(fx.chat->isConnected());
        QVERIFY(fx.chat->sendCallEnd("bob"));
        QTRY_COMPARE(server.receivedOfType("call-end"),
                     QStringList{"{\"type\":\"call-end\",\"to\":\"bob\"}"});
    }

    // A burst of frames written in one turn leaves at the end of that turn: the socket
    // alone hands the kernel one block of its buffer per round of the event loop, so
    // the burst would trickle out over many rounds.
    void burstLeavesWithItsTurn()
    {
        ChatFixture fx(ChatTimings::scaled(0.1));
        const int before = server.connectionCount();
        fx.chat->updateAuth(fx.auth.get());
        QTRY_COMPARE(server.connectionCount(), before + 1);
        server.sendToLast("{\"type\":\"pong\"}");
        QTRY_VERIFY(fx.chat->isConnected());
        QWebSocket* socket = fx.chat->findChild<QWebSocket*>();
        QVERIFY(socket);

        constexpr int burst = 5000; // about 180 KiB
        for (int i = 0; i < burst; ++i)
            QVERIFY(fx.chat->sendCallEnd("bob"));
        QVERIFY(socket->bytesToWrite() > 64 * 1024);
        QCoreApplication::processEvents(); // one round
        // At most a heartbeat written during that round is left.
        QVERIFY2(socket->bytesToWrite() < 1024, qPrintable(QString::number(socket->bytesToWrite())));
        QTRY_COMPARE(server.receivedOfType("call-end").size(), burst);
    }

    void heartbeatTimeout()
    {
        ManualClock clock;
        server.greeting = "{\"type\":\"pong\"}";
        ChatFixture fx(clock.timings(0.01));
        const int before = server.connectionCount();
        fx.chat->updateAuth(fx.auth.get());
        QTRY_VERIFY(fx.chat->isConnected());
        QTRY_COMPARE(server.receivedOfType("ping").size(), 1); // the first ping

        DiagnosticCapture diagnostics;
        clock.advance(90000);
        QTRY_VERIFY(server.receivedOfType("ping").size() >= 2); // 90 s: still a ping
        QVERIFY(fx.chat->isConnected());
        QVERIFY(!diagnostics.containsPrefix("[WS] Heartbeat timeout"));

        clock.advance(1000);
        QTRY_VERIFY(diagnostics.contains("[WS] Heartbeat timeout — forcing reconnect"));
        QVERIFY(diagnostics.contains("[WS] Reconnect #1 in 3000ms"));
        QVERIFY(!diagnostics.contains(throttled));
        // Reconnects without throttle; 30 s after its first message the count is reset.
        QTRY_COMPARE(server.connectionCount(), before + 2);
        QTRY_VERIFY(fx.chat->isConnected());
        QCOMPARE(fx.chat->reconnectAttempts(), 1);
        QTRY_COMPARE(fx.chat->reconnectAttempts(), 0);
    }

    // A server that sends nothing before the first ping and is slow to open: the first
    // ping waits for the open, and a heartbeat that finds the handshake still running
    // is no failure. One connection, connected by the answer to the first ping.
    void slowHandshake_data()
    {
        QTest::addColumn<int>("delayMs"); // session time
        QTest::newRow("open after the first ping is due") << 6000;
        QTest::newRow("open after a heartbeat") << 20000;
    }

    void slowHandshake()
    {
        QFETCH(int, delayMs);
        const double scale = 0.05;
        server.handshakeDelayMs = int(delayMs * scale);
        server.answerPings = true;
        ChatFixture fx(ChatTimings::scaled(scale));
        DiagnosticCapture diagnostics;
        const int before = server.connectionCount();
        fx.chat->updateAuth(fx.auth.get());
        // Well before the heartbeat that follows the open.
        QTRY_VERIFY_WITH_TIMEOUT(fx.chat->isConnected(), int((delayMs + 5000) * scale));
        QCOMPARE(server.connectionCount(), before + 1);
        QCOMPARE(server.receivedOfType("ping").size(), 1);
        QCOMPARE(withPrefix(diagnostics.lines(), "[WS] "), QStringList());
    }

    // Every typing frame schedules its own reset; a later one does not postpone it.
    void typingResets()
    {
        const double scale = 0.1;
        ChatFixture fx(ChatTimings::scaled(scale));
        ChatService& chat = *fx.chat;
        QList<qint64> resets;
        QElapsedTimer elapsed;
        QObject::connect(&chat, &ChatService::changed, &chat, [&] {
            if (chat.typingFlags().contains("bob") && !chat.isTyping("bob"))
                resets << elapsed.elapsed();
        });
        elapsed.start();
        chat._onMessage("{\"type\":\"typing\",\"from\":\"bob\"}");
        QVERIFY(chat.isTyping("bob"));
        QTest::qWait(int(2000 * scale));
        chat._onMessage("{\"type\":\"typing\",\"from\":\"bob\"}");
        QVERIFY(chat.isTyping("bob"));
        QTRY_COMPARE(resets.size(), 2);
        QVERIFY(resets[0] >= 3000 * scale);
        QVERIFY(resets[1] - resets[0] >= 1500 * scale); // the second frame's own reset
        QVERIFY(!chat.isTyping("bob"));
    }

    void sessionStartAndEnd()
    {
        server.greeting = "{\"type\":\"pong\"}";
        ChatFixture fx(ChatTimings::scaled(0.1));
        ChatService& chat = *fx.chat;
        const int before = server.connectionCount();
        chat.updateAuth(fx.auth.get());
        chat.updateAuth(fx.auth.get());
        QTRY_VERIFY(chat.isConnected());
        QTest::qWait(100);
        QCOMPARE(server.connectionCount(), before + 1);

        chat.store().putContact(ChatUser{.id = "bob", .username = "Bob"});
        chat.store().putGroup(ChatGroup{.id = "g1"});
        chat.store().appendMessage("bob", ChatMessage{.id = "m1", .from = "bob", .to = "me"});
        chat.setActiveChat(QString("bob"));
        QCoro::waitFor(fx.auth->logout());
        QTest::qWait(10); // the notification of the changes above
        QSignalSpy changed(&chat, &ChatService::changed);
        chat.updateAuth(fx.auth.get());
        chat.updateAuth(fx.auth.get());
        QTRY_COMPARE(changed.count(), 1);
        QVERIFY(chat.contacts().isEmpty() && chat.groups().isEmpty() &&
                chat.conversations().isEmpty());
        QCOMPARE(chat.activeChatId(), QString("bob"));
        QVERIFY(!chat.isConnected() && !chat.channel());
        QTest::qWait(50);
        QCOMPARE(changed.count(), 1);
        QTRY_COMPARE(server.openConnections(), 0);
    }

    // A profile refresh stops asking about contacts once the user has logged out.
    void profileRefreshEndsWithTheLogin()
    {
        FakeHttpServer http;
        http.replyToAll({404, "application/json", "{}"});
        server.greeting = "{\"type\":\"pong\"}";
        ChatFixture fx;
        fx.chat->updateAuth(fx.auth.get());
        QTRY_VERIFY(fx.chat->isConnected());
        for (const char* id : {"a", "b", "c", "d"})
            fx.chat->store().putContact(ChatUser{.id = id, .username = id});
        // The socket stays with the fake WebSocket server; look-ups go to `http`.
        qputenv("QUORRA_SERVER_PORT", QByteArray::number(http.port()));
        http.setHoldReplies(true);
        auto refresh = fx.chat->_refreshContactProfiles();
        auto asked = [&](const QString& query) {
            for (const ReceivedRequest& r : http.requests())
                if (r.query == query)
                    return true;
            return false;
        };
        QTRY_VERIFY(asked("id=me"));
        http.releaseHeld();
        QTRY_VERIFY(asked("id=a")); // the refresh is on its way through the contacts
        QCoro::waitFor(fx.auth->logout());
        http.setHoldReplies(false);
        http.releaseHeld();
        QCoro::waitFor(std::move(refresh));
        QVERIFY(!asked("id=b") && !asked("id=c") && !asked("id=d"));
    }

    // The session restores contacts offline, with their stored conversations, each
    // read when it is first asked for; a message added to a conversation not read yet
    // comes after its history, and one already stored is a duplicate.
    void loadLocalData()
    {
        ChatFixture fx;
        DatabaseService& db = fx.chat->db();
        db.saveContact(ChatUser{.id = "bob", .username = "Bob", .isOnline = true});
        db.saveContact(ChatUser{.id = "carol", .username = "Carol"});
        db.saveGroup(ChatGroup{.id = "g1", .name = "Team", .ownerId = "bob"});
        db.insertMessage(ChatMessage{.id = "1", .from = "bob", .to = "me", .content = "a"});
        db.insertMessage(
            ChatMessage{.id = "2", .from = "bob", .to = "g1", .groupId = "g1", .content = "b"});
        db.insertMessage(ChatMessage{.id = "c1", .from = "me", .to = "carol", .content = "c"});
        db.insertMessage(ChatMessage{.id = "x", .from = "dave", .to = "me", .content = "x"});
        fx.chat->updateAuth(fx.auth.get()); // the session's own load runs first
        QCoro::waitFor(fx.chat->_loadLocalData());
        QCOMPARE(fx.chat->contacts().keys(), (QList<QString>{"bob", "carol"}));
        QVERIFY(!fx.chat->contacts().find("bob")->isOnline);
        QCOMPARE(fx.chat->groups().size(), 1);
        QVERIFY(fx.chat->conversations().isEmpty()); // no message read yet
        QCOMPARE(fx.chat->getMessages("bob")->size(), 1);
        QCOMPARE(fx.chat->getMessages("g1")->first().content, QString("b"));
        QVERIFY(fx.chat->getMessages("dave")->isEmpty()); // not a contact

        QVERIFY(
            !fx.chat->_addMessage("carol", ChatMessage{.id = "c1", .from = "me", .to = "carol"}));
        QVERIFY(
            fx.chat->_addMessage("carol", ChatMessage{.id = "c2", .from = "carol", .to = "me"}));
        QStringList carol;
        for (const ChatMessage& m : *fx.chat->getMessages("carol"))
            carol << m.id;
        QCOMPARE(carol, (QStringList{"c1", "c2"}));
        QCOMPARE(fx.chat->contacts().find("carol")->unreadCount, 1);
    }

    // A conversation's model shows the store's own list, the pages read by scrolling
    // back first: a change anywhere in what is loaded reaches its row (a read receipt,
    // a deletion, an arrival). When the view closes, the older pages go and the
    // conversation is held as it was before.
    void conversationModelIsTheStoresList()
    {
        ChatFixture fx;
        DatabaseService& db = fx.chat->db();
        db.saveContact(ChatUser{.id = "bob", .username = "Bob"});
        const qint64 start = QDateTime::currentMSecsSinceEpoch() - 3600 * 1000;
        auto idOf = [](int i) { return QStringLiteral("m%1").arg(i, 3, 10, QChar('0')); };
        for (int i = 0; i < 120; ++i)
            db.insertMessage(ChatMessage{.id = idOf(i),
                                         .from = i % 2 ? "bob" : "me",
                                         .to = i % 2 ? "me" : "bob",
                                         .content = QString::number(i),
                                         .timestamp = QDateTime::fromMSecsSinceEpoch(start + i),
                                         .status = MessageStatus::delivered});
        fx.chat->updateAuth(fx.auth.get());
        QCoro::waitFor(fx.chat->_loadLocalData());

        MessageListModel* model = fx.chat->store().messageModel("bob", false);
        QAbstractItemModelTester tester(model,
                                        QAbstractItemModelTester::FailureReportingMode::QtTest);
        model->open();
        auto ids = [&] {
            QStringList out;
            for (int row = 0; row < model->messageCount(); ++row)
                out << model->messageAt(row)->id;
            return out;
        };
        auto range = [&](int from, int to) {
            QStringList out;
            for (int i = from; i < to; ++i)
                out << idOf(i);
            return out;
        };
        QCOMPARE(ids(), range(70, 120));
        model->loadOlder();
        QTRY_COMPARE(model->messageCount(), 100);
        QCOMPARE(ids(), range(20, 120));
        // The row is the store's message itself.
        QCOMPARE(model->messageAt(0), &fx.chat->getMessages("bob")->first());

        QSignalSpy changed(model, &QAbstractItemModel::dataChanged);
        fx.chat->_handleReadReceipt("bob");
        QCOMPARE(changed.count(), 50);
        QCOMPARE(model->messageAt(0)->status, MessageStatus::read); // of an older page
        // Written with the turn's rows, which a read through db() waits for.
        QCOMPARE(fx.chat->db()
                     .database()
                     ->rawQuery("SELECT status FROM messages WHERE id = 'm020'")
                     .front()["status"],
                 "read");

        QCoro::waitFor(fx.chat->deleteMessage("bob", idOf(30)));
        QVERIFY(fx.chat->_addMessage("bob", ChatMessage{.id = "new", .from = "bob", .to = "me"}));
        QStringList expected = range(20, 120);
        expected.removeOne(idOf(30));
        QCOMPARE(ids(), expected + QStringList{"new"});

        model->close();
        QCOMPARE(ids(), range(70, 120) + QStringList{"new"});
        QCOMPARE(fx.chat->getMessages("bob")->size(), 51);
        QVERIFY(!model->olderExhausted());
    }
};

QTEST_GUILESS_MAIN(ChatSessionTest)
#include "tst_chat_session.moc"
