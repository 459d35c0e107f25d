// Calls between client processes through quorra-server on loopback, with test media
// sources and loopback-only ICE: ringing, answer, media both ways, toggles, busy
// answer, hang-up, reject, and a peer that dies in the middle of a call.

#include "call_clients.h"
#include "test_client.h"
#include "test_server.h"

#include <QtTest>
#include <memory>

using Json = nlohmann::ordered_json;

namespace {

bool hasMedia(const Json& v)
{
    return v["remote_frames"].get<int>() >= 5 && v["remote_audio_buffers"].get<int>() >= 10;
}

} // namespace

class CallEndToEndTest : public QObject {
    Q_OBJECT

private:
    TestServer server;
    std::unique_ptr<TestClient> a, b, c;
    std::string ida, idb, idc;

private slots:
    void initTestCase()
    {
        QVERIFY(server.start());
        ida = joinForCalls(a, "alice");
        idb = joinForCalls(b, "bob");
        idc = joinForCalls(c, "carol");
        QVERIFY(!ida.empty() && !idb.empty() && !idc.empty());
        b->value("add-contact", {{"username", "alice"}});
    }

    void videoCall()
    {
        const Json started =
            a->value("call-start", {{"peer_id", idb}, {"peer_name", "bob"}, {"video", true}});
        QCOMPARE(started["state"], "CallState.ringing");
        QCOMPARE(started["is_caller"], true);
        // The callee rings with the caller's contact name and the call's kind.
        QVERIFY(b->waitUntil("call-state", {}, inCallState("ringing")));
        const Json ringing = b->value("call-state");
        QCOMPARE(ringing["peer_name"], "alice");
        QCOMPARE(ringing["type"], "CallType.video");
        QCOMPARE(ringing["peer_id"], ida);

        QCOMPARE(b->value("call-answer", {}, 30000)["state"], "CallState.connecting");
        QVERIFY(a->waitUntil("call-state", {}, inCallState("connected"), 30000));
        QVERIFY(b->waitUntil("call-state", {}, inCallState("connected"), 30000));

        // Pictures and sound both ways: the callee's tracks are in its answer.
        QVERIFY(b->waitUntil("call-state", {}, hasMedia, 30000));
        QVERIFY(a->waitUntil("call-state", {}, hasMedia, 30000));
        const Json atCaller = a->value("call-state");
        QCOMPARE(atCaller["remote_video_tracks"], 1);
        QCOMPARE(atCaller["remote_audio_tracks"], 1);
        QVERIFY(atCaller["local_frames"].get<int>() > 0);

        // The toggles disable the local tracks.
        const Json muted = a->value("call-mute");
        QCOMPARE(muted["is_muted"], true);
        QCOMPARE(muted["local_audio_enabled"], Json::array({false}));
        const Json cameraOff = a->value("call-camera");
        QCOMPARE(cameraOff["is_camera_off"], true);
        QCOMPARE(cameraOff["local_video_enabled"], Json::array({false}));
        QCOMPARE(a->value("call-mute")["local_audio_enabled"], Json::array({true}));
        QCOMPARE(a->value("call-switch")["is_front_camera"], false);

        // A third user calling during the call gets the busy answer.
        c->value("call-start", {{"peer_id", ida}, {"peer_name", "alice"}, {"video", false}});
        QVERIFY(c->waitUntil("call-state", {}, inCallState("ended")));
        QVERIFY(c->waitUntil("call-state", {}, inCallState("idle")));
        QCOMPARE(a->value("call-state")["state"], "CallState.connected");

        // Hang-up: ended on both sides, idle a second later.
        const Json ended = a->value("call-end");
        QCOMPARE(ended["state"], "CallState.ended");
        QCOMPARE(ended["peer_name"], "bob");
        QCOMPARE(ended["is_muted"], false);
        QCOMPARE(ended["has_pc"], false);
        QVERIFY(b->waitUntil("call-state", {}, inCallState("ended")));
        QVERIFY(a->waitUntil("call-state", {}, inCallState("idle"), 5000));
        QVERIFY(b->waitUntil("call-state", {}, inCallState("idle"), 5000));
    }

    void rejectedCall()
    {
        a->value("call-start", {{"peer_id", idb}, {"peer_name", "bob"}, {"video", false}});
        QVERIFY(b->waitUntil("call-state", {}, inCallState("ringing")));
        QCOMPARE(b->value("call-state")["type"], "CallType.audio");
        QCOMPARE(b->value("call-reject")["state"], "CallState.idle");
        QVERIFY(a->waitUntil("call-state", {}, inCallState("ended")));
        QVERIFY(a->waitUntil("call-state", {}, inCallState("idle"), 5000));
        QCOMPARE(b->value("call-state")["state"], "CallState.idle");
    }

    // The peer's process dies: ICE reports the loss and the call ends.
    void peerProcessKilled()
    {
        c->value("call-start", {{"peer_id", idb}, {"peer_name", "bob"}, {"video", false}});
        QVERIFY(b->waitUntil("call-state", {}, inCallState("ringing")));
        b->value("call-answer", {}, 30000);
        QVERIFY(c->waitUntil("call-state", {}, inCallState("connected"), 30000));
        b->call("call-crash", {}, 2000);
        QVERIFY(c->waitUntil("call-state", {}, inCallState("ended"), 60000));
        QVERIFY(c->waitUntil("call-state", {}, inCallState("idle"), 5000));
    }
};

QTEST_MAIN(CallEndToEndTest)
#include "test_call_e2e.moc"
