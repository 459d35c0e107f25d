// The conference pages end to end: this process is one member (its own session,
// engine and page, as the home screen pushes it), the others are quorra-test-client
// processes, all through quorra-server on loopback with test media and loopback ICE.
// Also writes the pages' screenshots to <build>/test/screenshots.

#include "conference_page_fixture.h"
#include "plugins/webrtc_gst_plugin.h"
#include "rtc/rtc_video_renderer.h"
#include "rtc/rtc_video_view.h"
#include "screens/conference/conference_parts.h"
#include "screens/conference/conference_screen.h"
#include "screens/conference/conference_tile.h"
#include "screens/conference/voice_conference_screen.h"
#include "screens/conference/voice_member_card.h"
#include "screenshots.h"
#include "services/auth_service.h"
#include "services/chat_service.h"
#include "services/database_service.h"
#include "test_client.h"
#include "test_server.h"

#include <QDir>
#include <QTemporaryDir>
#include <QtTest>
#include <map>
#include <memory>
#include <plugins/memory_preference_store.h>
#include <plugins/plugin_registry.h>
#include <plugins/sqlite_database.h>

using Json = nlohmann::ordered_json;

namespace {

// A JSON value that is not a string, such as a missing user_id, becomes an empty QString rather
// than throwing.
QString text(const Json& v)
{
    return v.is_string() ? QString::fromStdString(v.get<std::string>()) : QString();
}

// Captions come back in tile order, so a comparison also checks the layout order, which puts the
// local member first.
QStringList captions(const ConferenceScreen* page)
{
    QStringList out;
    for (const ConferenceTile* tile : page->tiles())
        out << tile->caption();
    return out;
}

QStringList cardNames(const VoiceConferenceScreen* page)
{
    QStringList out;
    for (const VoiceMemberCard* card : page->cards())
        out << card->content().name;
    return out;
}

// Every tile shows video and has painted a few frames of it.
bool allTilesLive(const ConferenceScreen* page, int count)
{
    // A wrong tile count fails straight away, so a page still adding or removing tiles never
    // counts as live.
    if (page->tiles().size() != count)
        return false;
    for (const ConferenceTile* tile : page->tiles()) {
        // One painted frame could be a placeholder; three mean frames keep arriving.
        if (!tile->showsVideo() || tile->framesPainted() < 3)
            return false;
    }
    return true;
}

} // namespace

// One ConferenceService, with its chat and auth sessions, serves every test function. Peer
// processes are started only when a test needs them and are dropped after each one.
class ConferenceScreensTest : public QObject {
    Q_OBJECT

private:
    TestServer server;
    QTemporaryDir dataDir;
    // These are created in this order in initTestCase and torn down in reverse in cleanupTestCase,
    // because chat is given auth and svc is initialised with chat.
    std::unique_ptr<AuthService> auth;
    std::unique_ptr<ChatService> chat;
    std::unique_ptr<ConferenceService> svc;
    // This map outlives dropPeers, so a peer started again logs in under the account it registered
    // before.
    std::map<QString, QString> ids; // peer name -> user id
    std::map<QString, std::unique_ptr<TestClient>> peers;
    QString team;  // this user with 李华 and 王芳
    QString whole; // and 张伟

    // A peer's process, logged in and with its conference engine ready.
    TestClient& peer(const QString& name)
    {
        // operator[] puts an empty pointer in place for a new name, which the check below treats
        // as not yet started.
        auto& slot = peers[name];
        if (slot)
            return *slot;
        slot = std::make_unique<TestClient>(name);
        if (!slot->start(1.0, {QStringLiteral("--gui")}))
            qFatal("peer did not start");
        // The first start of a name registers the account and later starts log in; both use the
        // same password, and either way the returned user id is recorded.
        const bool known = ids.count(name) > 0;
        const Json r =
            slot->value(known ? "login" : "register",
                        Json{{"username", name.toStdString()}, {"password", "secret123"}});
        ids[name] = text(r["user_id"]);
        // The conference engine is set up only once the peer reports a live connection.
        slot->waitUntil("state", {}, [](const Json& s) { return s["connected"] == true; });
        slot->value("conf-init");
        return *slot;
    }

    // Started before an invitation goes out, so that it reaches them.
    void online(const QStringList& names)
    {
        for (const QString& name : names)
            peer(name);
    }

    // Each client is destroyed before the map is cleared, which ends the peer processes, while ids
    // stays for later logins.
    void dropPeers()
    {
        for (auto& [name, client] : peers)
            client.reset();
        peers.clear();
    }

    // Waits until the peer holds a pending invite for this exact group, then accepts it. It
    // returns true only when the reply reports the active state, and it logs the peer's state on
    // either failure.
    bool accept(const QString& name, const QString& groupId)
    {
        TestClient& p = peer(name);
        if (!p.waitUntil("conf-state", {}, [&](const Json& s) {
                return s["pending_invite"].is_object() &&
                       s["pending_invite"]["group_id"] == groupId.toStdString();
            })) {
            qWarning().noquote() << name << "was not invited:"
                                 << QString::fromStdString(p.value("conf-state").dump());
            return false;
        }
        const Json joined = p.value("conf-accept-invite");
        if (joined["state"] != "ConferenceState.active")
            qWarning().noquote() << name
                                 << "did not join:" << QString::fromStdString(joined.dump());
        return joined["state"] == "ConferenceState.active";
    }

    // The page in both appearances; the conference pages keep their own dark colours.
    void shoot(PageWindow& w, const QString& name)
    {
        // The light image is taken first and then the dark one; each waits 100 ms so the page
        // repaints before it is grabbed. For conference_2 this writes conference_2_light.png and
        // conference_2_dark.png.
        for (const bool dark : {false, true}) {
            Appearance::instance()->setForced(dark ? Brightness::dark : Brightness::light);
            QTest::qWait(100);
            const QImage image = w.window.grab().toImage();
            // PageWindow's window must give the fixed screenshot size.
            QCOMPARE(image.size(), QSize(1280, 800));
            const QString path = screenshotDir() + QStringLiteral("/%1_%2.png")
                                                       .arg(name, dark ? QStringLiteral("dark")
                                                                       : QStringLiteral("light"));
            QVERIFY2(image.save(path), qPrintable(path));
        }
        // Forcing is turned off at the end, so later pages follow the normal appearance again.
        Appearance::instance()->setForced(std::nullopt);
    }

private slots:
    // The order matters: the data directory and plugins must be in place before any service
    // exists, and this user must be connected before the conference service is initialised.
    void initTestCase()
    {
        QVERIFY(server.start());
        qputenv("QUORRA_DATA_DIR", dataDir.path().toUtf8());
        Appearance::installFonts();
        // With no transition, a push or pop finishes without waiting for an animation.
        Navigator::setTransitionDuration(0);
        PluginRegistry::instance().registerPlugin<PreferenceStore>(
            "SharedPreferencesPlugin", std::make_shared<MemoryPreferenceStore>());
        PluginRegistry::instance().registerPlugin<SqlitePlugin>(
            "SqflitePlugin", std::make_shared<NativeSqlitePlugin>());
        auto webrtc = std::make_shared<GstWebRtcPlugin>();
        // If the WebRTC plugin fails to initialise, the whole case stops here with the plugin's
        // error text.
        QVERIFY2(webrtc->initialize(), qPrintable(webrtc->lastError()));
        PluginRegistry::instance().registerPlugin<WebRtcPlugin>("WebRTC", webrtc);

        DatabaseService::resetSharedHandleForTests();
        auth = std::make_unique<AuthService>();
        chat = std::make_unique<ChatService>();
        // The check passes only when registerUser gives a falsy result.
        QVERIFY(!QCoro::waitFor(auth->registerUser("陈晨", "secret123")));
        chat->updateAuth(auth.get());
        QTRY_VERIFY_WITH_TIMEOUT(chat->isConnected(), 10000);
        svc = std::make_unique<ConferenceService>();
        QCoro::waitFor(svc->initialize(chat.get()));

        // Starting each peer registers its account, so findUser can see it and ids holds the user
        // ids the groups need.
        for (const QString name : {"李华", "王芳", "张伟"}) {
            peer(name);
            const auto user = QCoro::waitFor(auth->findUser(std::nullopt, name));
            QVERIFY(user);
            chat->addContact(*user);
        }
        // The team group has two peers and the whole group has all three.
        const auto a = QCoro::waitFor(chat->createGroup("产品讨论", {ids["李华"], ids["王芳"]}));
        const auto b =
            QCoro::waitFor(chat->createGroup("项目组", {ids["李华"], ids["王芳"], ids["张伟"]}));
        QVERIFY(a && b);
        team = a->id;
        whole = b->id;
        // Each test function starts the peers it needs from scratch; from now on they log in
        // instead of registering.
        dropPeers();
    }

    // This runs after every test function. The 1200 ms wait gives the service time to return to
    // idle before the next startConference.
    void cleanup()
    {
        svc->leaveConference();
        dropPeers();
        QTest::qWait(1200); // back to idle
    }

    void cleanupTestCase()
    {
        svc.reset();
        chat->dispose();
        chat.reset();
        auth.reset();
    }

    // Three members: a tile with real frames for each, on this page and on a peer's;
    // one leaves and goes from both; the last one's process dies, and with nobody left
    // the overlay covers the page; leaving from it closes the page.
    void videoTilesLeaveAndLoss()
    {
        online({"李华", "王芳"});
        // The first peer gets this user and the second peer as contacts before its own page opens.
        for (const char* name : {"陈晨", "王芳"})
            peer("李华").value("add-contact", Json{{"username", name}});
        PageWindow w(svc.get());
        QCoro::waitFor(svc->startConference(team, "产品讨论", ConferenceMode::video));
        auto* page = new ConferenceScreen;
        // The conference is started before the page is pushed, so the page opens on a running
        // conference.
        w.navigator->push(page, RouteSettings{QStringLiteral("/conference")});
        QVERIFY(accept("李华", team));
        // The first peer opens its own video page between the two acceptances, so the page is
        // already showing when the third member joins.
        peer("李华").value("conf-page", Json{{"kind", "video"}});
        QVERIFY(accept("王芳", team));

        QTRY_VERIFY_WITH_TIMEOUT(allTilesLive(page, 3), 40000);
        QCOMPARE(captions(page), QStringList({"我", "李华", "王芳"}));
        // Only the local tile, which comes first, is drawn mirrored.
        QVERIFY(page->tiles().first()->mirror());
        QVERIFY(!page->tiles().last()->mirror());
        // Each tile's image must be more than 30 percent lit, which rules out black frames; the
        // caption names the tile that fails.
        for (ConferenceTile* tile : page->tiles())
            QVERIFY2(litShare(tile->grab().toImage()) > 0.3, qPrintable(tile->caption()));
        QCOMPARE(page->topBar()->count(), 3);
        QCOMPARE(page->topBar()->title(), "产品讨论");
        // On the peer's page, its own tile must come first, and all three tiles must have painted
        // at least three frames within 30 s.
        const bool peerPageLive = peer("李华").waitUntil(
            "conf-page-state", {},
            [](const Json& s) {
                if (s["page"] != "video" || s["tiles"].size() != 3 ||
                    s["tiles"][0]["caption"] != "我")
                    return false;
                for (const Json& t : s["tiles"])
                    if (t["frames_painted"].get<int>() < 3)
                        return false;
                return true;
            },
            30000);
        QVERIFY2(peerPageLive, peer("李华").value("conf-page-state").dump().c_str());

        // 王芳 leaves: her tile goes from every page.
        peer("王芳").value("conf-leave");
        QTRY_COMPARE_WITH_TIMEOUT(captions(page), QStringList({"我", "李华"}), 10000);
        QCOMPARE(page->topBar()->count(), 2);
        QVERIFY(peer("李华").waitUntil("conf-page-state", {}, [](const Json& s) {
            // The order of the others follows whose connection came first.
            return s["tiles"].size() == 2 && s["tiles"][1]["caption"] == "陈晨";
        }));

        // 李华's process dies: nobody is left, the overlay shows over the local tile.
        peer("李华").call("conf-crash", {}, 2000);
        // A crashed process takes much longer to notice than a clean leave, which is why this
        // waits up to 60 s while the leave above waits 10.
        QTRY_VERIFY_WITH_TIMEOUT(page->overlay()->isVisible(), 60000);
        QCOMPARE(captions(page), QStringList({"我"}));
        QVERIFY(page->findChild<QWidget*>("controlBar")->isVisible());
        QCOMPARE(page->overlay()->leaveButton()->accessibleName(), "离开会议");
        QCOMPARE(page->overlay()->rejoinButton()->accessibleName(), "重新加入");
        page->overlay()->leaveButton()->click();
        // Leaving switches to the ended view at once, and the page is popped soon after, which
        // brings the navigator back to depth 1.
        QVERIFY(page->showsEndedView());
        QTRY_COMPARE_WITH_TIMEOUT(w.navigator->depth(), 1, 3000);
    }

    // A voice conference: a card per member and no video anywhere; a member who leaves
    // loses the card; hanging up closes the page.
    void voiceCards()
    {
        online({"李华", "王芳"});
        PageWindow w(svc.get());
        QCoro::waitFor(svc->startConference(team, "产品讨论", ConferenceMode::audio));
        auto* page = new VoiceConferenceScreen;
        w.navigator->push(page, RouteSettings{QStringLiteral("/voice-conference")});
        QVERIFY(accept("李华", team));
        QVERIFY(accept("王芳", team));
        QTRY_COMPARE_WITH_TIMEOUT(cardNames(page), QStringList({"我", "李华", "王芳"}), 40000);
        QCOMPARE(page->topBar()->count(), 3);
        // The voice page never creates a video view, not even for the local member.
        QVERIFY(page->findChildren<RTCVideoView*>().isEmpty());
        // Sound arrives from both, and nothing else.
        QTRY_VERIFY_WITH_TIMEOUT(std::all_of(svc->participants().begin(), svc->participants().end(),
                                             [](const auto& entry) {
                                                 const auto& p = entry.second;
                                                 return p->stream &&
                                                        !p->stream->getAudioTracks().isEmpty();
                                             }),
                                 30000);
        for (const auto& [id, p] : svc->participants())
            QVERIFY(p->stream->getVideoTracks().isEmpty());
        // The local renderer has no source, so there is no local camera preview either.
        QVERIFY(!svc->localRenderer()->srcObject());

        peer("王芳").value("conf-leave");
        QTRY_COMPARE_WITH_TIMEOUT(cardNames(page), QStringList({"我", "李华"}), 10000);

        // 李华's process dies: the overlay's buttons take a mouse click, through the
        // window as a user's click comes, though the cards lie over the overlay.
        peer("李华").call("conf-crash", {}, 2000);
        QTRY_VERIFY_WITH_TIMEOUT(page->overlay()->isVisible(), 60000);
        QAbstractButton* rejoin = page->overlay()->rejoinButton();
        // The button's centre is mapped into window coordinates, and childAt must return the
        // button itself, which proves that no card covers that point.
        const QPoint centre = rejoin->mapTo(&w.window, rejoin->rect().center());
        QCOMPARE(w.window.childAt(centre), rejoin);
        QTest::mouseClick(w.window.windowHandle(), Qt::LeftButton, {}, centre);
        // Rejoining hides the overlay, clears the lost state and keeps the conference active.
        QTRY_VERIFY(!page->overlay()->isVisible());
        QVERIFY(!svc->allPeersLost());
        QVERIFY(svc->state() == ConferenceState::active);
        page->findChild<QAbstractButton*>("hangUpButton")->click();
        QVERIFY(page->showsEndedView());
        QTRY_COMPARE_WITH_TIMEOUT(w.navigator->depth(), 1, 3000);
    }

    // Three scenes, each in its own block, so its PageWindow is destroyed before the next one
    // starts. cleanup does not run between blocks, so the first two leave, drop their peers and
    // wait themselves.
    void screenshots()
    {
        {
            online({"李华"});
            PageWindow w(svc.get());
            QCoro::waitFor(svc->startConference(team, "产品讨论", ConferenceMode::video));
            auto* page = new ConferenceScreen;
            w.navigator->push(page, RouteSettings{QStringLiteral("/conference")});
            QVERIFY(accept("李华", team));
            QTRY_VERIFY_WITH_TIMEOUT(allTilesLive(page, 2), 40000);
            shoot(w, "conference_2");
            svc->leaveConference();
            dropPeers();
            QTest::qWait(1500);
        }
        {
            online({"李华", "王芳", "张伟"});
            PageWindow w(svc.get());
            QCoro::waitFor(svc->startConference(whole, "项目组", ConferenceMode::video));
            auto* page = new ConferenceScreen;
            w.navigator->push(page, RouteSettings{QStringLiteral("/conference")});
            for (const QString name : {"李华", "王芳", "张伟"})
                QVERIFY(accept(name, whole));
            QTRY_VERIFY_WITH_TIMEOUT(allTilesLive(page, 4), 40000);
            QTest::qWait(1200); // a second on the clock
            shoot(w, "conference_4");

            // Two leave, the last one's process dies.
            peer("王芳").value("conf-leave");
            peer("张伟").value("conf-leave");
            // Two tiles must remain, the local one and the crashing peer's, so the overlay
            // screenshot shows the state after the last loss.
            QTRY_COMPARE_WITH_TIMEOUT(page->tiles().size(), 2, 10000);
            peer("李华").call("conf-crash", {}, 2000);
            QTRY_VERIFY_WITH_TIMEOUT(page->overlay()->isVisible(), 60000);
            shoot(w, "conference_lost_overlay");
            svc->leaveConference();
            dropPeers();
            QTest::qWait(1500);
        }
        {
            online({"李华", "王芳"});
            PageWindow w(svc.get());
            QCoro::waitFor(svc->startConference(team, "产品讨论", ConferenceMode::audio));
            auto* page = new VoiceConferenceScreen;
            w.navigator->push(page, RouteSettings{QStringLiteral("/voice-conference")});
            QVERIFY(accept("李华", team));
            QVERIFY(accept("王芳", team));
            QTRY_COMPARE_WITH_TIMEOUT(page->cards().size(), 3, 40000);
            // The mute button is clicked and given 400 ms so the voice screenshot shows the muted
            // control; cleanup ends this last conference.
            page->findChild<QAbstractButton*>("muteButton")->click();
            QTest::qWait(400);
            shoot(w, "voice_conference_3");
        }
    }
};

QTEST_MAIN(ConferenceScreensTest)
#include "tst_conference_screens.moc"
