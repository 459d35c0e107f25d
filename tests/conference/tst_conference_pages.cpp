// The two conference pages on their own: the layout rules, the duration text, and a
// page over a conference with no other member yet (test camera and microphone, no
// server): the local tile, the controls, covering the page, the ended view and the
// page closing itself.

#include "conference_page_fixture.h"
#include "plugins/webrtc_gst_plugin.h"
#include "rtc/rtc_video_renderer.h"
#include "rtc/rtc_video_view.h"
#include "screens/conference/conference_parts.h"
#include "screens/conference/conference_screen.h"
#include "screens/conference/conference_tile.h"
#include "screens/conference/voice_conference_screen.h"
#include "screens/conference/voice_member_card.h"
#include "screens/navigation/snack_bar.h"

#include <QAbstractButton>
#include <QElapsedTimer>
#include <QtTest>
#include <memory>
#include <plugins/plugin_registry.h>

// Each slot gets a fresh ConferenceService from init() and loses it in cleanup(), while
// initTestCase() registers the WebRTC plugin once, before any service exists.
class ConferencePagesTest : public QObject {
    Q_OBJECT

private:
    // Rebuilt per test with the timings set in init(); every PageWindow is a slot local, so it is
    // gone before cleanup() resets this.
    std::unique_ptr<ConferenceService> svc;

    // findChild searches all descendants by object name and yields null when nothing matches, so
    // each caller relies on the page having that control.
    QAbstractButton* button(QWidget* page, const char* name)
    {
        return page->findChild<QAbstractButton*>(QLatin1String(name));
    }

private slots:
    // Zero-length transitions let the navigator's push and pop finish at once, so the depth checks
    // below see the new page count without waiting on an animation.
    void initTestCase()
    {
        Appearance::installFonts();
        Navigator::setTransitionDuration(0);
        auto webrtc = std::make_shared<GstWebRtcPlugin>();
        // An initialization failure stops the whole run, with the plugin's own error text as the
        // message.
        QVERIFY2(webrtc->initialize(), qPrintable(webrtc->lastError()));
        PluginRegistry::instance().registerPlugin<WebRtcPlugin>("WebRTC", webrtc);
    }

    void init()
    {
        svc = std::make_unique<ConferenceService>(ConferenceTimings{300, 3000});
        // Blocking on the coroutine means no test starts against a service that is still
        // initializing.
        QCoro::waitFor(svc->initialize(nullptr));
    }

    void cleanup() { svc.reset(); }

    // Each row pairs a tile count and area with every rect tileRects must return, row by row, left
    // to right; the area is split evenly, so two on a 1280x680 desk stack as two 1280x340 rows.
    void tileLayout_data()
    {
        QTest::addColumn<int>("count");
        QTest::addColumn<QSize>("area");
        QTest::addColumn<QList<QRect>>("expected");
        const QSize desk(1280, 680);
        const QSize phone(390, 700);
        QTest::newRow("alone") << 1 << desk << QList<QRect>{{0, 0, 1280, 680}};
        // On a 390-wide phone, three tiles take two columns of 195 and rows of 260, not the 350
        // that halving 700 would give.
        QTest::newRow("two stacked")
            << 2 << desk << QList<QRect>{{0, 0, 1280, 340}, {0, 340, 1280, 340}};
        // Where the rows fit, the cells keep the full column width.
        QTest::newRow("three, narrow")
            << 3 << phone << QList<QRect>{{0, 0, 195, 260}, {195, 0, 195, 260}, {0, 260, 195, 260}};
        // Five on the phone: three columns of 390 / 3 = 130, two rows of 200.
        QTest::newRow("five, narrow") << 5 << phone
                                      << QList<QRect>{{0, 0, 130, 200},
                                                      {130, 0, 130, 200},
                                                      {260, 0, 130, 200},
                                                      {0, 200, 130, 200},
                                                      {130, 200, 130, 200}};
        // Where they would not, they shrink until both rows fit, centred.
        QTest::newRow("four, wide") << 4 << desk
                                    << QList<QRect>{{385, 0, 255, 340},
                                                    {640, 0, 255, 340},
                                                    {385, 340, 255, 340},
                                                    {640, 340, 255, 340}};
        // Three 221-wide columns make 663; (1280 - 663) / 2 = 308.5 and the expected left edge is
        // 309, with two 340 rows filling the 680 height.
        QTest::newRow("six, wide")
            << 6 << desk
            << QList<QRect>{{309, 0, 221, 340},   {530, 0, 221, 340},   {751, 0, 221, 340},
                            {309, 340, 221, 340}, {530, 340, 221, 340}, {751, 340, 221, 340}};
    }

    void tileLayout()
    {
        QFETCH(int, count);
        QFETCH(QSize, area);
        QFETCH(QList<QRect>, expected);
        // The whole list is compared, so the count and order of rects matter as much as their
        // sizes.
        QCOMPARE(ConferenceScreen::tileRects(count, area), expected);
    }

    // Besides the rects, cardRects returns the content height, which the last column checks.
    void cardLayout_data()
    {
        QTest::addColumn<int>("count");
        QTest::addColumn<QSize>("viewport");
        QTest::addColumn<QList<QRect>>("expected");
        QTest::addColumn<int>("height");
        // A lone 160x200 card is centred: (1280 - 160) / 2 = 560 across and (580 - 200) / 2 = 190
        // down.
        QTest::newRow("alone") << 1 << QSize(1280, 580) << QList<QRect>{{560, 190, 160, 200}}
                               << 580;
        // Two 140-wide cards leave 1000 px, split into three gaps of about 333: the cards start at
        // 333 and 807 and take the full height.
        QTest::newRow("two, even space")
            << 2 << QSize(1280, 580) << QList<QRect>{{333, 0, 140, 580}, {807, 0, 140, 580}} << 580;
        QTest::newRow("three, narrow")
            << 3 << QSize(390, 700)
            << QList<QRect>{{24, 12, 165, 220}, {201, 12, 165, 220}, {24, 244, 165, 220}} << 700;
        // Two 204 columns with a 12 gap span 420, leaving 430 on each side; 12 + 272 + 12 + 272 +
        // 12 = 580 fills the viewport exactly.
        QTest::newRow("four, wide") << 4 << QSize(1280, 580)
                                    << QList<QRect>{{430, 12, 204, 272},
                                                    {646, 12, 204, 272},
                                                    {430, 296, 204, 272},
                                                    {646, 296, 204, 272}}
                                    << 580;
        // Too many rows to fit at a legible size: the area scrolls.
        QTest::newRow("twelve, scrolls")
            << 12 << QSize(1280, 580)
            << QList<QRect>{{433, 12, 130, 173},  {575, 12, 130, 173},  {717, 12, 130, 173},
                            {433, 197, 130, 173}, {575, 197, 130, 173}, {717, 197, 130, 173},
                            {433, 383, 130, 173}, {575, 383, 130, 173}, {717, 383, 130, 173},
                            {433, 568, 130, 173}, {575, 568, 130, 173}, {717, 568, 130, 173}}
            << 754;
    }

    void cardLayout()
    {
        QFETCH(int, count);
        QFETCH(QSize, viewport);
        QFETCH(QList<QRect>, expected);
        QFETCH(int, height);
        const auto [rects, needed] = VoiceConferenceScreen::cardRects(count, viewport);
        QCOMPARE(rects, expected);
        QCOMPARE(needed, height);
    }

    // Without hours the minutes run past 59 (7200 s is "120:00"); with hours the hour field
    // appears only from 3600 s on.
    void durations_data()
    {
        QTest::addColumn<int>("seconds");
        QTest::addColumn<bool>("hours");
        QTest::addColumn<QString>("text");
        QTest::newRow("start") << 0 << false << "00:00";
        QTest::newRow("59 s") << 59 << false << "00:59";
        QTest::newRow("61 min") << 61 * 60 << false << "61:00";
        QTest::newRow("no wrap") << 7200 << false << "120:00";
        QTest::newRow("voice below an hour") << 3599 << true << "59:59";
        QTest::newRow("voice one hour") << 3600 << true << "01:00:00";
        QTest::newRow("voice later") << 3661 << true << "01:01:01";
    }

    void durations()
    {
        QFETCH(int, seconds);
        QFETCH(bool, hours);
        QFETCH(QString, text);
        QCOMPARE(formatConferenceDuration(seconds, hours), text);
    }

    void memberColoursAndLetters()
    {
        // Hue 200 for an empty name; else the first code unit x 37.
        QCOMPARE(VoiceMemberCard::circleColor(QString()), QColor::fromRgb(36, 107, 143));
        QCOMPARE(VoiceMemberCard::accentColor(QString()), QColor::fromRgb(60, 167, 221));
        // "a" = 97: 97 x 37 mod 360 = 349.
        QCOMPARE(VoiceMemberCard::circleColor(QStringLiteral("alice")),
                 QColor::fromRgb(143, 36, 55));
        // The first character is upper-cased, an empty name gives "?", and a CJK name keeps its
        // first character.
        QCOMPARE(ConferenceParts::avatarLetter(QStringLiteral("alice")), "A");
        QCOMPARE(ConferenceParts::avatarLetter(QString()), "?");
        QCOMPARE(ConferenceParts::avatarLetter(QStringLiteral("小明")), "小");
        // The rings grow from 0.85 to 1.4 and start over.
        QCOMPARE(VoiceMemberCard::ringScale(0, 0), 0.85);
        // Just under 1400 ms in, the scale is within 0.01 of the 1.4 top.
        QVERIFY(VoiceMemberCard::ringScale(0, 1399) > 1.39);
        QCOMPARE(VoiceMemberCard::ringScale(2, 2200), 0.85);
    }

    // The page over a conference of one: the local tile fills the area with the test
    // camera's picture, mirrored; the controls switch the engine's flags and their own
    // looks; leaving shows the ended view and the page closes itself 800 ms later.
    void videoPageAlone()
    {
        PageWindow w(svc.get());
        auto* page = new ConferenceScreen;
        w.navigator->push(page, RouteSettings{QStringLiteral("/conference")});
        // At this point the service has not started a conference.
        QVERIFY(page->showsEndedView()); // idle: nothing to show yet, but no close either

        // The conference starts while the page is already on screen, so the page must react to the
        // service's change of state.
        QCoro::waitFor(svc->startConference("g1", "Team", ConferenceMode::video));
        QVERIFY(!page->showsEndedView());
        QCOMPARE(page->tiles().size(), 1);
        ConferenceTile* tile = page->tiles().first();
        // The single tile fills the 1280x680 area less 3 px on each side.
        QCOMPARE(tile->geometry(), QRect(3, 3, 1274, 674));
        QCOMPARE(tile->caption(), "我");
        // The local camera picture is shown mirrored.
        QVERIFY(tile->mirror());
        QVERIFY(tile->showsVideo());
        QCOMPARE(page->topBar()->title(), "Team");
        QCOMPARE(page->topBar()->count(), 1);
        QCOMPARE(page->topBar()->duration(), "00:00");
        // Polls for up to 10 s until at least three frames are painted, so the grab below holds
        // camera content rather than an empty tile.
        QTRY_VERIFY_WITH_TIMEOUT(tile->framesPainted() >= 3, 10000);
        QVERIFY2(litShare(tile->grab().toImage()) > 0.5, "the test camera's colour bars");
        // The clock must tick from "00:00" to "00:01" within 2.5 s.
        QTRY_COMPARE_WITH_TIMEOUT(page->topBar()->duration(), "00:01", 2500);

        for (const char* name :
             {"muteButton", "cameraButton", "hangUpButton", "switchCameraButton"})
            QVERIFY2(!button(page, name)->accessibleName().isEmpty(), name);
        QAbstractButton* mute = button(page, "muteButton");
        // Each control's accessible name flips with its state, so the name both labels the action
        // and tells the test the state.
        QCOMPARE(mute->accessibleName(), "静音");
        mute->click();
        QVERIFY(svc->isMuted());
        QCOMPARE(mute->accessibleName(), "取消静音");
        QVERIFY(tile->isMuted());

        QAbstractButton* camera = button(page, "cameraButton");
        QCOMPARE(camera->accessibleName(), "关闭摄像头");
        camera->click();
        QVERIFY(svc->isCameraOff());
        QCOMPARE(camera->accessibleName(), "开启摄像头");
        QVERIFY(!tile->showsVideo());
        // The avatar takes the video's place and frames no longer repaint the tile.
        const quint64 painted = tile->framesPainted();
        // Waiting for more than five new rendered frames shows that frames kept arriving, so the
        // unchanged paint count means the tile ignored them.
        const quint64 rendered = svc->localRenderer()->framesRendered();
        QTRY_VERIFY(svc->localRenderer()->framesRendered() > rendered + 5);
        QCOMPARE(tile->framesPainted(), painted);
        camera->click();
        QVERIFY(tile->showsVideo());

        // Timing starts before the click, so the 750 ms lower bound covers the whole delay before
        // the page closes itself.
        QElapsedTimer sinceLeave;
        sinceLeave.start();
        button(page, "hangUpButton")->click();
        QVERIFY(page->showsEndedView());
        QCOMPARE(page->endedView()->title(), "会议已结束");
        QVERIFY(page->endedView()->duration().startsWith("00:0"));
        QVERIFY(page->tiles().isEmpty());
        // The ended view stays pushed over the home page until the timed close brings depth to 1.
        QCOMPARE(w.navigator->depth(), 2);
        QTRY_COMPARE_WITH_TIMEOUT(w.navigator->depth(), 1, 3000);
        QVERIFY(sinceLeave.elapsed() >= 750);
        // The engine's later return to idle finds no page to close: the home page stays.
        QTest::qWait(800);
        QCOMPARE(w.navigator->depth(), 1);
    }

    // Under another page the tiles paint nothing, though the renderer goes on.
    void coveredPagePaintsNothing()
    {
        PageWindow w(svc.get());
        auto* page = new ConferenceScreen;
        w.navigator->push(page, RouteSettings{QStringLiteral("/conference")});
        QCoro::waitFor(svc->startConference("g1", "Team", ConferenceMode::video));
        ConferenceTile* tile = page->tiles().first();
        QTRY_VERIFY_WITH_TIMEOUT(tile->framesPainted() >= 3, 10000);

        // Covering the conference page with a plain widget hides it, which is what stops the tiles
        // painting.
        w.navigator->push(new QWidget);
        QVERIFY(!page->isVisible());
        // Lets the cover settle before the painted baseline is taken.
        QTest::qWait(100);
        const quint64 painted = tile->framesPainted();
        const quint64 rendered = svc->localRenderer()->framesRendered();
        QTRY_VERIFY(svc->localRenderer()->framesRendered() > rendered + 5);
        QCOMPARE(tile->framesPainted(), painted);

        w.navigator->pop();
        // Uncovering resumes painting without a new conference.
        QTRY_VERIFY(tile->framesPainted() > painted);
        // Ends the conference before the window and then the service are destroyed.
        svc->leaveConference();
    }

    // The voice page over a conference of one: one card, no video anywhere; muting
    // stops the rings and marks the card; the speaker only says so; leaving closes.
    void voicePageAlone()
    {
        PageWindow w(svc.get());
        // Unlike the video test, the conference is active before the page exists, so the page must
        // pick up a running conference when it is pushed.
        QCoro::waitFor(svc->startConference("g1", "Team", ConferenceMode::audio));
        auto* page = new VoiceConferenceScreen;
        w.navigator->push(page, RouteSettings{QStringLiteral("/voice-conference")});
        QCOMPARE(page->cards().size(), 1);
        VoiceMemberCard* card = page->cards().first();
        QCOMPARE(card->content().name, "我");
        QVERIFY(card->pulses());
        QVERIFY(page->isPulsing());
        // An audio conference gets no video view at all, not merely hidden ones.
        QVERIFY(page->findChildren<RTCVideoView*>().isEmpty());
        QCOMPARE(page->topBar()->title(), "Team");
        QCOMPARE(page->topBar()->duration(), "00:00");

        QAbstractButton* mute = button(page, "muteButton");
        mute->click();
        QVERIFY(svc->isMuted());
        QVERIFY(card->content().muted);
        QVERIFY(!card->pulses());
        QVERIFY(!page->isPulsing()); // nobody shown speaking: nothing ticks but the clock
        QCOMPARE(mute->accessibleName(), "取消静音");

        QSignalSpy shown(ScaffoldMessenger::of(page), &ScaffoldMessenger::snackBarShown);
        button(page, "speakerButton")->click();
        // One click shows exactly one snack bar, with the text checked next.
        QCOMPARE(shown.size(), 1);
        QCOMPARE(shown.first().first().toString(), "扬声器模式已开启");
        QCOMPARE(button(page, "speakerButton")->accessibleName(), "扬声器");

        mute->click();
        // Unmuting restarts the rings.
        QVERIFY(page->isPulsing());
        w.navigator->push(new QWidget);
        QVERIFY(!page->isPulsing()); // covered: the rings stop
        w.navigator->pop();
        QVERIFY(page->isPulsing());

        button(page, "hangUpButton")->click();
        QVERIFY(page->showsEndedView());
        // The voice page has its own ended title, distinct from the video page's.
        QCOMPARE(page->endedView()->title(), "语音会议已结束");
        QVERIFY(!page->isPulsing());
        QTRY_COMPARE_WITH_TIMEOUT(w.navigator->depth(), 1, 3000);
    }
};

// QTEST_MAIN rather than the GUI-less form, since these tests create and paint widgets.
QTEST_MAIN(ConferencePagesTest)
#include "tst_conference_pages.moc"
