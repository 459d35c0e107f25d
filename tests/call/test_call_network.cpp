// Video calls between two client processes over a bad link: inside a network namespace
// of its own, the loopback link first drops 5 % of the UDP packets at random, then
// carries each side's UDP at 600 kbit/s at most. Retransmission keeps the picture
// whole and moving, Opus keeps the sound going, and the sender's rate comes down to
// what the capped link carries.

#include "call_clients.h"
#include "net_link.h"
#include "test_client.h"
#include "test_server.h"

#include <QElapsedTimer>
#include <QtTest>
#include <memory>

using Json = nlohmann::ordered_json;

namespace {

QString dump(const Json& v)
{
    return QString::fromStdString(v.dump());
}

} // namespace

class CallNetworkTest : public QObject {
    Q_OBJECT

private:
    std::unique_ptr<TestServer> server;
    std::unique_ptr<TestClient> a, b;
    std::string ida, idb;

    // A video call from a to b, up with media both ways.
    void connectCall()
    {
        a->value("call-start", {{"peer_id", idb}, {"peer_name", "bob"}, {"video", true}});
        QVERIFY(b->waitUntil("call-state", {}, inCallState("ringing")));
        b->value("call-answer", {}, 30000);
        const auto media = [](const Json& v) {
            return v["state"] == "CallState.connected" && v["remote_frames"].get<int>() >= 5 &&
                   v["remote_audio_buffers"].get<int>() >= 10;
        };
        QVERIFY(a->waitUntil("call-state", {}, media, 30000));
        QVERIFY(b->waitUntil("call-state", {}, media, 30000));
    }

    // What follows measures the link only where the machine keeps a clean call at full
    // rate: on a machine too busy to encode and show 30 frames a second, late frames
    // would be counted as the link's.
    bool machineKeepsUp()
    {
        const auto [atA, atB] = measure(3000);
        for (const auto& [sender, receiver] : {std::pair{atA, atB}, std::pair{atB, atA}}) {
            const double fps = sender["frames_sent"].get<double>() * 1000 / sender["ms"].get<double>();
            if (fps < 25 || receiver["frames_shown"].get<double>() < 0.97 * sender["frames_sent"].get<double>() ||
                receiver["longest_freeze_ms"].get<int>() > 250) {
                qInfo("clean link: a %s, b %s", qPrintable(dump(atA)), qPrintable(dump(atB)));
                return false;
            }
        }
        return true;
    }

    // Measures both directions over a window of the given length.
    std::pair<Json, Json> measure(int ms)
    {
        a->value("call-net-reset");
        b->value("call-net-reset");
        QTest::qWait(ms); // the window measured, not a proof by itself
        return {a->value("call-net"), b->value("call-net")};
    }

    void hangUp()
    {
        a->call("call-end");
        a->waitUntil("call-state", {}, inCallState("idle"));
        b->waitUntil("call-state", {}, inCallState("idle"));
    }

private slots:
    void initTestCase()
    {
        const QString why = NetLink::enter();
        if (!why.isEmpty())
            QSKIP(qPrintable(QStringLiteral("no private network namespace here: ") + why));
        server = std::make_unique<TestServer>();
        QVERIFY(server->start());
        ida = joinForCalls(a, "alice", {{"ended_ms", 100}});
        idb = joinForCalls(b, "bob", {{"ended_ms", 100}});
        QVERIFY(!ida.empty() && !idb.empty());
    }

    void cleanup()
    {
        NetLink::clear();
        if (a && b)
            hangUp();
    }

    // 5 % of the UDP packets lost, both ways: lost video packets are sent again, so
    // nearly every frame is shown and the picture never stalls; lost sound is rebuilt
    // or concealed and never stops.
    void randomLoss()
    {
        connectCall();
        if (!machineKeepsUp())
            QSKIP("this machine cannot keep a clean video call at 30 frames/s now");
        QVERIFY2(NetLink::setUdpLoss(0.05), qPrintable(NetLink::lastError()));
        const auto [atA, atB] = measure(15000);
        qInfo("a: %s", qPrintable(dump(atA)));
        qInfo("b: %s", qPrintable(dump(atB)));
        for (const auto& [sender, receiver] : {std::pair{atA, atB}, std::pair{atB, atA}}) {
            const double sent = sender["frames_sent"].get<double>();
            QVERIFY2(sent >= 15 * 10, qPrintable(dump(sender)));
            QVERIFY2(receiver["frames_shown"].get<double>() >= 0.95 * sent, qPrintable(dump(receiver)));
            QVERIFY2(receiver["longest_freeze_ms"].get<int>() <= 500, qPrintable(dump(receiver)));
            QVERIFY2(sender["retransmitted"].get<int>() > 0, qPrintable(dump(sender)));
            // Lost packets are asked for again, not repaired by whole key frames: hardly
            // a key frame request goes out while retransmission can still repair
            // (the count runs from the call's start).
            QVERIFY2(receiver["key_frame_requests_sent"].get<int>() <= 3, qPrintable(dump(receiver)));
            // Sound plays on: the 20 ms buffers keep coming, lost ones rebuilt or
            // concealed. (Gaps are seen from the client's UI thread, which a busy
            // machine holds up for a moment now and then.)
            const double expected = receiver["ms"].get<double>() / 20;
            QVERIFY2(receiver["audio_buffers"].get<double>() >= 0.95 * expected, qPrintable(dump(receiver)));
            QVERIFY2(receiver["longest_audio_gap_ms"].get<int>() <= 300, qPrintable(dump(receiver)));
        }
    }

    // Each side's uplink carries 600 kbit/s: within 5 s all that the sender puts on the
    // link (video, its retransmissions, sound, reports) fits under the cap, and the
    // picture keeps moving.
    void cappedLink()
    {
        connectCall();
        if (!machineKeepsUp())
            QSKIP("this machine cannot keep a clean video call at 30 frames/s now");
        const QList<qint64> pids{a->processId(), b->processId()};
        QVERIFY2(NetLink::capUdpPerProcess(pids, 600), qPrintable(NetLink::lastError()));
        QTest::qWait(5000); // the sender's time to adapt
        QVERIFY2(NetLink::countUdpFrom(pids), qPrintable(NetLink::lastError()));
        // The counters' own window: the clients' windows are shorter by the commands
        // around them, which on a busy machine would inflate the rate.
        QElapsedTimer counted;
        counted.start();
        const auto [atA, atB] = measure(5000);
        const QList<quint64> bytes = NetLink::udpBytesFrom(pids);
        const double sentBps[] = {bytes[0] * 8000.0 / counted.elapsed(),
                                  bytes[1] * 8000.0 / counted.elapsed()};
        qInfo("a: %.0f bit/s in all, %s", sentBps[0], qPrintable(dump(atA)));
        qInfo("b: %.0f bit/s in all, %s", sentBps[1], qPrintable(dump(atB)));
        QVERIFY2(sentBps[0] < 600000, qPrintable(dump(atA)));
        QVERIFY2(sentBps[1] < 600000, qPrintable(dump(atB)));
        for (const auto& [sender, receiver] : {std::pair{atA, atB}, std::pair{atB, atA}}) {
            const double fps = receiver["frames_shown"].get<double>() * 1000 / receiver["ms"].get<double>();
            QVERIFY2(fps >= 15, qPrintable(dump(receiver)));
            QVERIFY2(receiver["longest_freeze_ms"].get<int>() <= 1000, qPrintable(dump(receiver)));
        }
    }
};

QTEST_GUILESS_MAIN(CallNetworkTest)
#include "test_call_network.moc"
