// quorra-server keeps what it relays until the addressee's client acknowledges it,
// hands a backlog out in bounded pages and answers each chat message with a receipt.

#include "server_client.h"
#include "test_server.h"

#include <QElapsedTimer>
#include <QTest>
#include <QWebSocket>

#define JCOMPARE(actual, expected)                                                                 \
    QCOMPARE(QString::fromStdString(Json(actual).dump()),                                          \
             QString::fromStdString(Json(expected).dump()))

namespace {

// What the server hands out per page and how many pages may wait for acknowledgement.
constexpr int kPageFrames = 500;
constexpr int kPagesInFlight = 3;

Json chat(const QString& to, const std::string& id, const char* type = "chat-relay")
{
    const Json payload{{"id", id}, {"content", "text " + id}};
    return Json{{"type", type}, {"to", to.toStdString()}, {"payload", payload.dump()}};
}

std::string idOf(const Json& frame)
{
    return Json::parse(frame["payload"].get<std::string>())["id"].get<std::string>();
}

} // namespace

class DeliveryTest : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void keptUntilAcknowledged();
    void liveFramesAreKeptToo();
    void receiptFollowsAcknowledgement();
    void backlogInBoundedPages();
    void receipts_data();
    void receipts();
    void receiptText_data();
    void receiptText();

private:
    struct User {
        QString id;
        QString token;
    };
    User newUser();
    // Sends `frames` chat messages and waits for their receipts.
    void sendAll(WsClient& from, const User& to, int count, const std::string& prefix);
    // Every frame of `type` the server sent for what the client sent before; the
    // client's frames are all taken.
    QList<Json> drain(WsClient& client, const std::string& type);

    TestServer m_server;
    std::unique_ptr<HttpClient> m_http;
    int m_count = 0;
};

void DeliveryTest::initTestCase()
{
    QVERIFY2(m_server.start(), qPrintable(m_server.output()));
    m_http = std::make_unique<HttpClient>(m_server.baseUrl());
}

DeliveryTest::User DeliveryTest::newUser()
{
    const Json reply = m_http->registerUser(QStringLiteral("d-%1").arg(++m_count));
    return {QString::fromStdString(reply["user_id"].get<std::string>()),
            QString::fromStdString(reply["token"].get<std::string>())};
}

void DeliveryTest::sendAll(WsClient& from, const User& to, int count, const std::string& prefix)
{
    for (int i = 0; i < count; ++i)
        from.send(chat(to.id, prefix + std::to_string(i)));
    for (int i = 0; i < count; ++i) {
        const auto receipt = from.take("receipt");
        QVERIFY(receipt);
        JCOMPARE((*receipt)["payload"]["id"], prefix + std::to_string(i));
        JCOMPARE((*receipt)["payload"]["ok"], true);
    }
}

QList<Json> DeliveryTest::drain(WsClient& client, const std::string& type)
{
    // Kept frames go out at the end of the server's turn: the first answer says the
    // frames before were read, the second that the turn they started has ended.
    for (int i = 0; i < 2; ++i) {
        client.send(Json{{"type", "ping"}});
        client.take("pong");
    }
    QList<Json> frames = client.pending(type);
    client.clear();
    return frames;
}

void DeliveryTest::keptUntilAcknowledged()
{
    const User a = newUser();
    const User b = newUser();
    WsClient wa;
    QVERIFY(wa.open(m_server.port(), a.token, true));
    sendAll(wa, b, 3, "k");

    QList<int64_t> seqs;
    {
        WsClient wb;
        QVERIFY(wb.open(m_server.port(), b.token, true));
        QVERIFY(wb.take("offline-count"));
        const QList<Json> frames = drain(wb, "chat-relay");
        QCOMPARE(frames.size(), 3);
        for (int i = 0; i < 3; ++i) {
            JCOMPARE(idOf(frames[i]), "k" + std::to_string(i));
            JCOMPARE(frames[i]["from"], a.id.toStdString());
            seqs << frames[i]["seq"].get<int64_t>();
            if (i > 0)
                QVERIFY(seqs[i] > seqs[i - 1]);
        }
    } // gone without acknowledging: everything again
    {
        WsClient wb;
        QVERIFY(wb.open(m_server.port(), b.token, true));
        QVERIFY(wb.take("offline-count"));
        const QList<Json> frames = drain(wb, "chat-relay");
        QCOMPARE(frames.size(), 3);
        JCOMPARE(frames[0]["seq"], seqs[0]);
        wb.ack(seqs[1]);
        drain(wb, "chat-relay");
    }
    {
        WsClient wb;
        QVERIFY(wb.open(m_server.port(), b.token, true));
        const QList<Json> frames = drain(wb, "chat-relay");
        QCOMPARE(frames.size(), 1);
        JCOMPARE(idOf(frames[0]), "k2");
        // An acknowledgement past what was handed out forgets no more than that.
        wb.ack(seqs[2] + 1000);
        drain(wb, "chat-relay");
    }
    // Kept across a restart of the server until acknowledged.
    sendAll(wa, b, 1, "r");
    QVERIFY(m_server.restart());
    {
        WsClient wb;
        QVERIFY(wb.open(m_server.port(), b.token, true));
        const QList<Json> frames = drain(wb, "chat-relay");
        QCOMPARE(frames.size(), 1);
        JCOMPARE(idOf(frames[0]), "r0");
        wb.ack(frames[0]["seq"].get<int64_t>());
        drain(wb, "chat-relay");
    }
    WsClient wb;
    QVERIFY(wb.open(m_server.port(), b.token, true));
    QVERIFY(drain(wb, "chat-relay").isEmpty());
    QVERIFY(wb.pending("offline-count").isEmpty());
}

void DeliveryTest::liveFramesAreKeptToo()
{
    const User a = newUser();
    const User b = newUser();
    WsClient wa;
    QVERIFY(wa.open(m_server.port(), a.token, true));
    {
        WsClient wb;
        QVERIFY(wb.open(m_server.port(), b.token, true));
        sendAll(wa, b, 2, "l");
        const QList<Json> live = drain(wb, "chat-relay");
        QCOMPARE(live.size(), 2);
        wb.ack(live[0]["seq"].get<int64_t>());
        drain(wb, "chat-relay");
    } // the second was shown but never stored by the client
    {
        WsClient wb;
        QVERIFY(wb.open(m_server.port(), b.token, true));
        const QList<Json> again = drain(wb, "chat-relay");
        QCOMPARE(again.size(), 1);
        JCOMPARE(idOf(again[0]), "l1");
        wb.ack(again[0]["seq"].get<int64_t>());
        drain(wb, "chat-relay");
    }

    // A second session of the user gets live copies (without "seq"); only the session
    // that received the backlog acknowledges.
    WsClient first, second;
    QVERIFY(first.open(m_server.port(), b.token, true));
    QVERIFY(second.open(m_server.port(), b.token, true));
    sendAll(wa, b, 1, "m");
    const QList<Json> atFirst = drain(first, "chat-relay");
    const QList<Json> atSecond = drain(second, "chat-relay");
    QCOMPARE(atFirst.size(), 1);
    QCOMPARE(atSecond.size(), 1);
    QVERIFY(atFirst[0].contains("seq"));
    QVERIFY(!atSecond[0].contains("seq"));

    // An older client of the user online: frames go to it live and are not kept.
    WsClient older;
    QVERIFY(older.open(m_server.port(), b.token));
    older.send(Json{{"type", "typing"}, {"to", a.id.toStdString()}});
    QVERIFY(wa.take("typing"));
    first.ack(atFirst[0]["seq"].get<int64_t>());
    sendAll(wa, b, 1, "o");
    const QList<Json> atOlder = drain(older, "chat-relay");
    QCOMPARE(atOlder.size(), 1);
    QVERIFY(!atOlder[0].contains("seq"));
    first.close();
    second.close();
    older.close();
    WsClient later;
    QVERIFY(later.open(m_server.port(), b.token, true));
    QVERIFY(drain(later, "chat-relay").isEmpty());
}

void DeliveryTest::receiptFollowsAcknowledgement()
{
    const User a = newUser();
    const User b = newUser();
    WsClient wa, wb;
    QVERIFY(wa.open(m_server.port(), a.token, true));
    QVERIFY(wb.open(m_server.port(), b.token, true));
    QElapsedTimer clock;
    clock.start();
    wa.send(chat(b.id, "c0"));
    const auto live = wb.take("chat-relay");
    QVERIFY(live);
    wa.send(Json{{"type", "ping"}});
    QVERIFY(wa.take("pong"));
    // Carried to the receiver, which has not said it stored it: no receipt yet (unless
    // this run was so slow that the server has stopped waiting and kept it).
    if (clock.elapsed() < 500)
        QVERIFY(wa.pending("receipt").isEmpty());
    wb.ack((*live)["seq"].get<int64_t>());
    auto receipt = wa.take("receipt");
    QVERIFY(receipt);
    JCOMPARE((*receipt)["payload"], Json({{"id", "c0"}, {"ok", true}}));

    // Never acknowledged: kept after a while, then the receipt; the next session gets it.
    wa.send(chat(b.id, "c1"));
    QVERIFY(wb.take("chat-relay"));
    receipt = wa.take("receipt");
    QVERIFY(receipt);
    JCOMPARE((*receipt)["payload"], Json({{"id", "c1"}, {"ok", true}}));
    wb.close();
    WsClient next;
    QVERIFY(next.open(m_server.port(), b.token, true));
    const QList<Json> again = drain(next, "chat-relay");
    QCOMPARE(again.size(), 1);
    JCOMPARE(idOf(again[0]), "c1");
    next.ack(again[0]["seq"].get<int64_t>());
    drain(next, "chat-relay");

    // Its session ending before it acknowledged: kept at once.
    WsClient third;
    QVERIFY(third.open(m_server.port(), b.token, true));
    next.close();
    wa.send(chat(b.id, "c2"));
    QVERIFY(third.take("chat-relay"));
    third.close();
    receipt = wa.take("receipt");
    QVERIFY(receipt);
    JCOMPARE((*receipt)["payload"], Json({{"id", "c2"}, {"ok", true}}));
    WsClient last;
    QVERIFY(last.open(m_server.port(), b.token, true));
    const QList<Json> kept = drain(last, "chat-relay");
    QCOMPARE(kept.size(), 1);
    JCOMPARE(idOf(kept[0]), "c2");
}

void DeliveryTest::backlogInBoundedPages()
{
    const User a = newUser();
    const User b = newUser();
    WsClient wa;
    QVERIFY(wa.open(m_server.port(), a.token, true));
    const int total = kPageFrames * kPagesInFlight + 120;
    sendAll(wa, b, total, "p");

    WsClient wb;
    QVERIFY(wb.open(m_server.port(), b.token, true));
    // Three pages, then nothing until the first is acknowledged.
    QTRY_COMPARE(wb.pending("chat-relay").size(), kPageFrames * kPagesInFlight);
    QList<Json> got = drain(wb, "chat-relay");
    QCOMPARE(got.size(), kPageFrames * kPagesInFlight);
    QVERIFY(wb.pending("offline-count").isEmpty());
    wb.ack(got[kPageFrames - 1]["seq"].get<int64_t>());
    QVERIFY(wb.take("offline-count"));
    got += drain(wb, "chat-relay");
    QCOMPARE(got.size(), total);
    for (int i = 0; i < total; ++i)
        JCOMPARE(idOf(got[i]), "p" + std::to_string(i));
}

void DeliveryTest::receipts_data()
{
    QTest::addColumn<QString>("addressee");
    QTest::addColumn<QString>("type");
    QTest::addColumn<bool>("ok");
    QTest::newRow("user offline") << "offline"
                                  << "chat-relay" << true;
    QTest::newRow("user online") << "online"
                                 << "chat-relay" << true;
    QTest::newRow("file to a user") << "online"
                                    << "file-transfer" << true;
    QTest::newRow("own group") << "group"
                               << "group-chat" << true;
    QTest::newRow("group of others") << "other-group"
                                     << "group-chat" << false;
    QTest::newRow("unknown addressee") << "unknown"
                                       << "chat-relay" << false;
}

void DeliveryTest::receipts()
{
    QFETCH(QString, addressee);
    QFETCH(QString, type);
    QFETCH(bool, ok);
    const User a = newUser();
    const User b = newUser();
    const User c = newUser();
    const auto group = [&](const User& owner, const User& member) {
        return QString::fromStdString(
            m_http
                ->sendJson("POST", "/api/groups",
                           Json{{"name", "g"}, {"members", {member.id.toStdString()}}}, owner.token)
                .json()["id"]
                .get<std::string>());
    };
    WsClient wa, wb;
    QVERIFY(wa.open(m_server.port(), a.token, true));
    QString to = addressee == "unknown" ? QStringLiteral("nobody") : b.id;
    if (addressee == "online")
        QVERIFY(wb.open(m_server.port(), b.token, true));
    if (addressee == "group")
        to = group(a, b);
    if (addressee == "other-group")
        to = group(b, c);

    Json frame = chat(to, "m1", type.toUtf8().constData());
    if (type == "group-chat")
        frame["group_id"] = to.toStdString();
    wa.send(frame);
    const auto receipt = wa.take("receipt");
    QVERIFY(receipt);
    JCOMPARE((*receipt)["payload"]["id"], "m1");
    JCOMPARE((*receipt)["payload"]["ok"], ok);
    QCOMPARE((*receipt)["payload"].contains("error"), !ok);

    // A client that did not ask for receipts gets none.
    WsClient older;
    QVERIFY(older.open(m_server.port(), a.token));
    older.send(frame);
    QVERIFY(drain(older, "receipt").isEmpty());
}

void DeliveryTest::receiptText_data()
{
    QTest::addColumn<QString>("id");
    QTest::newRow("plain") << "m-1";
    QTest::newRow("quote") << "a\"b";
    QTest::newRow("backslash") << "a\\b";
    QTest::newRow("control") << "a\tb";
    QTest::newRow("not ASCII") << QStringLiteral("\u6D88\u606F");
}

void DeliveryTest::receiptText()
{
    // A receipt is the JSON form of its object to the byte, whatever the id holds.
    QFETCH(QString, id);
    const User a = newUser();
    const User b = newUser();
    WsClient wa, wb;
    QVERIFY(wa.open(m_server.port(), a.token, true));
    QVERIFY(wb.open(m_server.port(), b.token, true));
    QStringList texts;
    connect(&wa.socket, &QWebSocket::textMessageReceived, this,
            [&](const QString& text) { texts << text; });
    const std::string messageId = id.toStdString();
    wa.send(chat(b.id, messageId));
    const auto live = wb.take("chat-relay");
    QVERIFY(live);
    wb.ack((*live)["seq"].get<int64_t>());
    QVERIFY(wa.take("receipt"));
    const Json expected{{"type", "receipt"}, {"payload", Json{{"id", messageId}, {"ok", true}}}};
    QCOMPARE(texts.size(), 1);
    QCOMPARE(texts[0].toStdString(), expected.dump());
}

QTEST_MAIN(DeliveryTest)
#include "tst_delivery.moc"
