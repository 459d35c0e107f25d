// What assistive technology sees: the main window is a frame, every control of the
// login page that takes focus has a name and the role of what it is, the tabs are
// checkable, the eye button names what it does, the failure dialog is a dialog and a
// snack bar is announced with its text.

#include "main_window.h"
#include "screen_fixture.h"
#include "screens/navigation/snack_bar.h"
#include "test_server.h"
#include "widgets/alert_dialog.h"

#include <QAccessible>
#include <QAccessibleActionInterface>
#include <QLabel>
#include <QtTest>

namespace {

struct Control {
    QString name;
    QAccessible::Role role;
    QAccessible::State state;
};

// Every visible widget below `root` that Tab reaches, as assistive technology sees it,
// found by walking the accessible tree (not the widget tree).
QList<Control> focusableControls(QWidget* root)
{
    QList<Control> found;
    std::function<void(QAccessibleInterface*)> walk = [&](QAccessibleInterface* iface) {
        auto* widget = qobject_cast<QWidget*>(iface->object());
        if (widget && widget->isVisible() && (widget->focusPolicy() & Qt::TabFocus))
            found.append({iface->text(QAccessible::Name), iface->role(), iface->state()});
        for (int i = 0; i < iface->childCount(); ++i) {
            if (QAccessibleInterface* child = iface->child(i))
                walk(child);
        }
    };
    walk(QAccessible::queryAccessibleInterface(root));
    return found;
}

Control controlNamed(QWidget* root, const QString& name)
{
    for (const Control& c : focusableControls(root)) {
        if (c.name == name)
            return c;
    }
    return {QString(), QAccessible::NoRole, {}};
}

struct Window {
    std::shared_ptr<MemoryPreferenceStore> prefs = freshPreferences();
    QuorraApp root;
    LoginParts p;
    Window()
    {
        root.resize(1280, 800);
        root.show();
        settle();
        p = loginParts(&root);
    }
};

} // namespace

class TestAccessibility : public QObject {
    Q_OBJECT

    TestServer server;

private slots:
    void initTestCase()
    {
        QVERIFY(server.start());
        Navigator::setTransitionDuration(0);
    }

    void mainWindowIsFrame()
    {
        freshPreferences();
        MainWindow window;
        QCOMPARE(QAccessible::queryAccessibleInterface(&window)->role(),
                 QAccessible::Window); // a frame to AT-SPI
    }

    void loginControlsAreNamed()
    {
        Window w;
        QVERIFY(w.p.screen);
        QMap<QString, QAccessible::Role> roles;
        for (const Control& c : focusableControls(w.p.screen)) {
            QVERIFY2(!c.name.isEmpty(), "a control without an accessible name");
            roles.insert(c.name, c.role);
        }
        const QMap<QString, QAccessible::Role> expected{
            {QStringLiteral("注册"), QAccessible::RadioButton}, // one of two, checked
            {QStringLiteral("登录"), QAccessible::RadioButton},
            {QStringLiteral("用户名"), QAccessible::EditableText},
            {QStringLiteral("密码"), QAccessible::EditableText},
            {QStringLiteral("显示密码"), QAccessible::Button},
            {QStringLiteral("记住用户名和密码"), QAccessible::CheckBox},
            {QStringLiteral("立即登录"), QAccessible::Button},
        };
        QCOMPARE(roles, expected);
        QVERIFY(controlNamed(w.p.screen, QStringLiteral("密码")).state.passwordEdit);
        QVERIFY(controlNamed(w.p.screen, QStringLiteral("记住用户名和密码")).state.checked);

        // The eye button says what pressing it does.
        QTest::mouseClick(w.p.eye, Qt::LeftButton);
        QCOMPARE(w.p.pass->echoMode(), QLineEdit::Normal);
        QCOMPARE(controlNamed(w.p.screen, QStringLiteral("隐藏密码")).role, QAccessible::Button);
        QVERIFY(!controlNamed(w.p.screen, QStringLiteral("密码")).state.passwordEdit);
        QTest::mouseClick(w.p.eye, Qt::LeftButton);
        QCOMPARE(controlNamed(w.p.screen, QStringLiteral("显示密码")).role, QAccessible::Button);
    }

    // Tab walks the login page as it reads: the fields, what acts on them, then the
    // mode switch (one stop, its two tabs a radio group), then round to the fields.
    void loginTabOrder()
    {
        Window w;
        w.p.user->setFocus();
        QStringList names;
        for (int i = 0; i < 6; ++i) {
            QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
            names << QAccessible::queryAccessibleInterface(QApplication::focusWidget())
                         ->text(QAccessible::Name);
        }
        QCOMPARE(names, (QStringList{"密码", "显示密码", "记住用户名和密码", "立即登录", "注册",
                                     "用户名"}));
    }

    // The switch reads as two checkable tabs, exactly one checked, and the first
    // action of a tab (what AT-SPI runs: toggle) switches it.
    void tabsAreCheckable()
    {
        Window w;
        auto tab = [&](const QString& name) { return controlNamed(w.p.screen, name).state; };
        QVERIFY(tab(QStringLiteral("登录")).checkable);
        QVERIFY(tab(QStringLiteral("登录")).checked);
        QVERIFY(tab(QStringLiteral("注册")).checkable);
        QVERIFY(!tab(QStringLiteral("注册")).checked);

        QAccessibleActionInterface* actions =
            QAccessible::queryAccessibleInterface(w.p.registerTab)->actionInterface();
        QVERIFY(actions);
        QVERIFY(!actions->actionNames().isEmpty());
        actions->doAction(actions->actionNames().constFirst());
        QTRY_VERIFY(!w.p.screen->isLoginMode());
        QVERIFY(tab(QStringLiteral("注册")).checked);
        QVERIFY(!tab(QStringLiteral("登录")).checked);
        QCOMPARE(w.p.button->text(), QStringLiteral("开启加密聊天"));

        // Pressing the checked tab again keeps it checked.
        QTest::mouseClick(w.p.registerTab, Qt::LeftButton);
        QVERIFY(tab(QStringLiteral("注册")).checked);
        QTest::mouseClick(w.p.loginTab, Qt::LeftButton);
        QVERIFY(w.p.screen->isLoginMode());
        QVERIFY(tab(QStringLiteral("登录")).checked);
        QVERIFY(!tab(QStringLiteral("注册")).checked);
    }

    // A failed login opens a dialog named by its title and described by the error;
    // an empty submit shows a snack bar whose text is its name. (That both are
    // announced is seen on the AT-SPI bus: tests/e2e.)
    void dialogAndSnackBarAreNamed()
    {
        Window w;
        QTest::mouseClick(w.p.button, Qt::LeftButton);
        SnackBar* bar = ScaffoldMessenger::of(w.p.screen)->current();
        QVERIFY(bar);
        QAccessibleInterface* barIface = QAccessible::queryAccessibleInterface(bar);
        QCOMPARE(barIface->role(), QAccessible::AlertMessage);
        QCOMPARE(barIface->text(QAccessible::Name), QStringLiteral("请输入用户名和密码"));

        w.p.user->setText(QStringLiteral("nobody-here"));
        w.p.pass->setText(QStringLiteral("wrong"));
        QTest::mouseClick(w.p.button, Qt::LeftButton);
        AlertDialog* dialog = nullptr;
        QTRY_VERIFY_WITH_TIMEOUT(
            (dialog = w.root.findChild<AlertDialog*>(QStringLiteral("failureDialog"))), 15000);
        QAccessibleInterface* iface = QAccessible::queryAccessibleInterface(dialog);
        QCOMPARE(iface->role(), QAccessible::Dialog);
        QCOMPARE(iface->text(QAccessible::Name), QStringLiteral("失败"));
        QVERIFY(!iface->text(QAccessible::Description).isEmpty());
        QCOMPARE(iface->text(QAccessible::Description),
                 qobject_cast<QLabel*>(dialog->content())->text());
        QCOMPARE(controlNamed(dialog, QStringLiteral("重试")).role, QAccessible::Button);
    }
};

QTEST_MAIN(TestAccessibility)
#include "tst_accessibility.moc"
