// The root against quorra-server: a saved login brings up the home page on its own,
// login and logout switch pages in place around one ChatService, and the call-screen
// flag follows the page on top of the root navigator.

#include "home_fixture.h"
#include "screen_fixture.h"
#include "screens/call/call_banner.h"
#include "screens/navigation/snack_bar.h"
#include "test_server.h"
#include "widgets/value_notifier.h"

#include <QLabel>
#include <QUuid>
#include <QtTest>

using namespace hometest;

namespace {

// Counts the routes pushed on a navigator.
struct PushCounter : NavigatorObserver {
    int pushes = 0;
    void didPush(Route*, Route*) override { ++pushes; }
};

QString uniqueName()
{
    return QStringLiteral("root_") + QUuid::createUuid().toString(QUuid::Id128).left(10);
}

} // namespace

class TestRoot : public QObject {
    Q_OBJECT

    QTemporaryDir m_data;
    TestServer m_server;

private slots:
    void initTestCase() { startTestProgram(m_data, m_server); }

    void init() { useFreshDatabase(m_data); }

    // A login saved by one root is restored by the next on the same store: the login
    // page comes first, then the home page without any user action.
    void savedLoginShowsHome()
    {
        const QString name = uniqueName();
        std::shared_ptr<MemoryPreferenceStore> prefs;
        QString userId;
        {
            Window first;
            QVERIFY(first.registerUser(name));
            prefs = first.prefs;
            userId = first.userId();
        }
        QVERIFY(!userId.isEmpty());

        PluginRegistry::instance().registerPlugin<PreferenceStore>(
            QStringLiteral("SharedPreferencesPlugin"), prefs);
        QuorraApp root;
        root.resize(1280, 800);
        root.show();
        QVERIFY(root.findChild<LoginScreen*>());
        QVERIFY(!root.findChild<HomeScreen*>());

        QTRY_VERIFY_WITH_TIMEOUT(root.findChild<HomeScreen*>(), 15000);
        QTRY_VERIFY(!root.findChild<LoginScreen*>());
        auto* auth = root.services()->get<AuthService>();
        QVERIFY(auth->isLoggedIn);
        QCOMPARE(auth->userId, std::optional<QString>(userId));
        QCOMPARE(root.navigator()->depth(), 1);
        // The restored login reached the session too.
        QTRY_VERIFY_WITH_TIMEOUT(root.services()->get<ChatService>()->isConnected(), 15000);
    }

    // Logout and login change the page under the banner, never push one, and keep the
    // one ChatService, which ends and starts its session on AuthService's notifications.
    void loginAndLogoutSwitchInPlace()
    {
        const QString name = uniqueName();
        const QString password = QStringLiteral("pw-5678");
        Window w;
        QVERIFY(!w.root->services()->has<ChatService>()); // the home page asks for it
        PushCounter pushes;
        w.nav()->addObserver(&pushes);
        auto cleanup = qScopeGuard([&] { w.nav()->removeObserver(&pushes); });

        QVERIFY(w.registerUser(name, password));
        ChatService* chat = w.root->services()->get<ChatService>();
        QCOMPARE(chat->auth(), w.auth());

        QCoro::waitFor(w.auth()->logout());
        QTRY_VERIFY(!w.home());
        LoginParts p = loginParts(w.root.get());
        QVERIFY(p.screen && p.screen->isVisible());
        QVERIFY(!chat->isConnected());
        QCOMPARE(w.root->services()->get<ChatService>(), chat);
        QCOMPARE(chat->auth(), w.auth());

        if (p.loginTab)
            QTest::mouseClick(p.loginTab, Qt::LeftButton);
        p.user->setText(name);
        p.pass->setText(password);
        QTest::mouseClick(p.button, Qt::LeftButton);
        QTRY_VERIFY_WITH_TIMEOUT(w.home() && chat->isConnected(), 15000);
        QTRY_VERIFY(!w.root->findChild<LoginScreen*>());
        QCOMPARE(w.root->services()->get<ChatService>(), chat);
        QCOMPARE(chat->auth()->userId, w.auth()->userId);

        QCOMPARE(pushes.pushes, 0);
        QCOMPARE(w.nav()->depth(), 1);
    }

    // Messages that cannot be stored are told with a snack bar over whatever page is up.
    void storageFailureIsTold()
    {
        QuorraApp root;
        root.resize(1280, 800);
        root.show();
        ChatService* chat = root.services()->get<ChatService>();
        emit chat->storageFailed();
        SnackBar* bar = ScaffoldMessenger::of(root.navigator())->current();
        QVERIFY(bar);
        QCOMPARE(bar->text(), QStringLiteral("消息暂时无法保存到本地，稍后将自动重试"));
    }

    // Steps: "page <name>" pushes a page ("page" alone: no name), "dialog" opens a
    // dialog, "sheet" a bottom sheet, "pop" closes the top. `flags` is the value after
    // each step.
    void callScreenFlag_data()
    {
        QTest::addColumn<QStringList>("steps");
        QTest::addColumn<QList<bool>>("flags");
        QTest::newRow("call page") << QStringList{"page /call"} << QList<bool>{true};
        QTest::newRow("dialog over the call page, closed")
            << QStringList{"page /call", "dialog", "pop"} << QList<bool>{true, false, true};
        QTest::newRow("sheet over the call page, closed")
            << QStringList{"page /call", "sheet", "pop"} << QList<bool>{true, false, true};
        QTest::newRow("page over the call page, popped")
            << QStringList{"page /call", "page", "pop"} << QList<bool>{true, false, true};
        QTest::newRow("call page popped to home")
            << QStringList{"page /call", "pop"} << QList<bool>{true, false};
        QTest::newRow("call page popped to a chat page")
            << QStringList{"page", "page /call", "pop"} << QList<bool>{false, true, false};
        QTest::newRow("page without the name") << QStringList{"page"} << QList<bool>{false};
        QTest::newRow("another named page")
            << QStringList{"page /conference"} << QList<bool>{false};
        QTest::newRow("no change, no notice")
            << QStringList{"page", "dialog", "pop", "page /voice-conference", "pop", "pop"}
            << QList<bool>{false, false, false, false, false, false};
    }

    void callScreenFlag()
    {
        QFETCH(QStringList, steps);
        QFETCH(QList<bool>, flags);
        QuorraApp root;
        root.resize(800, 600);
        root.show();
        Navigator* nav = root.navigator();
        BoolNotifier* flag = root.callScreenVisible;
        auto* banner = root.findChild<CallBanner*>();
        QVERIFY(banner);
        QSignalSpy changes(flag, &BoolNotifier::changed);
        QVERIFY(!flag->value());

        int expectedChanges = 0;
        bool previous = false;
        for (int i = 0; i < steps.size(); ++i) {
            const QStringList step = steps[i].split(' ');
            if (step[0] == "page")
                nav->push(new QLabel("page"), {step.value(1)});
            else if (step[0] == "dialog")
                nav->showDialog(new QLabel("dialog"));
            else if (step[0] == "sheet")
                nav->showBottomSheet(new QLabel("sheet"));
            else
                QVERIFY(nav->pop());
            QVERIFY2(flag->value() == flags[i], qPrintable(steps[i]));
            QCOMPARE(banner->callScreenVisible(), flags[i]);
            expectedChanges += flags[i] != previous;
            previous = flags[i];
        }
        QCOMPARE(changes.count(), expectedChanges);
    }
};

QTEST_MAIN(TestRoot)
#include "tst_root.moc"
