// The login page against a real quorra-server: remembered credentials, trimming, the
// empty-field snack bar, the failure dialog, the busy button and registration.

#include "fake_http_server.h"
#include "screen_fixture.h"
#include "screens/navigation/snack_bar.h"
#include "screens/service_scope.h"
#include "services/auth_service.h"
#include "test_server.h"
#include "widgets/alert_dialog.h"

#include <QCoro/QCoroTask>
#include <QLabel>
#include <QPushButton>
#include <QScopeGuard>
#include <QtTest>

namespace {

// Preference keys under which the login page keeps the remembered user name and password; tests
// seed the store with them through Window and read the result back from prefs->values() after a
// login attempt.
const QString kUser = QStringLiteral("remembered_user");
const QString kPass = QStringLiteral("remembered_pass");

// Searches all of root's descendants by object name and returns null when there is no such dialog,
// so QTRY_VERIFY can poll on it both for the dialog appearing and for it going away.
AlertDialog* failureDialog(QWidget* root)
{
    return root->findChild<AlertDialog*>(QStringLiteral("failureDialog"));
}

// Non-null once the app has moved from the login page to the home screen; the tests poll on it
// with long timeouts because reaching it needs a round trip to the server.
QWidget* homeScreen(QWidget* root)
{
    return root->findChild<QWidget*>(QStringLiteral("homeScreen"));
}

// A root window on its own preference store, with the login page up and filled in from
// the store.
struct Window {
    // The store comes from freshPreferences(); tests inspect its values() to see what the page
    // remembered or forgot.
    std::shared_ptr<MemoryPreferenceStore> prefs;
    // Owned here, so the whole app is torn down when the Window goes out of scope at the end of
    // each test.
    std::unique_ptr<QuorraApp> root;
    // Handles to the page's widgets, taken once in the constructor; after the page is replaced, as
    // by a logout, they must be fetched again with loginParts.
    LoginParts p;

    // With the default empty hash, the page starts with nothing remembered.
    explicit Window(const QHash<QString, QString>& stored = {})
    {
        prefs = freshPreferences();
        for (auto it = stored.begin(); it != stored.end(); ++it)
            QCoro::waitFor(prefs->setString(it.key(), it.value()));
        root = std::make_unique<QuorraApp>();
        root->resize(1280, 800);
        root->show();
        // settle() runs before the parts are looked up, so the page brought up by show() is in
        // place.
        settle();
        p = loginParts(root.get());
    }
};

} // namespace

// One TestServer serves every slot; an account registered in one window stays usable from later
// windows, which untickedForgetsOnlyOnSuccess relies on.
class TestLoginScreen : public QObject {
    Q_OBJECT

    TestServer server;

    // Registers `user` through the page in a window of its own.
    void registerThroughPage(const QString& user, const QString& pass)
    {
        // A throwaway window: it and its preference store are gone on return, and only the account
        // on the server remains.
        Window w;
        // The tab is chosen before typing so the press submits a registration, not a login.
        QTest::mouseClick(w.p.registerTab, Qt::LeftButton);
        w.p.user->setText(user);
        w.p.pass->setText(pass);
        QTest::mouseClick(w.p.button, Qt::LeftButton);
        QTRY_VERIFY_WITH_TIMEOUT(homeScreen(w.root.get()), 15000);
    }

private slots:
    void initTestCase()
    {
        // Started once for the whole run; the per-test windows all reach this server unless a test
        // points the clients elsewhere.
        QVERIFY(server.start());
        // With no transition time, pushes and pops finish at once, so depth checks need no waiting
        // for animations.
        Navigator::setTransitionDuration(0);
    }

    void firstStart()
    {
        Window w;
        QVERIFY(w.p.screen);
        QVERIFY(w.p.user->text().isEmpty());
        QVERIFY(w.p.pass->text().isEmpty());
        QVERIFY(w.p.screen->remembers());
        QVERIFY(w.p.remember->isChecked());
        QVERIFY(w.p.screen->isLoginMode());
        QCOMPARE(w.p.button->text(), QStringLiteral("立即登录"));
        QVERIFY(w.p.button->isEnabled());
        // With the default asset path the real logo loads; missingLogoFallsBack covers the other
        // case.
        QVERIFY(!w.p.screen->logoIsFallback());

        // The eye button shows and hides the password.
        QCOMPARE(w.p.pass->echoMode(), QLineEdit::Password);
        QTest::mouseClick(w.p.eye, Qt::LeftButton);
        QCOMPARE(w.p.pass->echoMode(), QLineEdit::Normal);
        QTest::mouseClick(w.p.eye, Qt::LeftButton);
        QCOMPARE(w.p.pass->echoMode(), QLineEdit::Password);
    }

    // A saved login shows the login page until AuthService has restored it, then the
    // home screen without any user action.
    void savedLoginSwitchesToHome()
    {
        // user_id and token are a different pair of keys from kUser and kPass; with them present
        // the app leaves the login page without a click.
        auto prefs = freshPreferences();
        QCoro::waitFor(prefs->setString(QStringLiteral("user_id"), QStringLiteral("u-saved")));
        QCoro::waitFor(prefs->setString(QStringLiteral("token"), QStringLiteral("t-saved")));
        QuorraApp root;
        QVERIFY(loginParts(&root).screen);
        QVERIFY(!homeScreen(&root));
        QTRY_VERIFY_WITH_TIMEOUT(homeScreen(&root), 10000);
        QCOMPARE(root.navigator()->depth(), 1); // switched in place, nothing pushed
    }

    void missingLogoFallsBack()
    {
        // The path is static and shared by every LoginScreen, so it is saved and put back for the
        // tests that follow.
        const QString saved = LoginScreen::logoAssetPath();
        LoginScreen::setLogoAssetPath(QStringLiteral(":/no/such/logo.png"));
        Window w;
        // Restored right after construction: the page has already read the path while being built,
        // so the check below still sees the fallback.
        LoginScreen::setLogoAssetPath(saved);
        QVERIFY(w.p.screen->logoIsFallback());
    }

    void rememberedValues_data()
    {
        QTest::addColumn<bool>("hasUser");
        QTest::addColumn<bool>("hasPass");
        QTest::newRow("both") << true << true;
        QTest::newRow("user only") << true << false;
        QTest::newRow("password only") << false << true;
    }

    void rememberedValues()
    {
        QFETCH(bool, hasUser);
        QFETCH(bool, hasPass);
        QHash<QString, QString> stored;
        if (hasUser)
            stored.insert(kUser, QStringLiteral("carol"));
        if (hasPass)
            stored.insert(kPass, QStringLiteral("s3cret"));
        Window w(stored);
        // Both values are needed for either field to be filled; for the "user only" row filled is
        // false and both fields are expected empty.
        const bool filled = hasUser && hasPass;
        QCOMPARE(w.p.user->text(), filled ? QStringLiteral("carol") : QString());
        QCOMPARE(w.p.pass->text(), filled ? QStringLiteral("s3cret") : QString());
        // The remember box stays ticked whichever values were stored.
        QVERIFY(w.p.remember->isChecked());
    }

    // Blank values made of spaces or tabs count as empty, just like truly empty ones.
    void emptyFieldsShowSnackBar_data()
    {
        QTest::addColumn<QString>("user");
        QTest::addColumn<QString>("pass");
        QTest::newRow("both empty") << ""
                                    << "";
        QTest::newRow("blank user") << "   "
                                    << "pw";
        QTest::newRow("blank password") << "dave"
                                        << " \t ";
    }

    void emptyFieldsShowSnackBar()
    {
        QFETCH(QString, user);
        QFETCH(QString, pass);
        Window w;
        w.p.user->setText(user);
        w.p.pass->setText(pass);
        QTest::mouseClick(w.p.button, Qt::LeftButton);
        SnackBar* bar = ScaffoldMessenger::of(w.p.screen)->current();
        QVERIFY(bar);
        QCOMPARE(bar->text(), QStringLiteral("请输入用户名和密码"));
        // 4000 ms is the snack bar's standard duration, the one used when no duration is given.
        QCOMPARE(bar->data().durationMs, 4000);
        QVERIFY(!w.p.screen->isLoading());
        QVERIFY(w.p.button->isEnabled());
        // Time for a request, had one been sent, to come back as a failure dialog.
        settle(300);
        QVERIFY(!failureDialog(w.root.get())); // no request went out
        // The check does not trim the field in place; the user's text stays as typed.
        QCOMPARE(w.p.user->text(), user);
    }

    // Registration with spaces around both values: the busy button, then the home
    // screen, the trimmed values remembered and, after logout, filled in again.
    void registerTrimsAndRemembers()
    {
        Window w;
        w.p.user->setText(QStringLiteral("  erin  "));
        w.p.pass->setText(QStringLiteral("  pass word  "));
        // Switching tabs after typing keeps the entered text, checked just below.
        QTest::mouseClick(w.p.registerTab, Qt::LeftButton);
        QVERIFY(!w.p.screen->isLoginMode());
        QCOMPARE(w.p.button->text(), QStringLiteral("开启加密聊天"));
        QCOMPARE(w.p.user->text(), QStringLiteral("  erin  ")); // typing kept

        QTest::mouseClick(w.p.button, Qt::LeftButton);
        // The busy state is set at the moment of the click, before any reply arrives.
        QVERIFY(w.p.screen->isLoading());
        QVERIFY(!w.p.button->isEnabled());
        QVERIFY(w.p.screen->findChild<QWidget*>(QStringLiteral("progress"))->isVisible());
        QTest::mouseClick(w.p.button, Qt::LeftButton); // ignored while busy

        QTRY_VERIFY_WITH_TIMEOUT(homeScreen(w.root.get()), 15000);
        // Polled because the remembered values may be written after the home screen shows; both
        // values are stored trimmed.
        QTRY_COMPARE(w.prefs->values().value(kUser), QStringLiteral("erin"));
        QCOMPARE(w.prefs->values().value(kPass), QStringLiteral("pass word"));
        QVERIFY(!failureDialog(w.root.get()));

        auto* auth = w.root->services()->get<AuthService>();
        QCOMPARE(auth->username, std::optional<QString>(QStringLiteral("erin")));
        // Logging out brings back a new login page, so the old handles in w.p are stale and the
        // parts are looked up again.
        QCoro::waitFor(auth->logout());
        QTRY_VERIFY(loginParts(w.root.get()).screen);
        settle();
        LoginParts again = loginParts(w.root.get());
        QCOMPARE(again.user->text(), QStringLiteral("erin"));
        QCOMPARE(again.pass->text(), QStringLiteral("pass word"));

        // The trimmed password is the account's password.
        QTest::mouseClick(again.button, Qt::LeftButton);
        // Succeeds only if the server stored the trimmed password at registration.
        QTRY_VERIFY_WITH_TIMEOUT(homeScreen(w.root.get()), 15000);
    }

    void failureDialogAndRetry()
    {
        // Earlier remembered values are seeded to show that a failed login leaves them in place.
        Window w({{kUser, QStringLiteral("earlier")}, {kPass, QStringLiteral("earlier-pw")}});
        w.p.user->setText(QStringLiteral("nobody"));
        w.p.pass->setText(QStringLiteral("wrong"));
        QTest::mouseClick(w.p.button, Qt::LeftButton);
        QTRY_VERIFY_WITH_TIMEOUT(failureDialog(w.root.get()), 15000);

        AlertDialog* dialog = failureDialog(w.root.get());
        QCOMPARE(dialog->cornerRadius(), 20.0);
        const auto titleLabels = dialog->title()->findChildren<QLabel*>();
        QCOMPARE(titleLabels.size(), 1);
        QCOMPARE(titleLabels.first()->text(), QStringLiteral("失败"));
        // Kept so the retry's message can be compared with the first one.
        const QString shown = qobject_cast<QLabel*>(dialog->content())->text();
        QVERIFY(!shown.isEmpty());
        QCOMPARE(dialog->actions().size(), 1);
        QCOMPARE(dialog->actions().first()->text(), QStringLiteral("重试"));

        // Back to idle, fields kept, remembered values untouched.
        QVERIFY(!w.p.screen->isLoading());
        QVERIFY(w.p.button->isEnabled());
        QCOMPARE(w.p.user->text(), QStringLiteral("nobody"));
        QCOMPARE(w.p.pass->text(), QStringLiteral("wrong"));
        QCOMPARE(w.prefs->values().value(kUser), QStringLiteral("earlier"));
        QCOMPARE(w.prefs->values().value(kPass), QStringLiteral("earlier-pw"));

        // "重试" only closes the dialog; the next press submits again.
        QTest::mouseClick(dialog->actions().first(), Qt::LeftButton);
        // The dialog's route is already off the stack right after the click, while the widget
        // itself is polled for below.
        QCOMPARE(w.root->navigator()->depth(), 1);
        QTRY_VERIFY(!failureDialog(w.root.get()));
        QTest::mouseClick(w.p.button, Qt::LeftButton);
        QVERIFY(w.p.screen->isLoading());
        QTRY_VERIFY_WITH_TIMEOUT(failureDialog(w.root.get()), 15000);
        // A second failure shows the same message as the first.
        QCOMPARE(qobject_cast<QLabel*>(failureDialog(w.root.get())->content())->text(), shown);
    }

    // The server's error text is shown as it is: markup in it is not rendered.
    void serverErrorIsPlainText()
    {
        FakeHttpServer fake;
        // The fake answers the login path with a 401 whose error text contains markup.
        fake.reply(QStringLiteral("/api/login"),
                   {401, "application/json", R"({"error":"<b>x</b>"})"});
        fake.pointClientsHere();
        // At scope exit the port variable is set back to the real server's, so windows created by
        // later tests talk to TestServer again.
        const auto back = qScopeGuard(
            [this] { qputenv("QUORRA_SERVER_PORT", QByteArray::number(server.port())); });
        Window w;
        w.p.user->setText(QStringLiteral("nobody"));
        w.p.pass->setText(QStringLiteral("wrong"));
        QTest::mouseClick(w.p.button, Qt::LeftButton);
        QTRY_VERIFY_WITH_TIMEOUT(failureDialog(w.root.get()), 15000);

        const auto* label = qobject_cast<QLabel*>(failureDialog(w.root.get())->content());
        QCOMPARE(label->text(), QStringLiteral("<b>x</b>"));
        // Plain text format is why the markup appears literally rather than as bold text.
        QCOMPARE(label->textFormat(), Qt::PlainText);
    }

    // With the box unticked, earlier remembered values go, but only on success.
    void untickedForgetsOnlyOnSuccess()
    {
        // Registered first so the correct password further down leads to a successful login.
        registerThroughPage(QStringLiteral("frank"), QStringLiteral("frank-pw"));

        Window w({{kUser, QStringLiteral("old")}, {kPass, QStringLiteral("old-pw")}});
        // Unticking the box before any attempt; the remembered values are still in the store at
        // this point.
        QTest::mouseClick(w.p.remember, Qt::LeftButton);
        QVERIFY(!w.p.screen->remembers());
        w.p.user->setText(QStringLiteral("frank"));
        w.p.pass->setText(QStringLiteral("not-franks"));
        QTest::mouseClick(w.p.button, Qt::LeftButton);
        QTRY_VERIFY_WITH_TIMEOUT(failureDialog(w.root.get()), 15000);
        QCOMPARE(w.prefs->values().value(kUser), QStringLiteral("old"));
        // A failed attempt with the box unticked removes nothing.
        QVERIFY(w.prefs->values().contains(kPass));

        // Closes the failure dialog so the page's button can be pressed again.
        w.root->navigator()->pop();
        w.p.pass->setText(QStringLiteral("frank-pw"));
        QTest::mouseClick(w.p.button, Qt::LeftButton);
        QTRY_VERIFY_WITH_TIMEOUT(homeScreen(w.root.get()), 15000);
        // Polled because the keys may be removed after the home screen shows; on success both are
        // gone.
        QTRY_VERIFY(!w.prefs->values().contains(kUser));
        QVERIFY(!w.prefs->values().contains(kPass));
    }
};

QTEST_MAIN(TestLoginScreen)
#include "tst_login_screen.moc"
