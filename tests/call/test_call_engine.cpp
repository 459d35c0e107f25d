// The call engine's state machine, fed with frames through a real ChatService session
// (a loopback WebSocket endpoint stands in for the server and records what is sent).
// Media are not involved here: no call in these cases reaches the peer connection.

#include "chat_fixture.h"
#include "diagnostics.h"
#include "fake_audio_player.h"
#include "fake_ws_server.h"
#include "no_capture_devices.h"
#include "plugins/webrtc_gst_plugin.h"
#include "services/webrtc_service.h"

#include <QtTest>

using Json = nlohmann::ordered_json;

namespace {

// "call-end>peer1" for every signalling frame the session wrote (pings left out).
QStringList sentFrames(const QStringList& received)
{
    // Collects one "type>to" entry per recorded frame, in the order the fake server received them,
    // so comparing lists also checks the order in which the session wrote its frames.
    QStringList out;
    for (const QString& text : received) {
        // Each recorded text is parsed as a JSON object; value() gives an empty string for a
        // missing "type" or "to", so a frame without a receiver would show as "call-end>".
        const Json f = Json::parse(text.toStdString());
        const QString type = QString::fromStdString(f.value("type", ""));
        // Leaving out ping frames keeps the expected lists to signalling frames only.
        if (type != QLatin1String("ping"))
            out << type + ">" + QString::fromStdString(f.value("to", ""));
    }
    return out;
}

// The payload goes as JSON text, as senders write it, or as a map when asMap.
QString frame(const QString& type, const QString& from, const Json& payload = nullptr,
              bool asMap = false)
{
    // Every injected frame is addressed to "me" and names its sender in "from"; with a null
    // payload the "payload" key is left out entirely, which is how a bare "recv call-invite u7"
    // step arrives.
    Json f{{"type", type.toStdString()}, {"from", from.toStdString()}, {"to", "me"}};
    // With asMap false, {"video":true} is sent as the string "{\"video\":true}"; with asMap true
    // it stays an object, so the "payload already a map" row can check that both encodings are
    // read.
    if (!payload.is_null())
        f["payload"] = asMap ? payload : Json(payload.dump());
    return QString::fromStdString(f.dump());
}

// The failure a task ends with, empty when it succeeds (QCoro::waitFor does not carry
// exceptions out of the task).
QCoro::Task<QString> failureOf(QCoro::Task<void> task)
{
    // Catching here turns an exception into the returned text, so a test can look at a failure
    // after QCoro::waitFor; only std::exception and its subclasses are caught.
    try {
        co_await std::move(task);
    } catch (const std::exception& e) {
        co_return QString::fromUtf8(e.what());
    }
    // An empty string means the task finished without throwing; answerWithoutDevicesStops asserts
    // that this is not the result.
    co_return QString();
}

} // namespace

// Drives one WebRTCService through a fake WebSocket server. init() gives each test a fresh
// ChatFixture and engine, while the server, the plugins and the audio player fake last for the
// whole run.
class CallEngineTest : public QObject {
    Q_OBJECT

private:
    // Shared by every test: each new session connects to it, and received holds the text frames
    // the session writes; init() clears it.
    FakeWsServer server;
    // Registered as the audio player plugin, so its log records the tone calls the engine makes
    // (stop, loop, source, play).
    std::shared_ptr<FakePlayerPlugin> players = std::make_shared<FakePlayerPlugin>();
    std::unique_ptr<ChatFixture> fx;
    std::unique_ptr<WebRTCService> svc;
    // Filled by the changed connection made in init(): each entry is the state text without its
    // first ten characters, e.g. "CallState.ringing" is stored as "ringing".
    QStringList states; // every notified state, in order

    // Pushes a frame to the most recently connected client, then waits 60 ms so the session can
    // deliver it and the engine can react before the next step or check.
    void receive(const QString& text)
    {
        server.sendToLast(text);
        QTest::qWait(60);
    }

    // Runs one step of a script: "recv <type> <from> [payload json]" (or "recv-map" to
    // pass the payload as a map), "start <id> <name>
    // audio|video", "reject", "end", "wait" (past the ended delay), "mute", "camera",
    // "speaker", "switch".
    void step(const QString& s)
    {
        // Splitting on single spaces breaks JSON payloads that contain spaces, so the payload is
        // rejoined from the fourth word on, as the ice-candidate row needs.
        const QStringList w = s.split(' ');
        if (w[0] == "recv" || w[0] == "recv-map") {
            const Json payload =
                w.size() > 3 ? Json::parse(w.mid(3).join(' ').toStdString()) : Json(nullptr);
            // w[1] is the frame type and w[2] the sender; "recv-map" changes only how the payload
            // is encoded.
            receive(frame(w[1], w[2], payload, w[0] == "recv-map"));
        } else if (w[0] == "start") {
            // Blocks until the start completes; only the word "video" selects a video call, any
            // other word gives an audio call.
            QCoro::waitFor(svc->startCall(w[1], w[2], w[3] == "video"));
        } else if (w[0] == "reject") {
            svc->rejectCall();
        } else if (w[0] == "end") {
            svc->endCall();
        } else if (w[0] == "wait") {
            // 500 ms outlasts the 400 ms ended delay set in init(), so the delayed move to idle
            // has already happened before the next step.
            QTest::qWait(500);
        } else if (w[0] == "mute") {
            svc->toggleMute();
        } else if (w[0] == "camera") {
            svc->toggleCamera();
        } else if (w[0] == "speaker") {
            svc->toggleSpeaker();
        } else if (w[0] == "switch") {
            QCoro::waitFor(svc->switchCamera());
        } else {
            // An unknown word is a mistake in the table and is reported as a test failure.
            QFAIL(qPrintable("unknown step " + s));
        }
        // A short pause after each step lets queued signals and frames settle before the next step
        // runs.
        QTest::qWait(20);
    }

private slots:
    // Plugins and the fake server are set up once per run; each test builds its own session and
    // engine on top of them.
    void initTestCase()
    {
        registerChatTestPlugins();
        PluginRegistry::instance().registerPlugin<AudioPlayerPlugin>(
            QStringLiteral("AudioplayersPlugin"), players);
        server.greeting = QStringLiteral("{\"type\":\"pong\"}");
        QVERIFY(server.listen());
        auto webrtc = std::make_shared<GstWebRtcPlugin>(); // loopback ICE, test media
        // If the GStreamer plugin cannot initialize, its lastError text is shown as the failure
        // message.
        QVERIFY2(webrtc->initialize(), qPrintable(webrtc->lastError()));
        PluginRegistry::instance().registerPlugin<WebRtcPlugin>(QStringLiteral("WebRTC"), webrtc);
    }

    void init()
    {
        fx = std::make_unique<ChatFixture>();
        // The session is expected to connect after updateAuth; the check below retries for up to 5
        // s.
        fx->chat->updateAuth(fx->auth.get());
        QTRY_VERIFY_WITH_TIMEOUT(fx->chat->isConnected(), 5000);
        // Alice is a stored contact, so an invite from her id can take her name and avatar, as the
        // "invite from a contact" row expects.
        fx->chat->store().putContact(ChatUser{.id = "alice1234567",
                                              .username = "Alice",
                                              .avatarUrl = QStringLiteral("/uploads/alice.png")});
        svc = std::make_unique<WebRTCService>();
        // 400 ms keeps the ended phase short; the "wait" step and the 500 ms pauses in the tests
        // are sized to outlast it.
        svc->setEndedDelayMs(400);
        QCoro::waitFor(svc->initialize(fx->chat.get()));
        // initialize() is expected to leave both renderers ready before any call starts.
        QVERIFY(svc->localRenderer()->isInitialized() && svc->remoteRenderer()->isInitialized());
        states.clear();
        // Connected only after initialize() and states.clear(), so set-up notifications never
        // appear in a test's expected list.
        connect(svc.get(), &WebRTCService::changed, this,
                [this] { states << toString(svc->callState()).mid(10); });
        // After a settling pause, anything the set-up produced is discarded, so each test sees
        // only its own frames and tone calls and starts with playback succeeding.
        QTest::qWait(50);
        server.received.clear();
        players->log->calls.clear();
        players->log->failPlay = false;
    }

    void cleanup()
    {
        // The engine, which was initialized with fx->chat, is released before the fixture that
        // owns that session.
        svc.reset();
        fx.reset();
    }

    void script_data()
    {
        QTest::addColumn<QStringList>("steps");
        QTest::addColumn<QStringList>("notified"); // states of the change notifications
        QTest::addColumn<QStringList>("sent");
        // Fields are joined with "|": peer id or "-", peer name, avatar URL or "-", call type, and
        // isCaller as 0 or 1, e.g. "u7|u7|-|CallType.audio|0".
        QTest::addColumn<QString>("summary"); // peerId|peerName|avatar|type|isCaller

        // The id is not a contact, so the expected name is its first eight characters, "stranger",
        // with no avatar; the next row shows that a two-character id is kept whole.
        QTest::newRow("invite from a stranger: short id as the name, video")
            << QStringList{"recv call-invite stranger-id-0042 {\"video\":true}"}
            << QStringList{"ringing"} << QStringList{}
            << "stranger-id-0042|stranger|-|CallType.video|0";
        QTest::newRow("invite from a short id names it whole")
            << QStringList{"recv call-invite u7"} << QStringList{"ringing"} << QStringList{}
            << "u7|u7|-|CallType.audio|0";
        QTest::newRow("invite from a contact: its name and avatar")
            << QStringList{"recv call-invite alice1234567 {\"video\":false}"}
            << QStringList{"ringing"} << QStringList{}
            << "alice1234567|Alice|/uploads/alice.png|CallType.audio|0";
        QTest::newRow("video flag other than true is audio")
            << QStringList{"recv call-invite u7 {\"video\":\"yes\"}"} << QStringList{"ringing"}
            << QStringList{} << "u7|u7|-|CallType.audio|0";
        QTest::newRow("payload already a map")
            << QStringList{"recv-map call-invite u7 {\"video\":true}"} << QStringList{"ringing"}
            << QStringList{} << "u7|u7|-|CallType.video|0";
        // The second invitation gets a call-end to u8 while the first call keeps ringing with u7
        // and stays an audio call.
        QTest::newRow("second invitation while ringing: busy answer")
            << QStringList{"recv call-invite u7", "recv call-invite u8 {\"video\":true}"}
            << QStringList{"ringing"} << QStringList{"call-end>u8"} << "u7|u7|-|CallType.audio|0";
        // After call-end the peer id is cleared ("-") but the name stays, and an invitation during
        // the ended phase still gets the busy answer.
        QTest::newRow("invitation in the ended phase: busy answer")
            << QStringList{"recv call-invite u7", "recv call-end u7", "recv call-invite u8"}
            << QStringList{"ringing", "ended"} << QStringList{"call-end>u8"}
            << "-|u7|-|CallType.audio|0";
        QTest::newRow("call-accept at the callee is ignored")
            << QStringList{"recv call-invite u7", "recv call-accept u7"} << QStringList{"ringing"}
            << QStringList{} << "u7|u7|-|CallType.audio|0";
        // With no call at all, the summary shows the engine's default name and the audio type.
        QTest::newRow("call-accept while idle is ignored")
            << QStringList{"recv call-accept u7"} << QStringList{} << QStringList{}
            << "-|未知用户|-|CallType.audio|0";
        QTest::newRow("call-end while idle is ignored: there is no peer")
            << QStringList{"recv call-end u9", "wait"} << QStringList{} << QStringList{}
            << "-|未知用户|-|CallType.audio|0";
        // A reject notifies idle with no ended phase in between; the peer id is cleared while the
        // name and the video type remain.
        QTest::newRow("reject goes straight to idle")
            << QStringList{"recv call-invite alice1234567 {\"video\":true}", "reject", "wait"}
            << QStringList{"ringing", "idle"} << QStringList{"call-reject>alice1234567"}
            << "-|Alice|-|CallType.video|0";
        QTest::newRow("end without a peer sends nothing")
            << QStringList{"end", "wait"} << QStringList{"ended", "idle"} << QStringList{}
            << "-|未知用户|-|CallType.audio|0";
        // Only the invitation is sent, because the callee's reject already closes the call;
        // ringing, ended, then idle after the delay.
        QTest::newRow("caller: invitation sent, then the callee rejects")
            << QStringList{"start bob01 Bob video", "recv call-reject bob01", "wait"}
            << QStringList{"ringing", "ended", "idle"} << QStringList{"call-invite>bob01"}
            << "-|Bob|-|CallType.video|0";
        // Hanging up while ringing sends call-end to the callee; no wait step, so the list stops
        // at ended.
        QTest::newRow("caller hangs up while ringing")
            << QStringList{"start bob01 Bob audio", "end"} << QStringList{"ringing", "ended"}
            << QStringList{"call-invite>bob01", "call-end>bob01"} << "-|Bob|-|CallType.audio|0";
        // Frames from a user other than the peer change nothing: still ringing, still the caller
        // (1), still bob01.
        QTest::newRow("call-end or call-reject from a third user is ignored")
            << QStringList{"start bob01 Bob audio", "recv call-end zed", "recv call-reject zed"}
            << QStringList{"ringing"} << QStringList{"call-invite>bob01"}
            << "bob01|Bob|-|CallType.audio|1";
        QTest::newRow("call-accept from a third user is ignored")
            << QStringList{"start bob01 Bob audio", "recv call-accept zed"}
            << QStringList{"ringing"} << QStringList{"call-invite>bob01"}
            << "bob01|Bob|-|CallType.audio|1";

        // The end from idle starts the ended delay; the call started during it must still be
        // ringing after that delay has passed.
        QTest::newRow("a new call inside the ended phase is not turned idle by its delay")
            << QStringList{"end", "start bob01 Bob audio", "wait"}
            << QStringList{"ended", "ringing"} << QStringList{"call-invite>bob01"}
            << "bob01|Bob|-|CallType.audio|1";
        QTest::newRow("ICE candidates and answers without a connection are dropped")
            << QStringList{"recv ice-candidate u7 {\"candidate\":\"candidate:1 1 UDP 1 "
                           "127.0.0.1 9 typ host\",\"sdpMid\":\"0\",\"sdpMLineIndex\":0}",
                           "recv answer u7 {\"sdp\":\"v=0\",\"type\":\"answer\"}"}
            << QStringList{} << QStringList{} << "-|未知用户|-|CallType.audio|0";
        // Each of mute, camera and speaker notifies once with the state unchanged, giving four
        // "ringing" entries with the invite; switch notifies nothing.
        QTest::newRow("toggles without media flip their flags; switch does nothing")
            << QStringList{"recv call-invite u7", "mute", "camera", "speaker", "switch"}
            << QStringList{"ringing", "ringing", "ringing", "ringing"} << QStringList{}
            << "u7|u7|-|CallType.audio|0";
    }

    // Runs the row's steps, waits 100 ms, then compares the notified states, the signalling frames
    // sent and the engine's summary.
    void script()
    {
        QFETCH(QStringList, steps);
        QFETCH(QStringList, notified);
        QFETCH(QStringList, sent);
        QFETCH(QString, summary);
        for (const QString& s : steps)
            step(s);
        QTest::qWait(100);
        QCOMPARE(states, notified);
        QCOMPARE(sentFrames(server.received), sent);
        // Optional values show as "-" and isCaller as 0 or 1, matching the summary column's
        // format.
        const QString actual = svc->peerId().value_or("-") + "|" + svc->peerName() + "|" +
                               svc->remoteAvatarUrl().value_or("-") + "|" +
                               toString(svc->callType()) + "|" + QString::number(svc->isCaller());
        QCOMPARE(actual, summary);
    }

    void inviteFrameAndTones()
    {
        QCoro::waitFor(svc->startCall("bob01", "Bob", true));
        QTest::qWait(50);
        // The invitation carries no "from" key and its payload is a JSON string, which is the
        // exact text the engine is expected to write.
        QCOMPARE(server.received.last(),
                 QStringLiteral("{\"type\":\"call-invite\",\"to\":\"bob01\","
                                "\"payload\":\"{\\\"video\\\":true}\"}"));
        // The outgoing call plays calling.mp3 in a loop, stopping any earlier tone first.
        QCOMPARE(players->log->calls,
                 (QStringList{"stop", "loop", "source:sounds/calling.mp3", "play"}));
        players->log->calls.clear();
        receive(frame("call-end", "bob01"));
        QCOMPARE(players->log->calls, QStringList{"stop"}); // tone stopped by the call-end

        // Waits past the 400 ms ended delay, so the next invite rings instead of getting the busy
        // answer.
        QTest::qWait(500);
        players->log->calls.clear();
        receive(frame("call-invite", "u7"));
        // An incoming call uses ringing.mp3, not the calling tone.
        QCOMPARE(players->log->calls,
                 (QStringList{"stop", "loop", "source:sounds/ringing.mp3", "play"}));
    }

    void ringtoneFailureIsOnlyLogged()
    {
        DiagnosticCapture capture;
        // Makes the fake's play call fail; the engine is expected to log the player's error and
        // keep the call ringing.
        players->log->failPlay = true;
        receive(frame("call-invite", "u7", Json{{"video", true}}));
        QVERIFY(capture.contains(QStringLiteral("[WebRTC] Ringtone error: device busy")));
        QCOMPARE(toString(svc->callState()), toString(CallState::ringing));
        // A failure the player meets later, while the tone plays, is reported the same way.
        players->log->reportError(QStringLiteral("cannot decode sounds/ringing.mp3"));
        QVERIFY(capture.contains(
            QStringLiteral("[WebRTC] Ringtone error: cannot decode sounds/ringing.mp3")));
        QCOMPARE(toString(svc->callState()), toString(CallState::ringing));
    }

    void flagsAfterTheCall()
    {
        receive(frame("call-invite", "alice1234567", Json{{"video", true}}));
        // Answers the video invite, then flips every flag, so the check after the call-end shows
        // which flags are reset.
        QCoro::waitFor(svc->answerCall("alice1234567", true));
        svc->toggleMute();
        svc->toggleCamera();
        svc->toggleSpeaker();
        QCoro::waitFor(svc->switchCamera());
        QVERIFY(!svc->isFrontCamera());
        receive(frame("call-end", "alice1234567"));
        // After the peer's call-end, the peer, avatar, mute, camera-off and caller flags are
        // cleared, while name, call type, speaker and camera facing are kept.
        QVERIFY(!svc->peerId() && !svc->peerAvatar() && !svc->isMuted() && !svc->isCameraOff() &&
                !svc->isCaller());
        QCOMPARE(svc->peerName(), QStringLiteral("Alice"));
        QCOMPARE(toString(svc->callType()), toString(CallType::video));
        QVERIFY(svc->isSpeakerOn());
        QVERIFY(!svc->isFrontCamera());
    }

    // The call ends while its devices are still opening (the moment it turns connecting):
    // what they deliver afterwards is stopped and dropped, and no connection is left.
    void lateMediaAreDropped_data()
    {
        QTest::addColumn<bool>("caller");
        QTest::addColumn<QString>("ending"); // "hang-up", or the frame the peer sends
        QTest::newRow("callee hangs up while answering") << false << "hang-up";
        QTest::newRow("call-end reaches the answering callee") << false << "call-end";
        QTest::newRow("caller hangs up after the accept") << true << "hang-up";
        QTest::newRow("call-reject reaches the caller after the accept") << true << "call-reject";
    }

    void lateMediaAreDropped()
    {
        QFETCH(bool, caller);
        QFETCH(QString, ending);
        // once is captured by reference so the handler can disconnect itself after the first
        // connecting notification; the locals outlive both lambdas because the function waits 1500
        // ms before returning.
        QMetaObject::Connection once;
        once = connect(svc.get(), &WebRTCService::changed, this, [&] {
            if (svc->callState() != CallState::connecting)
                return;
            disconnect(once);
            // Next turn of the event loop: the engine is waiting for its set-up by then.
            QTimer::singleShot(0, this, [&] {
                if (ending == "hang-up")
                    svc->endCall();
                else
                    server.sendToLast(frame(ending, "bob01"));
            });
        });
        // As caller, the peer's accept moves the call to connecting; as callee, answerCall does.
        if (caller) {
            QCoro::waitFor(svc->startCall("bob01", "Bob", true));
            receive(frame("call-accept", "bob01"));
        } else {
            receive(frame("call-invite", "bob01", Json{{"video", true}}));
            QCoro::waitFor(svc->answerCall("bob01", true));
        }
        QTest::qWait(1500); // long past the capture's start
        // The ended state lasts a second; on a loaded machine "idle" may come later.
        QTRY_COMPARE_WITH_TIMEOUT(states, (QStringList{"ringing", "connecting", "ended", "idle"}), 5000);
        // Nothing from the late capture is kept: no local stream, no renderer source, no peer
        // connection.
        QVERIFY(!svc->localStream());
        QVERIFY(!svc->localRenderer()->srcObject());
        QVERIFY(!svc->peerConnection());
    }

    // Without microphone and camera the capture fails and the answer stops there, in
    // connecting: no test tone or colour bars go to the peer in their place.
    void answerWithoutDevicesStops()
    {
        // Capture devices are missing only while this object lives, i.e. for this test.
        NoCaptureDevices none;
        receive(frame("call-invite", "bob01", Json{{"video", true}}));
        // The answer is expected to fail with an exception, which failureOf returns as non-empty
        // text.
        QVERIFY(!QCoro::waitFor(failureOf(svc->answerCall("bob01", true))).isEmpty());
        QCOMPARE(toString(svc->callState()), toString(CallState::connecting));
        QVERIFY(!svc->localStream());
        QVERIFY(!svc->localRenderer()->srcObject());
        // The accept has already gone to the caller, even though the answer then failed; QTRY
        // allows for the frame arriving late.
        QTRY_COMPARE(sentFrames(server.received), QStringList{"call-accept>bob01"});
    }

    // A second initialize (a new login) replaces the subscriptions: one answer per frame.
    void reinitializeSubscribesOnce()
    {
        // A second initialize on the same session; the two invites below must produce exactly one
        // busy answer, to u8.
        QCoro::waitFor(svc->initialize(fx->chat.get()));
        receive(frame("call-invite", "u7"));
        receive(frame("call-invite", "u8"));
        QCOMPARE(sentFrames(server.received), QStringList{"call-end>u8"});
    }

    // Descriptions are taken from the call's peer only: a real offer from a third user is
    // not answered, the same offer from the peer is.
    void offersFromThePeerOnly()
    {
        // A separate real peer connection with a receive-only audio transceiver produces a valid
        // offer to feed the engine.
        auto offerer = QCoro::waitFor(createPeerConnection(Json::object()));
        QCoro::waitFor(offerer->addTransceiver("audio", TransceiverDirection::RecvOnly));
        const Json offer = QCoro::waitFor(offerer->createOffer()).toMap();
        receive(frame("call-invite", "u7"));
        // The offer from a user other than the peer is expected to be ignored, so nothing is sent
        // within 300 ms.
        receive(frame("offer", "zed", offer));
        QTest::qWait(300);
        QCOMPARE(sentFrames(server.received), QStringList{});
        receive(frame("offer", "u7", offer));
        // The same offer from u7 is answered; the answer comes first and every following frame,
        // candidates included, goes to u7.
        QTRY_VERIFY_WITH_TIMEOUT(!sentFrames(server.received).isEmpty(), 5000);
        QCOMPARE(sentFrames(server.received).first(), QStringLiteral("answer>u7"));
        for (const QString& f : sentFrames(server.received)) // candidates follow, to u7
            QVERIFY2(f.endsWith(">u7"), qPrintable(f));
        offerer->close();
    }

    void iceConfigurationList()
    {
        // The configuration has a single top-level key, "iceServers", holding eight entries.
        const Json ice = iceConfiguration();
        QCOMPARE(ice.size(), std::size_t(1));
        const Json& servers = ice["iceServers"];
        QCOMPARE(servers.size(), std::size_t(8));
        QStringList urls;
        for (const auto& s : servers) {
            QVERIFY(s["urls"].is_string());
            urls << QString::fromStdString(s["urls"].get<std::string>());
            const bool turn = urls.last().startsWith("turn");
            // Relay entries have exactly three keys (urls, username, credential); STUN entries
            // have only urls.
            QCOMPARE(s.size(), turn ? std::size_t(3) : std::size_t(1));
            if (turn) {
                QCOMPARE(s["credential"], Json("47302815"));
                // Every relay entry shares the username of entry 5.
                QCOMPARE(s["username"], servers[5]["username"]);
            }
        }
        // The pattern captures the scheme, the host (group 2), the port (group 3) and an optional
        // transport.
        QRegularExpression form("^(stun|turns?):([a-z0-9.-]+):(\\d+)(\\?transport=(udp|tcp))?$");
        QStringList hosts;
        for (const QString& u : urls) {
            const auto m = form.match(u);
            QVERIFY2(m.hasMatch(), qPrintable(u));
            hosts << m.captured(2);
        }
        // Expected port per entry index, in list order.
        const QStringList ports{"3478", "3478", "3478", "19302", "19302", "3478", "3478", "5349"};
        for (int i = 0; i < 8; ++i)
            QCOMPARE(form.match(urls[i]).captured(3), ports[i]);
        QVERIFY(urls[5].endsWith("?transport=udp") && urls[6].endsWith("?transport=tcp") &&
                urls[7].startsWith("turns:") && urls[7].endsWith("?transport=tcp"));
        // Four different public STUN hosts; the relay host serves entries 3 and 6 to 8.
        QCOMPARE(QSet<QString>({hosts[0], hosts[1], hosts[3], hosts[4]}).size(), 4);
        // Entries 5, 6 and 7 use the same host as entry 2.
        for (int i : {5, 6, 7})
            QCOMPARE(hosts[i], hosts[2]);
    }
};

// QTEST_MAIN provides main(), which creates the Qt application object that the engine's timers and
// sockets need and runs the private slots in order.
QTEST_MAIN(CallEngineTest)
#include "test_call_engine.moc"
