// Writes the home page's states and dialogs, light and dark, at 1280x800 as PNG files
// under <build>/test/screenshots, for people to look at.

#include "core/app_constants.h"
#include "home_fixture.h"
#include "screenshots.h"
#include "test_client.h"
#include "test_server.h"
#include "widgets/appearance.h"
#include "widgets/popup_menu.h"

#include <QDir>
#include <QFontDatabase>
#include <QLinearGradient>
#include <QPainter>
#include <QtTest>

using namespace hometest;

// The fixture registers two peer accounts through one test client, then builds an empty user's
// window and a main user's window with contacts, groups and an unread group message; shots runs
// once per brightness row and takes every picture in a fixed sequence, popping each sheet or
// dialog before opening the next.
class HomeScreenshotsTest : public QObject {
    Q_OBJECT

    QTemporaryDir m_data;
    TestServer m_server;
    // One test client plays both group members; it registers them in turn and later starts and
    // leaves conferences from the second account.
    TestClient m_peer{"peer"};
    // Server user ids returned by registration; m_peer2 is the account left logged in and online.
    std::string m_peer1, m_peer2;
    std::unique_ptr<Window> m_empty;
    std::unique_ptr<Window> m_main;
    // Id of the second group created in initTestCase, used by shots for the conference invitation.
    std::string m_projectGroup;

    void save(Window& w, const QString& state, bool dark)
    {
        // No control under the pointer or in focus; transitions and repaints done.
        QTest::mouseMove(w.root.get(), QPoint(1270, 300));
        // Focus is cleared only when it sits on a button and the top route is not a popup;
        // otherwise it is left as it is.
        if (QWidget* f = QApplication::focusWidget();
            f && qobject_cast<QAbstractButton*>(f) && !w.nav()->topRoute()->isPopup())
            f->clearFocus();
        QTest::qWait(300);
        const QImage image = w.root->grab().toImage();
        // Any other grab size fails the test before a file is written, so every picture has the
        // same dimensions.
        QCOMPARE(image.size(), QSize(1280, 800));
        // With state "home_contacts" and dark true, the file is
        // screenshotDir()/home_contacts_dark.png.
        const QString path = screenshotDir() + QStringLiteral("/%1_%2.png")
                                                   .arg(state, dark ? QStringLiteral("dark")
                                                                    : QStringLiteral("light"));
        QVERIFY2(image.save(path), qPrintable(path));
        qInfo().noquote() << "wrote" << path;
    }

    // A picture to use as an avatar, uploaded by the main user.
    QString uploadPicture(const QColor& from, const QColor& to)
    {
        // A 256x256 diagonal gradient between the two colours, with two translucent white ellipses
        // drawn over it.
        QImage image(256, 256, QImage::Format_RGB32);
        QPainter p(&image);
        QLinearGradient g(0, 0, 256, 256);
        g.setColorAt(0, from);
        g.setColorAt(1, to);
        p.fillRect(image.rect(), g);
        p.setBrush(QColor(255, 255, 255, 200));
        p.setPen(Qt::NoPen);
        p.drawEllipse(QRect(88, 48, 80, 80));
        p.drawEllipse(QRect(48, 150, 160, 140));
        p.end();
        // QColor(0xFF7A59).name() is "#ff7a59", so mid(1) gives pic-ff7a59.png; each pair of start
        // colours gets its own file in the temporary folder.
        const QString path = m_data.filePath(QStringLiteral("pic-%1.png").arg(from.name().mid(1)));
        image.save(path);
        // Blocks until the upload coroutine finishes, so the URL is available to the caller
        // immediately.
        const auto reply =
            QCoro::waitFor(m_main->chat()->uploadFile(path, QStringLiteral("avatar.png")));
        // An empty reply or one without "url" yields an empty string rather than failing here.
        return reply && reply->contains("url") ? QString::fromStdString((*reply)["url"])
                                               : QString();
    }

private slots:
    void initTestCase()
    {
        QVERIFY(m_data.isValid());
        QVERIFY(setUpProcess(m_data));
        // The names and messages below are Chinese, so the test requires this CJK family to be
        // installed and fails at once without it.
        QVERIFY(QFontDatabase::families().contains(QStringLiteral("Noto Sans CJK SC")));
        QVERIFY(m_server.start());
        Appearance::installFonts();

        // Two real peers for the groups; the second stays online.
        QVERIFY(m_peer.start(0.2));
        // The first account is registered and then logged out so the same client can register the
        // second, which stays logged in.
        m_peer1 =
            m_peer.value("register", {{"username", "周婷"}, {"password", "pw-1234"}})["user_id"];
        m_peer.value("logout");
        m_peer2 =
            m_peer.value("register", {{"username", "赵磊"}, {"password", "pw-1234"}})["user_id"];

        // Waits until the second peer reports a connection, so it counts as online when the groups
        // and messages are created.
        QVERIFY(
            m_peer.waitUntil("state", {}, [](const Json& v) { return v["connected"] == true; }));

        // A user with nothing yet.
        m_empty = std::make_unique<Window>();
        QVERIFY(m_empty->registerUser(QStringLiteral("新用户")));

        m_main = std::make_unique<Window>();
        QVERIFY(m_main->registerUser(QStringLiteral("陈思远")));
        ChatService* chat = m_main->chat();
        // The first picture becomes contact c1's avatar URL; the second is set as the main user's
        // own avatar.
        const QString avatar = uploadPicture(QColor(0xFF7A59), QColor(0xC2185B));
        QVERIFY(
            QCoro::waitFor(chat->updateAvatar(uploadPicture(QColor(0x4F46E5), QColor(0x06B6D4)))));
        // Contacts as the session would hold them: presence, previews and counts.
        const auto contact = [&](const QString& id, const QString& name, bool online,
                                 std::optional<QString> preview, int unread,
                                 std::optional<QString> avatarUrl = std::nullopt) {
            ChatUser u;
            u.id = id;
            u.username = name;
            u.isOnline = online;
            u.lastMessage = std::move(preview);
            u.unreadCount = unread;
            u.avatarUrl = std::move(avatarUrl);
            chat->addContact(u);
        };
        contact("c1", QStringLiteral("林晓"), true,
                QStringLiteral("明天的评审改到下午三点了，记得带上原型"), 2, avatar);
        contact("c2", QStringLiteral("alice"), true, QStringLiteral("Sounds good 👍"), 0);
        contact("c3", QStringLiteral("王建国"), false, QStringLiteral("[图片]"), 150);
        contact("c4", QStringLiteral("Bob Miller"), false, std::nullopt, 0);
        contact("c5", QStringLiteral("张伟"), true, std::nullopt, 0);
        contact(
            "c6", QStringLiteral("产品设计部-李想（负责新版本交互与视觉规范的整体推进）"), false,
            QStringLiteral("好的，我把最新的设计稿和说明文档都放在共享文件夹里了，有问题随时找我"),
            1);
        // This contact uses the online peer's real server id, unlike the made-up ids c1 to c6.
        contact(QString::fromStdString(m_peer2), QStringLiteral("赵磊"), true, std::nullopt, 0);

        // Groups made on the server; one gets a message from an online member.
        const auto g1 = QCoro::waitFor(
            chat->createGroup(QStringLiteral("周末爬山"),
                              {QString::fromStdString(m_peer1), QString::fromStdString(m_peer2)}));
        const auto g2 = QCoro::waitFor(
            chat->createGroup(QStringLiteral("项目组"), {QString::fromStdString(m_peer2)}));
        const auto g3 = QCoro::waitFor(
            chat->createGroup(QStringLiteral("家人"),
                              {QString::fromStdString(m_peer1), QString::fromStdString(m_peer2)}));
        QVERIFY(g1 && g2 && g3);
        m_projectGroup = g2->id.toStdString();
        // Waits until the peer sees all three groups, so the message below goes to a group it
        // already knows.
        QVERIFY(m_peer.waitUntil("groups", {}, [](const Json& g) { return g.size() == 3; }));
        m_peer.value("send", {{"to", g1->id.toStdString()},
                              {"group_id", g1->id.toStdString()},
                              {"content", "周六早上八点地铁站集合，别迟到"}});
        // Waits up to 10 s for the peer's message to reach the main user as one unread message in
        // the first group.
        QTRY_VERIFY_WITH_TIMEOUT(chat->groups().find(g1->id)->unreadCount == 1, 10000);
        m_peer.value("conf-init");
    }

    // Two rows, so shots runs once in light and once in dark, reusing the same windows and data.
    void shots_data()
    {
        QTest::addColumn<bool>("dark");
        QTest::newRow("light") << false;
        QTest::newRow("dark") << true;
    }

    void shots()
    {
        QFETCH(bool, dark);
        // Forcing the brightness repaints both windows, including m_empty, which is captured in
        // the same pass.
        Appearance::instance()->setForced(dark ? Brightness::dark : Brightness::light);
        Window& w = *m_main;
        HomeScreen* home = w.home();
        QTest::qWait(300); // avatars decoded

        // Lists.
        QTest::mouseClick(w.button("contactsTab"), Qt::LeftButton);
        // Seven rows, one for each contact added in initTestCase.
        QTRY_COMPARE(home->contactsModel()->rowCount(), 7);
        save(w, QStringLiteral("home_contacts"), dark);
        QTest::mouseClick(w.button("groupsTab"), Qt::LeftButton);
        QTRY_COMPARE(home->groupsModel()->rowCount(), 3);
        save(w, QStringLiteral("home_groups"), dark);
        save(*m_empty, QStringLiteral("home_empty"), dark);

        // The sheet of a group, with its two conferences.
        w.rightClickRow(home->groupsView(), 0);
        QVERIFY(w.top<ContextSheet>());
        save(w, QStringLiteral("group_context_sheet"), dark);
        // pop must succeed, so a sheet that failed to close fails here instead of showing up in
        // later pictures.
        QVERIFY(w.nav()->pop());

        // Create-group dialog with two members ticked.
        QTest::mouseClick(w.button("addButton"), Qt::LeftButton);
        auto* dialog = w.dialog(QStringLiteral("createGroupDialog"));
        QVERIFY(dialog);
        dialog->findChild<QLineEdit*>(QStringLiteral("groupNameField"))
            ->setText(QStringLiteral("读书会"));
        auto* members = dialog->findChild<QListView*>(QStringLiteral("memberList"));
        // Rows 0 and 2 are ticked by clicking the centre of each row's visual rectangle.
        for (int row : {0, 2}) {
            const QRect r = members->visualRect(members->model()->index(row, 0));
            QTest::mouseClick(members->viewport(), Qt::LeftButton, {}, r.center());
        }
        save(w, QStringLiteral("create_group_dialog"), dark);
        QVERIFY(w.nav()->pop());

        // Add-contact dialog.
        QTest::mouseClick(w.button("contactsTab"), Qt::LeftButton);
        QTest::mouseClick(w.button("addButton"), Qt::LeftButton);
        dialog = w.dialog(QStringLiteral("addContactDialog"));
        QVERIFY(dialog);
        dialog->findChild<QLineEdit*>(QStringLiteral("queryField"))
            ->setText(QStringLiteral("zhangwei"));
        save(w, QStringLiteral("add_contact_dialog"), dark);
        QVERIFY(w.nav()->pop());

        // The long-press sheet of a contact.
        w.rightClickRow(home->contactsView(), 0);
        QVERIFY(w.top<ContextSheet>());
        save(w, QStringLiteral("context_sheet"), dark);
        QVERIFY(w.nav()->pop());

        // Logout confirmation, from the menu.
        QTest::mouseClick(w.button("menuButton"), Qt::LeftButton);
        auto* menu = w.root->findChild<PopupMenu*>(QStringLiteral("homeMenu"));
        QVERIFY(menu && menu->isVisible());
        save(w, QStringLiteral("home_menu"), dark);
        // Logout only opens a confirmation, which is popped afterwards, so the main user stays
        // signed in for the later steps and the next row.
        QTest::mouseClick(menu->findChild<QAbstractButton*>(QStringLiteral("menu_logout")),
                          Qt::LeftButton);
        QVERIFY(w.dialog(QStringLiteral("logoutDialog")));
        save(w, QStringLiteral("logout_dialog"), dark);
        QVERIFY(w.nav()->pop());

        // A conference invitation from a group member.
        m_peer.value("conf-start",
                     {{"group_id", m_projectGroup}, {"group_name", "项目组"}, {"mode", "video"}});
        QTRY_VERIFY_WITH_TIMEOUT(w.dialog(QStringLiteral("inviteDialog")), 10000);
        save(w, QStringLiteral("invitation_dialog"), dark);
        // Declining and then having the peer leave puts the conference back where it started, so
        // the dark row gets a fresh invitation.
        QTest::mouseClick(w.dialog(QStringLiteral("inviteDialog"))
                              ->findChild<QPushButton*>(QStringLiteral("declineAction")),
                          Qt::LeftButton);
        QTRY_VERIFY(!w.dialog(QStringLiteral("inviteDialog")));
        m_peer.value("conf-leave");
        QTest::qWait(300);
    }

    void cleanupTestCase()
    {
        // Clears the forced brightness and destroys the main window before the empty user's
        // window.
        Appearance::instance()->setForced(std::nullopt);
        m_main.reset();
        m_empty.reset();
    }
};

QTEST_MAIN(HomeScreenshotsTest)
#include "tst_home_screenshots.moc"
