// The call page and the call banner in a root window against quorra-server, with the
// other party in a quorra-test-client process: the incoming face and its ring tone,
// answering, the peer's pictures, the toggles reaching the peer, hanging up, rejecting,
// an outgoing audio call, the banner leading back to the page, and a call without
// camera or microphone.

#include "call_page_fixture.h"
#include "no_capture_devices.h"
#include "services/chat_service.h"
#include "widgets/duration_text.h"

#include <QAbstractAnimation>
#include <QElapsedTimer>
#include <QScopeGuard>

class TestCallScreen : public QObject {
    Q_OBJECT

    CallPageFixture fx;
    QElapsedTimer sinceEnded; // since the engine last left a call (ended or idle)

    void click(QAbstractButton* button)
    {
        QVERIFY(button && button->isVisible());
        QTest::mouseClick(button, Qt::LeftButton, {}, button->rect().center());
    }

    // The page's face becomes ended, and the page leaves 800 ms after that, not before;
    // the peer's page shows its ended face and closes too.
    void closesAfterDelay()
    {
        QTRY_VERIFY_WITH_TIMEOUT(fx.page() && fx.page()->face() == CallScreen::Face::ended, 10000);
        QVERIFY(sinceEnded.isValid());
        QCOMPARE(fx.text("peerName"), QStringLiteral("peer"));
        QCOMPARE(fx.text("endedText"), QStringLiteral("通话已结束"));
        QVERIFY(fx.peerFace("ended"));
        QTRY_VERIFY_WITH_TIMEOUT(!fx.page(), 5000);
        QVERIFY2(sinceEnded.elapsed() >= 780, qPrintable(QString::number(sinceEnded.elapsed())));
        QVERIFY(fx.settled());
    }

private slots:
    void initTestCase()
    {
        QVERIFY(fx.start());
        connect(fx.engine, &WebRTCService::changed, this, [this] {
            const CallState state = fx.engine->callState();
            if (state == CallState::ended || state == CallState::idle) {
                if (!sinceEnded.isValid())
                    sinceEnded.start();
            } else {
                sinceEnded.invalidate();
            }
        });
    }
    void cleanupTestCase() { fx.stop(); }

    void cleanup()
    {
        if (fx.engine->callState() != CallState::idle && fx.engine->callState() != CallState::ended)
            fx.engine->endCall();
        QVERIFY(fx.settled());
        fx.players->log->calls.clear();
        // With no call, nothing in the window ticks but the chat session's heartbeat.
        const auto inSession = [](const QObject* o) {
            for (; o; o = o->parent())
                if (qobject_cast<const ChatService*>(o))
                    return true;
            return false;
        };
        for (const QTimer* t : fx.root->findChildren<QTimer*>()) {
            if (inSession(t))
                continue;
            QVERIFY2(!t->isActive(), t->parent()->metaObject()->className());
        }
        for (const QAbstractAnimation* a : fx.root->findChildren<QAbstractAnimation*>())
            QVERIFY2(a->state() != QAbstractAnimation::Running,
                     a->parent()->metaObject()->className());
    }

    void durations_data()
    {
        QTest::addColumn<int>("seconds");
        QTest::addColumn<QString>("text");
        QTest::newRow("start") << 0 << "00:00";
        QTest::newRow("under a minute") << 59 << "00:59";
        QTest::newRow("one hour does not wrap") << 3605 << "60:05";
        QTest::newRow("75 minutes") << 4503 << "75:03";
        QTest::newRow("three digits") << 6000 << "100:00";
    }

    void durations()
    {
        QFETCH(int, seconds);
        QFETCH(QString, text);
        QCOMPARE(durationText(seconds), text);
        QCOMPARE(CallBanner::stateLabel(CallState::connected, seconds), "通话中 · " + text);
    }

    void incomingVideoCall()
    {
        QVERIFY(fx.peerCalls(true));
        QCOMPARE(fx.topRouteName(), QStringLiteral("/call"));
        QCOMPARE(fx.text("peerName"), QStringLiteral("peer"));
        QCOMPARE(fx.text("incomingCaption"), QStringLiteral("来电"));
        QCOMPARE(fx.players->log->calls,
                 (QStringList{"stop", "loop", "source:sounds/ringing.mp3", "play"}));
        QVERIFY(!fx.banner()->isShown()); // the call page is on top
        CallControlButton* accept = fx.button("acceptButton");
        QCOMPARE(accept->accessibleName(), QStringLiteral("接听"));
        QCOMPARE(fx.button("rejectButton")->accessibleName(), QStringLiteral("拒绝"));
        // The peer's avatar is loaded from the file server.
        QWidget* avatar = fx.part<QWidget>("incomingFace")->findChild<QWidget*>("avatar");
        QTRY_COMPARE_WITH_TIMEOUT(avatar->grab().toImage().pixelColor(50, 12).name(),
                                  QStringLiteral("#7c3aed"), 5000);

        QString atConnection; // the duration shown when the call connects
        connect(fx.engine, &WebRTCService::changed, fx.page(), [&] {
            if (fx.engine->callState() == CallState::connected && atConnection.isEmpty())
                atConnection = fx.text("videoDurationText");
        });
        click(accept);
        QCOMPARE(fx.page()->face(), CallScreen::Face::call);
        QCOMPARE(toString(fx.engine->callState()), toString(CallState::connecting));
        QVERIFY(fx.players->log->calls.endsWith("stop"));
        QVERIFY(fx.connected(true));
        QVERIFY(fx.peerFace("call"));

        // The peer's test picture fills the page; the local preview is mirrored.
        QTRY_VERIFY_WITH_TIMEOUT(litShare(fx.remoteView()->grab().toImage()) > 0.5, 10000);
        QTRY_VERIFY_WITH_TIMEOUT(litShare(fx.localView()->grab().toImage()) > 0.3, 10000);
        QVERIFY(fx.localView()->mirror());
        QCOMPARE(atConnection, QStringLiteral("00:00"));
        const int counted = fx.page()->seconds();
        QCOMPARE(fx.text("videoDurationText"), durationText(counted));
        QTRY_COMPARE_WITH_TIMEOUT(fx.text("videoDurationText"), durationText(counted + 2), 4000);
        QVERIFY(!fx.button("speakerButton")->isVisible());

        // Mute: the peer hears silence; camera off: the peer sees black.
        QVERIFY(fx.peer->waitUntil("call-state", {},
                                   [](const Json& v) { return v["remote_audio_level"] > 0.02; }));
        click(fx.button("muteButton"));
        QVERIFY(fx.engine->isMuted());
        QCOMPARE(fx.button("muteButton")->label(), QStringLiteral("取消静音"));
        QCOMPARE(fx.button("muteButton")->accessibleName(), QStringLiteral("取消静音"));
        QVERIFY(fx.button("muteButton")->isActive());
        QVERIFY(fx.peer->waitUntil("call-state", {},
                                   [](const Json& v) { return v["remote_audio_level"] == 0; }));
        QVERIFY(fx.peer->waitUntil("call-state", {},
                                   [](const Json& v) { return v["remote_luma"] > 40; }));
        click(fx.button("cameraButton"));
        QCOMPARE(fx.button("cameraButton")->label(), QStringLiteral("开启摄像头"));
        QVERIFY(fx.peer->waitUntil("call-state", {}, [](const Json& v) {
            return v["remote_luma"].get<int>() >= 0 && v["remote_luma"] < 10;
        }));
        click(fx.button("cameraButton"));
        click(fx.button("muteButton"));
        QVERIFY(fx.peer->waitUntil("call-state", {}, [](const Json& v) {
            return v["remote_luma"] > 40 && v["remote_audio_level"] > 0.02;
        }));

        // Switching the camera ends the mirroring of the preview.
        click(fx.part<QAbstractButton>("switchCameraButton"));
        QTRY_VERIFY(!fx.engine->isFrontCamera());
        QVERIFY(!fx.localView()->mirror());

        // Escape does not end the call.
        QTest::keyClick(fx.page(), Qt::Key_Escape);
        QCOMPARE(toString(fx.engine->callState()), toString(CallState::connected));

        QTRY_VERIFY(fx.topRouteName() != QStringLiteral("/call"));
        CallScreen::open(fx.navigator(), fx.engine);
        QCOMPARE(fx.page()->seconds(), 0); // a new page counts from 00:00
        QVERIFY(fx.page()->isCounting());

        click(fx.button("hangUpButton"));
        QVERIFY(fx.peer->waitUntil("call-state", {}, inCallState("ended")));
        closesAfterDelay();
    }

    void rejectIncomingCall()
    {
        QVERIFY(fx.peerCalls(false));
        click(fx.button("rejectButton"));
        QCOMPARE(toString(fx.engine->callState()), toString(CallState::idle)); // no ended phase
        QVERIFY(fx.peer->waitUntil("call-state", {}, inCallState("ended")));
        closesAfterDelay();
    }

    void outgoingAudioCall()
    {
        // As the chat page does it: the call page first, then the call.
        CallScreen::open(fx.navigator(), fx.engine);
        QCoro::waitFor(
            fx.engine->startCall(QString::fromStdString(fx.peerId), QStringLiteral("peer"), false));
        QCOMPARE(fx.page()->face(), CallScreen::Face::call);
        QCOMPARE(fx.text("statusText"), QStringLiteral("呼叫中..."));
        QVERIFY(fx.players->log->calls.contains("source:sounds/calling.mp3"));
        QVERIFY(!fx.button("cameraButton")->isVisible());
        QVERIFY(!fx.part<QWidget>("switchCameraButton")->isVisible());
        QVERIFY(!fx.remoteView()->isVisible());
        QVERIFY(fx.text("durationText").isEmpty());

        QVERIFY(fx.peer->waitUntil("call-state", {}, inCallState("ringing")));
        fx.peer->value("call-page"); // as its home page does on a ringing call
        QVERIFY(fx.peerFace("incoming"));
        fx.peer->value("call-answer", {}, 30000);
        QVERIFY(fx.connected(false));
        QCOMPARE(fx.text("statusText"), QStringLiteral("通话中"));
        const int counted = fx.page()->seconds();
        QTRY_COMPARE_WITH_TIMEOUT(fx.text("durationText"), durationText(counted + 1), 3000);

        // The speaker button only switches its highlight.
        CallControlButton* speaker = fx.button("speakerButton");
        QCOMPARE(speaker->icon(), char32_t(0xF0297));
        click(speaker);
        QVERIFY(fx.engine->isSpeakerOn());
        QVERIFY(speaker->isActive());
        QVERIFY(speaker->isChecked());
        QCOMPARE(speaker->icon(), char32_t(0xF029A));
        click(speaker);

        // The peer hangs up.
        fx.peer->value("call-end");
        closesAfterDelay();
    }

    // Leaving the call page while the call goes on brings the banner in; a tap on it
    // opens the page again.
    void bannerLeadsBack()
    {
        QVERIFY(fx.peerCalls(false));
        click(fx.button("acceptButton"));
        QVERIFY(fx.connected(false));
        CallBanner* banner = fx.banner();
        QVERIFY(!banner->isShown());
        QVERIFY(!banner->tile()->isVisible());

        // A page over the call page: the banner comes in on the home page beneath.
        auto* cover = new QWidget;
        Route* coverRoute = fx.navigator()->push(cover);
        QVERIFY(banner->isShown());
        fx.navigator()->removeRoute(coverRoute);
        QVERIFY(!banner->isShown());

        // Back to the home page: the banner slides in and counts from 00:00.
        QTest::keyClick(fx.page(), Qt::Key_Escape);
        QVERIFY(!fx.page());
        QVERIFY(banner->isShown());
        QVERIFY(banner->isSliding());
        QVERIFY(banner->tile()->isVisible());
        QVERIFY(banner->tile()->geometry().bottom() < 10); // still above its place
        QTRY_VERIFY(!banner->isSliding());
        QCOMPARE(banner->tile()->geometry().top(), 10);
        // The home page moves down below the banner: none of its header is covered.
        QCOMPARE(banner->child()->geometry(),
                 QRect(0, banner->tile()->geometry().bottom() + 1 + 10, banner->width(),
                       banner->height() - (banner->tile()->geometry().bottom() + 1 + 10)));
        QCOMPARE(banner->tile()->accessibleName(), QStringLiteral("返回通话"));
        QCOMPARE(banner->tile()->accessibleDescription(), QStringLiteral("peer 通话中 · 00:00"));
        QTRY_COMPARE_WITH_TIMEOUT(banner->seconds(), 1, 2500);
        QCOMPARE(toString(fx.engine->callState()), toString(CallState::connected));

        // A tap opens the page named "/call"; the banner slides out and stops counting.
        click(banner->tile());
        QCOMPARE(fx.topRouteName(), QStringLiteral("/call"));
        QCOMPARE(fx.page()->face(), CallScreen::Face::call);
        QVERIFY(!banner->isShown());
        QCOMPARE(banner->seconds(), 0);
        QTRY_VERIFY(!banner->tile()->isVisible());

        // The call ends while the banner shows: it slides out with an empty second line.
        QTest::keyClick(fx.page(), Qt::Key_Escape);
        QTRY_VERIFY(!banner->isSliding());
        QStringList atEnd; // what the banner showed when the call ended
        // The watcher reads this function's locals: it goes when the function returns,
        // also on a failed check, since the engine and the banner outlive this test.
        const QMetaObject::Connection watch = connect(fx.engine, &WebRTCService::changed, banner, [&] {
            if (fx.engine->callState() == CallState::ended && atEnd.isEmpty())
                atEnd << QString::number(banner->isShown()) << QString::number(banner->isSliding())
                      << banner->tile()->accessibleDescription();
        });
        const auto unwatch = qScopeGuard([&] { disconnect(watch); });
        fx.peer->value("call-end");
        QTRY_VERIFY(!atEnd.isEmpty());
        QCOMPARE(atEnd, (QStringList{"0", "1", "peer"}));
        QTRY_VERIFY(!banner->tile()->isVisible());
        QCOMPARE(banner->child()->geometry(), banner->rect()); // the page has it all again
        QVERIFY(fx.settled());
    }

    // A call answered while another page covers the home page and ended while it still
    // does: the banner shows in its place while the call runs and is gone afterwards,
    // hidden to the mouse and the keyboard too.
    void bannerUnderAnotherPage()
    {
        auto* cover = new QWidget;
        Route* coverRoute = fx.navigator()->push(cover);
        QVERIFY(fx.peerCalls(false));
        click(fx.button("acceptButton"));
        QVERIFY(fx.connected(false));
        CallBanner* banner = fx.banner();
        QTest::keyClick(fx.page(), Qt::Key_Escape); // back to the covering page
        QVERIFY(!fx.page());
        QVERIFY(banner->isShown());
        QVERIFY(!banner->tile()->isVisible());

        // The covering page goes while the call runs: the banner is in its place.
        fx.navigator()->removeRoute(coverRoute);
        QVERIFY(banner->tile()->isVisible());
        QTRY_VERIFY(!banner->isSliding());
        QCOMPARE(banner->tile()->geometry(),
                 QRect(16, 10, banner->width() - 32, banner->tile()->height()));

        // Covered again, the call ends: nothing of the banner is left on the home page.
        coverRoute = fx.navigator()->push(new QWidget);
        fx.peer->value("call-end");
        QTRY_VERIFY(!banner->isShown() && !banner->isSliding());
        QVERIFY(fx.settled());
        fx.navigator()->removeRoute(coverRoute);
        QVERIFY(!banner->tile()->isVisible());
        QVERIFY(!banner->tile()->isVisibleTo(banner));
        QCOMPARE(banner->child()->geometry(), banner->rect());
    }

    // The keyboard reaches every control in reading order, each with a name.
    void keyboardOrder()
    {
        QVERIFY(fx.peerCalls(true));
        CallScreen* page = fx.page();
        page->setFocus();
        QTest::keyClick(page, Qt::Key_Tab);
        QCOMPARE(QApplication::focusWidget(), fx.button("rejectButton"));
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
        QCOMPARE(QApplication::focusWidget(), fx.button("acceptButton"));
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Return);
        QTRY_COMPARE(toString(fx.engine->callState()), toString(CallState::connecting));
        QVERIFY(fx.connected(true));

        const QStringList expected{"静音", "挂断", "关闭摄像头", "切换摄像头"};
        QStringList names;
        page->setFocus();
        for (int i = 0; i < expected.size(); ++i) {
            QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
            names << QApplication::focusWidget()->accessibleName();
        }
        QCOMPARE(names, expected);
        fx.engine->endCall();
        QVERIFY(fx.settled());
    }

    // Without camera and microphone the answer goes out without media; the page stays
    // on the call face and nothing is sent in place of the devices.
    void noCameraOrMicrophone()
    {
        auto noDevices = std::make_unique<NoCaptureDevices>();
        DiagnosticCapture log;
        QVERIFY(fx.peerCalls(true));
        click(fx.button("acceptButton"));
        QTRY_VERIFY_WITH_TIMEOUT(
            log.containsPrefix(QStringLiteral("Unhandled asynchronous error:")), 10000);
        noDevices.reset();
        QCOMPARE(fx.page()->face(), CallScreen::Face::call);
        QVERIFY(!fx.engine->localStream());
        QVERIFY(fx.connected(true)); // the peer's pictures still arrive
        QTest::qWait(1500);
        const Json atPeer = fx.peer->value("call-state");
        QCOMPARE(atPeer["remote_video_tracks"], 0);
        QCOMPARE(atPeer["remote_audio_tracks"], 0);
        QCOMPARE(atPeer["remote_luma"], -1); // no picture at all
        click(fx.button("hangUpButton"));
        closesAfterDelay();
    }
};

QTEST_MAIN(TestCallScreen)
#include "tst_call_screen.moc"
