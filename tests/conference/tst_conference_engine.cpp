// The conference engine in one process: frames fed to its queue through a real
// ChatService session (a loopback WebSocket endpoint stands in for the server and
// records what is sent), and a peer connection of the test's own playing the remote
// member where media negotiation matters.

#include "chat_fixture.h"
#include "diagnostics.h"
#include "fake_audio_player.h"
#include "fake_ws_server.h"
#include "no_capture_devices.h"
#include "plugins/webrtc_gst_plugin.h"
#include "rtc/media_devices.h"
#include "services/conference_service.h"

#include <QtTest>

using Json = nlohmann::ordered_json;

namespace {

Json frame(const char* type, const QString& from, const Json& payload = nullptr,
           const char* groupId = "g1")
{
    Json f{{"type", type}, {"from", from.toStdString()}, {"to", "me"}};
    if (groupId)
        f["group_id"] = groupId;
    if (!payload.is_null())
        f["payload"] = payload.is_string() ? payload : Json(payload.dump());
    return f;
}

QString pendingDigest(const ConferenceService& c)
{
    if (!c.pendingInviteGroupId())
        return QStringLiteral("-");
    return *c.pendingInviteGroupId() + "|" + c.pendingInviteGroupName().value_or("?") + "|" +
           c.pendingInviteFromName().value_or("?") + "|" +
           conferenceModeName(c.pendingInviteMode());
}

// A remote member played by the test: its own connection with test media.
struct RemotePeer {
    RTCPeerConnectionPtr pc;
    MediaStreamPtr media;
    QList<RTCIceCandidate> candidates;

    RemotePeer()
    {
        pc = QCoro::waitFor(createPeerConnection(Json::object()));
        pc->onIceCandidate = [this](const RTCIceCandidate& c) { candidates << c; };
        media = QCoro::waitFor(MediaDevices::getUserMedia(Json{{"audio", true}, {"video", false}}));
        for (const auto& t : media->getTracks())
            QCoro::waitFor(pc->addTrack(t, media));
    }
    ~RemotePeer()
    {
        pc->close();
        media->dispose();
    }
    Json offer()
    {
        const RTCSessionDescription o = QCoro::waitFor(pc->createOffer());
        QCoro::waitFor(pc->setLocalDescription(o));
        return o.toMap();
    }
};

} // namespace

class ConferenceEngineTest : public QObject {
    Q_OBJECT

private:
    FakeWsServer server;
    std::shared_ptr<FakePlayerPlugin> players = std::make_shared<FakePlayerPlugin>();
    std::unique_ptr<ChatFixture> fx;
    std::unique_ptr<ConferenceService> svc;

    void feed(const Json& f) { emit fx->chat->confSignals(f); }

    // Delivered and every queued handler finished.
    void drain()
    {
        QCoreApplication::processEvents();
        QTRY_VERIFY_WITH_TIMEOUT(svc->signalQueue().isEmpty() && !svc->processingSignals(), 10000);
    }

    // The conference frames the session wrote, as "type>to".
    QStringList sent() const
    {
        QStringList out;
        for (const QString& text : server.received) {
            const Json f = Json::parse(text.toStdString());
            const QString type = QString::fromStdString(f.value("type", ""));
            if (type.startsWith("conf-"))
                out << type + ">" + QString::fromStdString(f.value("to", ""));
        }
        return out;
    }

    Json lastSent(const QString& type) const
    {
        const QStringList of = server.receivedOfType(type);
        return of.isEmpty() ? Json() : Json::parse(of.last().toStdString());
    }

    void startActive()
    {
        QCoro::waitFor(svc->startConference("g1", "Team", ConferenceMode::audio));
        QCOMPARE(toString(svc->state()), toString(ConferenceState::active));
        QTRY_VERIFY(sent().contains("conf-invite>g1"));
    }

private slots:
    void initTestCase()
    {
        registerChatTestPlugins();
        PluginRegistry::instance().registerPlugin<AudioPlayerPlugin>("AudioPlayer", players);
        auto webrtc = std::make_shared<GstWebRtcPlugin>();
        QVERIFY2(webrtc->initialize(), qPrintable(webrtc->lastError()));
        PluginRegistry::instance().registerPlugin<WebRtcPlugin>("WebRTC", webrtc);
        server.greeting = QStringLiteral("{\"type\":\"pong\"}");
        QVERIFY(server.listen());
    }

    void init()
    {
        fx = std::make_unique<ChatFixture>();
        fx->chat->updateAuth(fx->auth.get());
        QTRY_VERIFY_WITH_TIMEOUT(fx->chat->isConnected(), 5000);
        fx->chat->store().putContact(ChatUser{.id = "bob", .username = "Bob"});
        // The conference's group as this client knows it.
        fx->chat->store().putGroup(ChatGroup{
            .id = "g1", .name = "Team", .ownerId = "me",
            .members = {"me", "bob", "carol", "alice", "zed"}});
        fx->chat->store().putGroup(
            ChatGroup{.id = "g2", .name = "Other", .ownerId = "eve", .members = {"me", "eve"}});
        svc = std::make_unique<ConferenceService>(ConferenceTimings{100, 200, 500});
        QCoro::waitFor(svc->initialize(fx->chat.get()));
        server.received.clear();
        players->log->calls.clear();
    }

    void cleanup()
    {
        svc.reset();
        fx.reset();
    }

    // Invitations through the queue: what is recorded, what fails, and that a failing
    // frame does not stop the ones behind it.
    void invitation_data()
    {
        QTest::addColumn<QList<Json>>("frames");
        QTest::addColumn<QString>("pending");
        QTest::addColumn<int>("errors");
        QTest::addColumn<int>("rings");

        QTest::newRow("no payload, sender not a contact")
            << QList<Json>{frame("conf-invite", "0123456789abcdef")} << "g1|会议|01234567|video"
            << 0 << 1;
        QTest::newRow("text payload from a contact")
            << QList<Json>{frame("conf-invite", "bob",
                                 Json{{"group_name", "Team"}, {"mode", "audio"}})}
            << "g1|Team|Bob|audio" << 0 << 1;
        Json mapFrame = frame("conf-invite", "bob");
        mapFrame["payload"] = Json{{"mode", "Audio"}};
        QTest::newRow("map payload; the mode is compared exactly")
            << QList<Json>{mapFrame} << "g1|会议|Bob|video" << 0 << 1;
        QTest::newRow("no group id, short sender id")
            << QList<Json>{frame("conf-invite", "abc", nullptr, nullptr)} << "|会议|abc|video" << 0
            << 1;
        QTest::newRow("group name that is not text")
            << QList<Json>{frame("conf-invite", "bob", Json{{"group_name", 5}})} << "-" << 1 << 0;
        QTest::newRow("payload that is not JSON")
            << QList<Json>{frame("conf-invite", "bob", Json("{oops"))} << "-" << 1 << 0;
        Json badFrom = frame("conf-invite", "x");
        badFrom["from"] = 7;
        Json badType = frame("conf-invite", "x");
        badType["type"] = nullptr;
        QTest::newRow("failing frames, then a good one")
            << QList<Json>{badFrom, badType,
                           frame("conf-invite", "bob", Json{{"group_name", "Team"}})}
            << "g1|Team|Bob|video" << 2 << 1;
        QTest::newRow("a second invitation replaces the first")
            << QList<Json>{frame("conf-invite", "bob", Json{{"group_name", "A"}}),
                           frame("conf-invite", "carol-user",
                                 Json{{"group_name", "B"}, {"mode", "audio"}}, "g2")}
            << "g2|B|carol-us|audio" << 0 << 2;
        QTest::newRow("unknown type") << QList<Json>{frame("conf-bogus", "bob")} << "-" << 0 << 0;
    }

    void invitation()
    {
        QFETCH(QList<Json>, frames);
        QFETCH(QString, pending);
        QFETCH(int, errors);
        QFETCH(int, rings);
        DiagnosticCapture diag;
        for (const Json& f : frames)
            feed(f);
        drain();
        QCOMPARE(pendingDigest(*svc), pending);
        QCOMPARE(diag.lines().filter("[Conference] Signal handling error: ").size(), errors);
        QCOMPARE(diag.lines().filter("[Conference]").size(), errors); // nothing else said
        QCOMPARE(players->log->calls.count("play"), rings);
        if (rings > 0)
            QVERIFY(players->log->calls.contains("source:sounds/ringing.mp3"));
        QCOMPARE(sent(), QStringList());

        // Declining clears it, stops the tone (there is none when nothing rang: the
        // player is made on the first ring) and tells nobody.
        players->log->calls.clear();
        svc->declineInvite();
        QCOMPARE(pendingDigest(*svc), "-");
        QCOMPARE(players->log->calls.contains("stop"), rings > 0);
        QTest::qWait(50);
        QCOMPARE(sent(), QStringList());
    }

    // A ring-tone failure, at play() or later while it loops, is only reported: the
    // invitation stays pending.
    void ringtoneFailureIsOnlyLogged()
    {
        DiagnosticCapture diag;
        players->log->failPlay = true;
        feed(frame("conf-invite", "bob", Json{{"group_name", "Team"}}));
        drain();
        players->log->failPlay = false;
        players->log->reportError(QStringLiteral("audio output lost"));
        QCOMPARE(diag.lines().filter("[Conference]"),
                 (QStringList{"[Conference] Ringtone error: device busy",
                              "[Conference] Ringtone error: audio output lost"}));
        QCOMPARE(pendingDigest(*svc), "g1|Team|Bob|video");
    }

    // Busy: an invitation for another group is ignored; one for the current group while
    // every peer is lost rejoins by itself.
    void invitationWhileActive()
    {
        startActive();
        players->log->calls.clear();
        feed(frame("conf-invite", "bob", nullptr, "g2"));
        drain();
        QCOMPARE(pendingDigest(*svc), "-");
        QCOMPARE(players->log->calls.count("play"), 0);

        // The only member's connection fails: every peer is lost.
        feed(frame("conf-accept", "bob"));
        drain();
        QTRY_VERIFY(!lastSent("conf-offer").is_null());
        svc->participants().value("bob")->peerConnection->onIceConnectionState(
            RTCIceConnectionState::Failed);
        QVERIFY(svc->allPeersLost());
        feed(frame("conf-invite", "bob"));
        drain();
        QTRY_VERIFY(sent().contains("conf-accept>g1"));
        QCOMPARE(svc->allPeersLost(), false);
        QCOMPARE(toString(svc->state()), toString(ConferenceState::active));
        QCOMPARE(pendingDigest(*svc), "-");
    }

    // Two members fail at once, so each is offered to again while the other is still
    // listed. The member who answers the new offer stays; the one who never does is
    // dropped when the wait runs out, and once nobody is left every peer is lost.
    void unansweredRebuilds()
    {
        startActive();
        feed(frame("conf-accept", "bob"));
        feed(frame("conf-accept", "carol"));
        drain();
        QTRY_COMPARE(server.receivedOfType("conf-offer").size(), 2);
        for (const char* who : {"bob", "carol"})
            svc->participants().value(who)->peerConnection->onIceConnectionState(
                RTCIceConnectionState::Failed);
        QTRY_COMPARE(server.receivedOfType("conf-offer").size(), 4);
        QCOMPARE(svc->participants().size(), qsizetype(2));
        QVERIFY(!svc->allPeersLost());

        const Json offer = lastSent("conf-offer");
        const QString answering = QString::fromStdString(offer["to"].get<std::string>());
        const QString silent = answering == "bob" ? "carol" : "bob";
        RemotePeer peer;
        QCoro::waitFor(peer.pc->setRemoteDescription(
            RTCSessionDescription::fromMap(Json::parse(offer["payload"].get<std::string>()))));
        const RTCSessionDescription answer = QCoro::waitFor(peer.pc->createAnswer());
        QCoro::waitFor(peer.pc->setLocalDescription(answer));
        feed(frame("conf-answer", answering, answer.toMap()));
        drain();
        QTRY_VERIFY(!svc->participants().contains(silent));
        QVERIFY(!svc->allPeersLost());
        QTest::qWait(700); // past the answered member's own deadline
        QVERIFY(svc->participants().contains(answering));

        // The remaining member fails too: nobody is left to offer to.
        svc->participants().value(answering)->peerConnection->onIceConnectionState(
            RTCIceConnectionState::Failed);
        QVERIFY(svc->allPeersLost());
        QCOMPARE(svc->participants().size(), qsizetype(0));
    }

    // An offer is handled to its end (answer sent) before the next frame of the queue:
    // a conf-leave right behind it finds a finished connection to drop, not one to break.
    void offerCompletesBeforeTheNextFrame()
    {
        startActive();
        RemotePeer bob;
        DiagnosticCapture diag;
        feed(frame("conf-offer", "bob", bob.offer()));
        feed(frame("conf-leave", "bob"));
        drain();
        QVERIFY2(diag.lines().filter("[Conference] Error").isEmpty(),
                 qPrintable(diag.lines().join('\n')));
        QTRY_VERIFY(!lastSent("conf-answer").is_null());
        const Json answer = lastSent("conf-answer");
        QCOMPARE(answer["to"], "bob");
        QCOMPARE(answer["group_id"], "g1");
        QCOMPARE(Json::parse(answer["payload"].get<std::string>())["type"], "answer");
        QVERIFY(svc->participants().isEmpty());
        QCOMPARE(toString(svc->state()), toString(ConferenceState::active));
    }

    // Offering side: candidates that arrive before the answer wait in the member's record
    // and go in, in order, once the answer is applied; then the connection comes up.
    // A candidate from somebody without a record is dropped.
    void earlyCandidatesWaitForTheAnswer()
    {
        startActive();
        feed(frame("conf-ice", "nobody", Json{{"candidate", "x"}, {"sdpMLineIndex", 0}}));
        feed(frame("conf-accept", "bob"));
        drain();
        QVERIFY(!svc->participants().contains("nobody"));
        QTRY_VERIFY(!lastSent("conf-offer").is_null());
        const Json offer = lastSent("conf-offer");
        QCOMPARE(offer["to"], "bob");
        QCOMPARE(offer["group_id"], "g1");

        RemotePeer bob;
        QCoro::waitFor(bob.pc->setRemoteDescription(
            RTCSessionDescription::fromMap(Json::parse(offer["payload"].get<std::string>()))));
        const RTCSessionDescription answer = QCoro::waitFor(bob.pc->createAnswer());
        QCoro::waitFor(bob.pc->setLocalDescription(answer));
        QTRY_VERIFY(!bob.candidates.isEmpty());

        for (const RTCIceCandidate& c : bob.candidates)
            feed(frame("conf-ice", "bob", c.toMap()));
        drain();
        const ConferenceParticipantPtr record = svc->participants().value("bob");
        QVERIFY(record && record->peerConnection);
        QCOMPARE(record->pendingCandidates.size(), bob.candidates.size());
        QCOMPARE(record->remoteDescriptionSet, false);
        QCOMPARE(record->displayName, "Bob");

        feed(frame("conf-answer", "bob", answer.toMap()));
        drain();
        QVERIFY(record->pendingCandidates.isEmpty());
        QVERIFY(record->remoteDescriptionSet);

        // Our candidates to bob, as the server would have relayed them.
        for (const QString& text : server.receivedOfType("conf-ice")) {
            const Json f = Json::parse(text.toStdString());
            QCOMPARE(f["to"], "bob");
            QCoro::waitFor(bob.pc->addCandidate(
                RTCIceCandidate::fromMap(Json::parse(f["payload"].get<std::string>()))));
        }
        QTRY_VERIFY_WITH_TIMEOUT(
            record->peerConnection->iceConnectionState() == RTCIceConnectionState::Connected ||
                record->peerConnection->iceConnectionState() == RTCIceConnectionState::Completed,
            15000);
        // Connected through the audio-only conference: the member's audio arrives.
        QTRY_VERIFY_WITH_TIMEOUT(record->stream && !record->stream->getAudioTracks().isEmpty() &&
                                     record->stream->getAudioTracks().first()->bufferCount() > 0,
                                 15000);
        // A second accept from a member already in the mesh does nothing.
        const int offers = server.receivedOfType("conf-offer").size();
        feed(frame("conf-accept", "bob"));
        drain();
        QTest::qWait(100);
        QCOMPARE(server.receivedOfType("conf-offer").size(), offers);
        QCOMPARE(svc->participants().value("bob"), record);
    }

    // Conference signalling from anybody but a member of the conference's group, named
    // as that group, is dropped with a diagnostic: no answer goes out, nobody is added
    // (so no track and no tile). A member's offer behind them is still answered.
    void strangersAreDropped_data()
    {
        QTest::addColumn<QString>("from");
        QTest::addColumn<QString>("groupId"); // empty: the frame names no group
        QTest::newRow("stranger naming no group") << "eve" << "";
        QTest::newRow("stranger naming the conference") << "eve" << "g1";
        QTest::newRow("stranger's own group with the user") << "eve" << "g2";
        QTest::newRow("member naming another group") << "bob" << "g2";
        QTest::newRow("member naming no group") << "bob" << "";
    }

    void strangersAreDropped()
    {
        QFETCH(QString, from);
        QFETCH(QString, groupId);
        startActive();
        const QByteArray group = groupId.toUtf8();
        const char* named = groupId.isEmpty() ? nullptr : group.constData();
        RemotePeer stranger;
        DiagnosticCapture diag;
        feed(frame("conf-offer", from, stranger.offer(), named));
        feed(frame("conf-accept", from, nullptr, named));
        feed(frame("conf-ice", from, Json{{"candidate", "x"}, {"sdpMLineIndex", 0}}, named));
        feed(frame("conf-answer", from, Json{{"type", "answer"}, {"sdp", "x"}}, named));
        feed(frame("conf-leave", from, nullptr, named));
        drain();
        for (const char* type : {"conf-offer", "conf-accept", "conf-ice", "conf-answer", "conf-leave"})
            QVERIFY2(diag.contains(QStringLiteral("[Conference] Dropped %1 from %2: not a member of "
                                                  "the conference's group")
                                       .arg(QLatin1String(type), from)),
                     qPrintable(diag.lines().join('\n')));
        QVERIFY(svc->participants().isEmpty());
        QCOMPARE(sent(), QStringList{"conf-invite>g1"}); // no answer, no offer of ours

        // A member of the group still joins.
        RemotePeer carol;
        feed(frame("conf-offer", "carol", carol.offer()));
        drain();
        QTRY_VERIFY(!lastSent("conf-answer").is_null());
        QCOMPARE(lastSent("conf-answer")["to"], "carol");
        QCOMPARE(svc->participants().size(), qsizetype(1));
        QVERIFY(svc->participants().contains("carol"));
    }

    // Crossing offers: the greater user id keeps its own offer ("me" against "alice"),
    // the smaller one yields ("me" against "zed").
    void glare_data()
    {
        QTest::addColumn<QString>("peer");
        QTest::addColumn<QString>("line");
        QTest::addColumn<bool>("answered");
        QTest::newRow("we have priority")
            << "alice"
            << "[Conference] Glare: ignoring offer from alice (we have priority)" << false;
        QTest::newRow("we yield")
            << "zed"
            << "[Conference] Glare: rolling back our offer, accepting from zed" << true;
    }

    void glare()
    {
        QFETCH(QString, peer);
        QFETCH(QString, line);
        QFETCH(bool, answered);
        startActive();
        feed(frame("conf-accept", peer));
        drain();
        QTRY_VERIFY(!lastSent("conf-offer").is_null());
        const ConferenceParticipantPtr record = svc->participants().value(peer);
        const RTCPeerConnectionPtr ours = record->peerConnection;
        QCOMPARE(toString(ours->signalingState()), toString(RTCSignalingState::HaveLocalOffer));

        RemotePeer remote;
        DiagnosticCapture diag;
        feed(frame("conf-offer", peer, remote.offer()));
        drain();
        QVERIFY2(diag.contains(line), qPrintable(diag.lines().join('\n')));
        if (answered)
            QTRY_VERIFY(!lastSent("conf-answer").is_null());
        else
            QVERIFY(lastSent("conf-answer").is_null());
        QCOMPARE(svc->participants().value(peer), record);
        if (answered) {
            QVERIFY(ours->isClosed());
            QCOMPARE(toString(record->peerConnection->signalingState()),
                     toString(RTCSignalingState::Stable));
        } else {
            QCOMPARE(record->peerConnection, ours);
            QCOMPARE(toString(ours->signalingState()), toString(RTCSignalingState::HaveLocalOffer));
        }
    }

    // Without microphone and camera a member still joins, with the camera off and
    // nothing to send: a member's offer is answered receive-only. No test tone or
    // colour bars go out in place of the devices.
    void joinWithoutDevices_data()
    {
        QTest::addColumn<bool>("video");
        QTest::newRow("voice conference") << false;
        QTest::newRow("video conference") << true;
    }

    void joinWithoutDevices()
    {
        QFETCH(bool, video);
        RemotePeer bob; // its test media are captured before the devices go
        NoCaptureDevices none;
        DiagnosticCapture diag;
        QCoro::waitFor(svc->joinConference("g1", "Team",
                                           video ? ConferenceMode::video : ConferenceMode::audio));
        QCOMPARE(toString(svc->state()), toString(ConferenceState::active));
        QVERIFY(!svc->localStream());
        QVERIFY(svc->isCameraOff());
        QVERIFY(!svc->localRenderer()->srcObject());
        QVERIFY2(diag.containsPrefix("[Conference] Failed to acquire media: "),
                 qPrintable(diag.lines().join('\n')));
        QTRY_VERIFY(sent().contains("conf-accept>g1"));

        feed(frame("conf-offer", "bob", bob.offer()));
        drain();
        QTRY_VERIFY(!lastSent("conf-answer").is_null());
        const Json answer = lastSent("conf-answer");
        const QString sdp = QString::fromStdString(
            Json::parse(answer["payload"].get<std::string>())["sdp"].get<std::string>());
        QVERIFY2(sdp.contains("a=recvonly") && !sdp.contains("a=sendrecv"), qPrintable(sdp));
    }

    // Offers and accepts are ignored unless active; leaving while idle sends nothing yet
    // passes through ended; a conference joined within the ended second is kept.
    void notActiveAndEndedPhase()
    {
        RemotePeer bob;
        feed(frame("conf-offer", "bob", bob.offer()));
        feed(frame("conf-accept", "bob"));
        drain();
        QVERIFY(svc->participants().isEmpty());

        svc->leaveConference();
        QCOMPARE(toString(svc->state()), toString(ConferenceState::ended));
        QTRY_COMPARE(toString(svc->state()), toString(ConferenceState::idle));
        QCOMPARE(sent(), QStringList());

        startActive();
        svc->leaveConference();
        QTRY_VERIFY(sent().contains("conf-leave>g1"));
        QVERIFY(!svc->localStream() && !svc->groupId());
        QCoro::waitFor(svc->joinConference("g1", "Team", ConferenceMode::video));
        QCOMPARE(toString(svc->state()), toString(ConferenceState::active));
        QTest::qWait(300);
        QCOMPARE(toString(svc->state()), toString(ConferenceState::active));
        QCOMPARE(svc->localStream()->getTracks().size(), 2);
        QCOMPARE(svc->localRenderer()->srcObject(), svc->localStream());
        QTRY_VERIFY(sent().endsWith("conf-accept>g1"));
    }
};

QTEST_MAIN(ConferenceEngineTest)
#include "tst_conference_engine.moc"
