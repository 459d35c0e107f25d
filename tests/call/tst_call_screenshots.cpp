// Writes the call page's faces and the call banner over the home page, in light and
// dark appearance at 1280x800, to <build>/test/screenshots for people to look at. The
// calls are real: the other party is a quorra-test-client process with test media.

#include "call_page_fixture.h"
#include "screenshots.h"

#include <QDir>

class TestCallScreenshots : public QObject {
    Q_OBJECT

    CallPageFixture fx;

    void save(const QString& state, bool dark)
    {
        QTest::qWait(50); // let pending repaints land
        const QImage image = fx.root->grab().toImage();
        QCOMPARE(image.size(), QSize(1280, 800));
        const QString path = QStringLiteral("%1/%2_%3.png")
                                 .arg(screenshotDir(), state,
                                      dark ? QStringLiteral("dark") : QStringLiteral("light"));
        QVERIFY2(image.save(path), qPrintable(path));
        qInfo().noquote() << "wrote" << path;
    }

    // The avatar on the current face has its picture.
    bool avatarLoaded()
    {
        return QTest::qWaitFor(
            [this] {
                CallScreen* page = fx.page();
                if (!page)
                    return false;
                for (QWidget* a : page->findChildren<QWidget*>(QStringLiteral("avatar")))
                    if (a->isVisible() &&
                        a->grab().toImage().pixelColor(50, 12).name() == QStringLiteral("#7c3aed"))
                        return true;
                return false;
            },
            5000);
    }

private slots:
    void initTestCase() { QVERIFY(fx.start()); }
    void cleanupTestCase()
    {
        fx.stop();
        Appearance::instance()->setForced(std::nullopt);
    }

    void faces_data()
    {
        QTest::addColumn<bool>("dark");
        QTest::newRow("light") << false;
        QTest::newRow("dark") << true;
    }

    void faces()
    {
        QFETCH(bool, dark);
        Appearance::instance()->setForced(dark ? Brightness::dark : Brightness::light);

        // Calling the peer, then the peer declines: the ended face.
        CallScreen::open(fx.navigator(), fx.engine);
        QCoro::waitFor(
            fx.engine->startCall(QString::fromStdString(fx.peerId), QStringLiteral("peer"), false));
        QVERIFY(fx.peer->waitUntil("call-state", {}, inCallState("ringing")));
        // The caller knows no avatar address (startCall clears it): the letter tile.
        save(QStringLiteral("call_outgoing"), dark);
        fx.peer->value("call-reject");
        QTRY_VERIFY_WITH_TIMEOUT(fx.page() && fx.page()->face() == CallScreen::Face::ended, 5000);
        save(QStringLiteral("call_ended"), dark);
        QVERIFY(fx.settled());

        // The peer's video call: ringing here, then answered, with the peer's pictures.
        QVERIFY(fx.peerCalls(true));
        QVERIFY(avatarLoaded());
        save(QStringLiteral("call_incoming"), dark);
        QTest::mouseClick(fx.button("acceptButton"), Qt::LeftButton);
        QVERIFY(fx.connected(true));
        QTRY_VERIFY_WITH_TIMEOUT(fx.page()->seconds() >= 2, 4000);
        save(QStringLiteral("call_connected_video"), dark);
        fx.engine->endCall();
        QVERIFY(fx.settled());

        // An audio call, then back to the home page with the banner over it.
        QVERIFY(fx.peerCalls(false));
        QTest::mouseClick(fx.button("acceptButton"), Qt::LeftButton);
        QVERIFY(fx.connected(false));
        QVERIFY(avatarLoaded());
        QTRY_VERIFY_WITH_TIMEOUT(fx.page()->seconds() >= 3, 5000);
        save(QStringLiteral("call_connected_audio"), dark);
        QTest::keyClick(fx.page(), Qt::Key_Escape);
        QTRY_VERIFY(fx.banner()->isShown() && !fx.banner()->isSliding());
        QTRY_VERIFY_WITH_TIMEOUT(fx.banner()->seconds() >= 2, 3000);
        save(QStringLiteral("banner_over_home"), dark);
        fx.engine->endCall();
        QVERIFY(fx.settled());
    }
};

QTEST_MAIN(TestCallScreenshots)
#include "tst_call_screenshots.moc"
