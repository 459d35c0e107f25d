// The home page against quorra-server with peers in other processes: adding a contact,
// presence, previews and unread badges updating live, opening a chat, creating and
// leaving a group, deleting a contact, logging out, an incoming call, a conference
// invitation, the avatar upload and reconnection on return to the foreground.

#include "core/app_constants.h"
#include "core/preview_text.h"
#include "accessible_tree.h"
#include "home_fixture.h"
#include "screens/login/login_screen.h"
#include "services/conference_service.h"
#include "services/webrtc_service.h"
#include "test_client.h"
#include "test_server.h"
#include "widgets/avatar_cache.h"
#include "widgets/popup_menu.h"

#include <QAccessible>
#include <QContextMenuEvent>
#include <QLabel>
#include <QSignalSpy>
#include <QUuid>
#include <QtTest>

using namespace hometest;

namespace {

// A peer process registered as `name`, connected.
bool startPeer(TestClient& peer, const QString& name, std::string* id)
{
    if (!peer.start(0.2))
        return false;
    const Json reply = peer.call("register", {{"username", s(name)}, {"password", "pw-1234"}});
    if (!reply.value("ok", false))
        return false;
    *id = reply["value"]["user_id"];
    return peer.waitUntil("state", {}, [](const Json& v) { return v["connected"] == true; });
}

// The opening of a test with one peer: `peer` registered and connected under a fresh
// name made from its own, then the window's user registered under a fresh "me" name.
bool openWithPeer(TestClient& peer, Window& w, QString* peerName, std::string* peerId,
                  QString* myName = nullptr)
{
    *peerName = fresh(peer.name());
    if (!startPeer(peer, *peerName, peerId))
        return false;
    const QString me = fresh(QStringLiteral("me"));
    if (myName)
        *myName = me;
    return w.registerUser(me);
}

// Adds `name` as a contact of the window's user, as the add dialog's look-up does.
bool addContactOf(Window& w, const QString& name)
{
    const auto user = QCoro::waitFor(w.auth()->findUser(std::nullopt, name));
    if (!user)
        return false;
    w.chat()->addContact(*user);
    // As the add dialog does: the key exchange makes the two peers, who see each
    // other's presence from then on.
    QCoro::waitFor(w.chat()->initiateKeyExchange(user->id));
    return true;
}

QString labelText(QWidget* dialog)
{
    QStringList texts;
    for (QLabel* l : dialog->findChildren<QLabel*>())
        texts << l->text();
    return texts.join(QLatin1Char('|'));
}

} // namespace

class HomeScreenTest : public QObject {
    Q_OBJECT

    QTemporaryDir m_data;
    TestServer m_server;

private slots:
    void initTestCase() { startTestProgram(m_data, m_server); }

    void init() { useFreshDatabase(m_data); }

    void cleanup() { picker()->path.clear(); }

    void addContact_data()
    {
        QTest::addColumn<QString>("how");
        QTest::newRow("by user name") << "name";
        QTest::newRow("by id") << "id";
        QTest::newRow("nobody") << "unknown";
        QTest::newRow("blank") << "blank";
    }

    void addContact()
    {
        QFETCH(QString, how);
        TestClient peer("carol");
        Window w;
        QString peerName;
        std::string peerId;
        QVERIFY(openWithPeer(peer, w, &peerName, &peerId));
        HomeScreen* home = w.home();
        QVERIFY(w.top<QWidget>() != nullptr);
        QCOMPARE(home->contactsModel()->rowCount(), 0);
        QVERIFY(w.root->findChild<QWidget*>(QStringLiteral("contactsEmpty"))->isVisible());

        QTest::mouseClick(w.button("addButton"), Qt::LeftButton);
        AlertDialog* dialog = w.dialog(QStringLiteral("addContactDialog"));
        QVERIFY(dialog);
        auto* field = dialog->findChild<QLineEdit*>(QStringLiteral("queryField"));
        QVERIFY(field->hasFocus());
        QString query = how == "name"    ? peerName
                        : how == "id"    ? QString::fromStdString(peerId)
                        : how == "blank" ? QStringLiteral("   ")
                                         : fresh(QStringLiteral("nobody"));
        QTest::keyClicks(field, query);
        QTest::mouseClick(dialog->findChild<QPushButton*>(QStringLiteral("addAction")),
                          Qt::LeftButton);
        if (how == "name" || how == "id") {
            QTRY_COMPARE_WITH_TIMEOUT(home->contactsModel()->rowCount(), 1, 10000);
            QCOMPARE(home->contactsModel()->row(0).name, peerName);
            QTRY_VERIFY(!w.dialog(QStringLiteral("addContactDialog")));
            QVERIFY(w.root->findChild<QWidget*>(QStringLiteral("contactList"))->isVisible());
            QCOMPARE(w.snackText(), QString());
        } else if (how == "unknown") {
            QTRY_COMPARE_WITH_TIMEOUT(w.snackText(), QStringLiteral("用户未找到"), 10000);
            QCOMPARE(w.dialog(QStringLiteral("addContactDialog")), dialog);
            QCOMPARE(field->text(), query);
            QCOMPARE(home->contactsModel()->rowCount(), 0);
        } else {
            QTest::qWait(300);
            QCOMPARE(w.dialog(QStringLiteral("addContactDialog")), dialog);
            QCOMPARE(w.snackText(), QString());
            // Escape closes it like "取消".
            QTest::keyClick(field, Qt::Key_Escape);
            QTRY_VERIFY(!w.dialog(QStringLiteral("addContactDialog")));
        }
    }

    // Presence, the preview and the unread badge change the contact's row in place;
    // opening the chat clears the badge.
    void liveRows()
    {
        TestClient bob("bob");
        Window w;
        QString bobName, myName;
        std::string bobId;
        QVERIFY(openWithPeer(bob, w, &bobName, &bobId, &myName));
        HomeScreen* home = w.home();
        HomeListModel* model = home->contactsModel();
        QVERIFY(addContactOf(w, bobName));
        QTRY_COMPARE(model->rowCount(), 1);
        bob.value("add-contact", {{"username", s(myName)}});
        // As bob's add dialog does: his key goes to me, so I may see him online.
        bob.value("key-exchange", {{"peer", w.auth()->userId->toStdString()}});
        QTRY_VERIFY_WITH_TIMEOUT(model->row(0).isOnline, 10000);

        QSignalSpy resets(model, &QAbstractItemModel::modelReset);
        QSignalSpy changes(model, &QAbstractItemModel::dataChanged);

        bob.value("disconnect");
        QTRY_VERIFY_WITH_TIMEOUT(!model->row(0).isOnline, 10000);
        // The peer's session refuses to reconnect within 5 s of its last attempt.
        QVERIFY(QTest::qWaitFor(
            [&] {
                bob.value("connect");
                QTest::qWait(300);
                return bob.value("state")["connected"] == true;
            },
            15000));
        QTRY_VERIFY_WITH_TIMEOUT(model->row(0).isOnline, 10000);

        bob.value("send", {{"to", s(w.userId())}, {"content", "晚上一起吃饭？"}});
        QTRY_COMPARE_WITH_TIMEOUT(model->row(0).unreadCount, 1, 10000);
        QCOMPARE(model->row(0).preview, std::optional<QString>(QStringLiteral("晚上一起吃饭？")));
        bob.value("send", {{"to", s(w.userId())}, {"content", "<b>七点</b>"}});
        QTRY_COMPARE_WITH_TIMEOUT(model->row(0).unreadCount, 2, 10000);
        QCOMPARE(model->row(0).preview, std::optional<QString>(QStringLiteral("<b>七点</b>")));
        QCOMPARE(resets.count(), 0);
        QVERIFY(changes.count() >= 4);

        // Opening the conversation clears the badge; closing it clears the active chat.
        w.clickRow(home->contactsView(), 0);
        QCOMPARE(w.top<QWidget>()->objectName(), QStringLiteral("chatScreen"));
        QCOMPARE(w.topRouteName(), QString());
        QCOMPARE(w.chat()->activeChatId(), std::optional<QString>(QString::fromStdString(bobId)));
        QTRY_COMPARE(model->row(0).unreadCount, 0);
        QVERIFY(w.nav()->pop());
        QCOMPARE(w.chat()->activeChatId(), std::nullopt);

        // Back in the foreground without a connection: the page reconnects.
        w.chat()->disconnect();
        QVERIFY(!w.chat()->isConnected());
        const qint64 since = w.chat()->lastConnectAttempt()->msecsTo(QDateTime::currentDateTime());
        QTest::qWait(int(qMax<qint64>(0, 5200 - since))); // the session's own throttle
        emit qApp->applicationStateChanged(Qt::ApplicationInactive);
        QTest::qWait(200);
        QVERIFY(!w.chat()->isConnected());
        emit qApp->applicationStateChanged(Qt::ApplicationActive);
        QTRY_VERIFY_WITH_TIMEOUT(w.chat()->isConnected(), 10000);
        QTRY_COMPARE(home->findChild<QWidget*>(QStringLiteral("headerTitle"))->accessibleName(),
                     myName + QStringLiteral("，在线"));
    }

    // A group made in the dialog reaches its members; its row starts conferences;
    // leaving it through the sheet removes it.
    void createAndLeaveGroup()
    {
        TestClient bob("bob"), carol("carol");
        std::string bobId, carolId;
        const QString bobName = fresh(QStringLiteral("bob"));
        const QString carolName = fresh(QStringLiteral("carol"));
        QVERIFY(startPeer(bob, bobName, &bobId));
        QVERIFY(startPeer(carol, carolName, &carolId));
        Window w;
        QVERIFY(w.registerUser(fresh(QStringLiteral("me"))));
        HomeScreen* home = w.home();
        QVERIFY(addContactOf(w, bobName));
        QVERIFY(addContactOf(w, carolName));

        QTest::mouseClick(w.button("groupsTab"), Qt::LeftButton);
        QCOMPARE(home->currentTab(), 1);
        QVERIFY(w.button("groupsTab")->isChecked());
        QVERIFY(w.root->findChild<QWidget*>(QStringLiteral("groupsEmpty"))->isVisible());
        QCOMPARE(w.button("addButton")->accessibleName(), QStringLiteral("创建群聊"));
        QTest::mouseClick(w.button("addButton"), Qt::LeftButton);
        AlertDialog* dialog = w.dialog(QStringLiteral("createGroupDialog"));
        QVERIFY(dialog);
        auto* name = dialog->findChild<QLineEdit*>(QStringLiteral("groupNameField"));
        auto* members = dialog->findChild<QListView*>(QStringLiteral("memberList"));
        auto* create = dialog->findChild<QPushButton*>(QStringLiteral("createAction"));
        name->insert(QStringLiteral("周末爬山"));
        // No member ticked: nothing happens.
        QTest::mouseClick(create, Qt::LeftButton);
        QTest::qWait(200);
        QCOMPARE(w.dialog(QStringLiteral("createGroupDialog")), dialog);
        // Tick carol, then bob (contacts are sorted by name: bob first).
        const auto tick = [&](int row) {
            const QRect r = members->visualRect(members->model()->index(row, 0));
            QTest::mouseClick(members->viewport(), Qt::LeftButton, {}, r.center());
        };
        tick(1);
        tick(0);
        QTest::mouseClick(create, Qt::LeftButton);
        QTRY_VERIFY_WITH_TIMEOUT(!w.dialog(QStringLiteral("createGroupDialog")), 10000);
        QTRY_COMPARE_WITH_TIMEOUT(home->groupsModel()->rowCount(), 1, 10000);
        const HomeRow group = home->groupsModel()->row(0);
        QCOMPARE(group.name, QStringLiteral("周末爬山"));
        QCOMPARE(group.memberCount, 3);
        QCOMPARE(HomeListModel::subtitle(group), QStringLiteral("3位成员"));
        QVERIFY(bob.waitUntil("groups", {}, [&](const Json& g) {
            return !g.empty() && g[0]["id"] == s(group.id) && g[0]["members"].size() == 3;
        }));
        QVERIFY(carol.waitUntil("groups", {}, [&](const Json& g) { return !g.empty(); }));
        const Json created = carol.value("groups")[0];
        // Members in the order they were ticked, after the owner.
        QCOMPARE(created["members"][1], Json(carolId));
        QCOMPARE(created["members"][2], Json(bobId));

        // The row's buttons start a video and a voice conference.
        RowListView* view = home->groupsView();
        const QRect rowRect = view->visualRect(home->groupsModel()->index(0));
        QTest::mouseClick(view->viewport(), Qt::LeftButton, {},
                          HomeRowDelegate::videoButtonRect(rowRect).center());
        QCOMPARE(w.topRouteName(), QStringLiteral("/conference"));
        QVERIFY(home->isInConference());
        auto* conference = w.root->services()->get<ConferenceService>();
        QCOMPARE(conference->groupId(), std::optional<QString>(group.id));
        QVERIFY(conference->mode() == ConferenceMode::video);
        QVERIFY(w.nav()->pop());
        QVERIFY(!home->isInConference());
        conference->leaveConference();
        QTRY_VERIFY_WITH_TIMEOUT(conference->state() == ConferenceState::idle, 5000);
        QTest::mouseClick(view->viewport(), Qt::LeftButton, {},
                          HomeRowDelegate::voiceButtonRect(rowRect).center());
        QCOMPARE(w.topRouteName(), QStringLiteral("/voice-conference"));
        QVERIFY(conference->mode() == ConferenceMode::audio);
        QVERIFY(w.nav()->pop());
        conference->leaveConference();
        QTRY_VERIFY_WITH_TIMEOUT(conference->state() == ConferenceState::idle, 5000);
        QCOMPARE(w.nav()->depth(), 1); // back on the home page

        // Without the mouse: the focused row's context menu key opens the sheet, whose
        // conference actions (pressed as the keyboard and assistive technology do)
        // close it and start the same conferences.
        const struct {
            const char* button;
            const char* name;
            const char* route;
            ConferenceMode mode;
        } keyed[] = {
            {"sheetVideoConference", "视频会议", "/conference", ConferenceMode::video},
            {"sheetVoiceConference", "语音会议", "/voice-conference", ConferenceMode::audio},
        };
        for (const auto& k : keyed) {
            view->setFocus();
            view->setCurrentIndex(home->groupsModel()->index(0));
            QContextMenuEvent menuKey(QContextMenuEvent::Keyboard, QPoint());
            QApplication::sendEvent(view, &menuKey);
            auto* sheet = w.top<ContextSheet>();
            QVERIFY(sheet);
            auto* action = sheet->findChild<QAbstractButton*>(QLatin1String(k.button));
            QVERIFY(action);
            QCOMPARE(action->accessibleName(), QString::fromUtf8(k.name));
            QVERIFY(action->focusPolicy() & Qt::TabFocus);
            QAccessibleInterface* iface = QAccessible::queryAccessibleInterface(action);
            QVERIFY(iface && iface->actionInterface());
            iface->actionInterface()->doAction(QAccessibleActionInterface::pressAction());
            QTRY_COMPARE(w.topRouteName(), QString::fromUtf8(k.route));
            QVERIFY(!w.top<ContextSheet>());
            QVERIFY(conference->mode() == k.mode);
            QCOMPARE(conference->groupId(), std::optional<QString>(group.id));
            QVERIFY(w.nav()->pop());
            conference->leaveConference();
            QTRY_VERIFY_WITH_TIMEOUT(conference->state() == ConferenceState::idle, 5000);
            QCOMPARE(w.nav()->depth(), 1);
        }
        // The sheet keeps Tab among its own controls, lies on a pane named after it
        // (no unnamed filler), and Escape gives the keyboard back to the list.
        view->setFocus();
        view->setCurrentIndex(home->groupsModel()->index(0));
        QContextMenuEvent menuKey(QContextMenuEvent::Keyboard, QPoint());
        QApplication::sendEvent(view, &menuKey);
        auto* keyedSheet = w.top<ContextSheet>();
        QVERIFY(keyedSheet);
        QVERIFY(keyedSheet->isAncestorOf(QApplication::focusWidget()));
        QCOMPARE(keyedSheet->parentWidget()->focusPolicy(), Qt::NoFocus);
        QVERIFY(!keyedSheet->parentWidget()->accessibleName().isEmpty());
        for (int i = 0; i < 6; ++i) {
            QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
            QVERIFY(keyedSheet->isAncestorOf(QApplication::focusWidget()));
        }
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Escape);
        QTRY_VERIFY(!w.top<ContextSheet>());
        QCOMPARE(QApplication::focusWidget(), view);

        // A contact's sheet has no conference actions.
        QVERIFY(!ContextSheet(QStringLiteral("x"), false).voiceConferenceButton());

        // Leave through the sheet.
        w.rightClickRow(view, 0);
        auto* sheet = w.top<ContextSheet>();
        QVERIFY(sheet);
        QCOMPARE(sheet->actionButton()->accessibleName(), QStringLiteral("退出并删除群聊"));
        QTest::mouseClick(sheet->actionButton(), Qt::LeftButton);
        AlertDialog* confirm = w.dialog(QStringLiteral("confirmDeleteDialog"));
        QVERIFY(confirm);
        QCOMPARE(confirm->accessibleName(), QStringLiteral("确认退出"));
        QVERIFY(labelText(confirm).contains(
            QStringLiteral("确定要退出群聊 \"周末爬山\" 吗？此操作将永久清除本地聊天记录。")));
        QTest::mouseClick(confirm->findChild<QPushButton*>(QStringLiteral("confirmAction")),
                          Qt::LeftButton);
        QTRY_COMPARE_WITH_TIMEOUT(w.snackText(), QStringLiteral("已成功操作"), 10000);
        QCOMPARE(w.nav()->messenger()->current()->data().backgroundColor, QColor(0xFF4CAF50));
        QVERIFY(!w.dialog(QStringLiteral("confirmDeleteDialog")));
        QTRY_COMPARE(home->groupsModel()->rowCount(), 0);
        QVERIFY(w.root->findChild<QWidget*>(QStringLiteral("groupsEmpty"))->isVisible());
    }

    // A long press opens the sheet; deleting the contact always reports success.
    void deleteContact()
    {
        TestClient bob("bob");
        Window w;
        QString bobName;
        std::string bobId;
        QVERIFY(openWithPeer(bob, w, &bobName, &bobId));
        HomeScreen* home = w.home();
        QVERIFY(addContactOf(w, bobName));
        QTRY_COMPARE(home->contactsModel()->rowCount(), 1);

        RowListView* view = home->contactsView();
        const QPoint at = view->visualRect(home->contactsModel()->index(0)).center();
        QTest::mousePress(view->viewport(), Qt::LeftButton, {}, at);
        QTest::qWait(RowListView::longPressMs + 150);
        QTest::mouseRelease(view->viewport(), Qt::LeftButton, {}, at);
        auto* sheet = w.top<ContextSheet>();
        QVERIFY(sheet);
        QCOMPARE(w.nav()->depth(), 2); // the long press opened no chat
        // Escape closes the sheet; a right click opens it again.
        QTest::keyClick(sheet->actionButton(), Qt::Key_Escape);
        QTRY_VERIFY(!w.top<ContextSheet>());
        w.rightClickRow(view, 0);
        sheet = w.top<ContextSheet>();
        QVERIFY(sheet);
        QTest::mouseClick(sheet->actionButton(), Qt::LeftButton);
        AlertDialog* confirm = w.dialog(QStringLiteral("confirmDeleteDialog"));
        QVERIFY(confirm);
        QVERIFY(labelText(confirm).contains(QStringLiteral("确定要删除联系人 \"") + bobName +
                                            QStringLiteral("\" 吗？")));
        QTest::mouseClick(confirm->findChild<QPushButton*>(QStringLiteral("confirmAction")),
                          Qt::LeftButton);
        QTRY_COMPARE_WITH_TIMEOUT(w.snackText(), QStringLiteral("已成功操作"), 10000);
        QTRY_COMPARE(home->contactsModel()->rowCount(), 0);
        QVERIFY(!w.chat()->contacts().contains(QString::fromStdString(bobId)));
    }

    // The menu as a screen reader and a keyboard user meet it: reached from the
    // application object (in the window, not a pop-up window of its own), a menu of
    // named menu items, the first one focused; the arrow keys and Tab go
    // round the entries, Escape and a click beside it close it and give the keyboard
    // back to the menu button, Return chooses, and the dialog it opens gives the
    // keyboard back to the menu button too.
    void menuForKeyboardAndScreenReader()
    {
        using namespace accessibletest;
        Window w;
        QVERIFY(w.registerUser(fresh(QStringLiteral("me"))));
        QAbstractButton* opener = w.button("menuButton");
        const auto focusName = [] {
            QWidget* f = QApplication::focusWidget();
            return f ? QAccessible::queryAccessibleInterface(f)->text(QAccessible::Name)
                     : QString();
        };

        opener->setFocus();
        QTest::keyClick(opener, Qt::Key_Space);
        QPointer<PopupMenu> menu = w.root->findChild<PopupMenu*>(QStringLiteral("homeMenu"));
        QVERIFY(menu && menu->isVisible());
        const QList<QAccessibleInterface*> menus =
            findFromApplication(QAccessible::PopupMenu, QStringLiteral("菜单"));
        QCOMPARE(menus.size(), 1);
        QCOMPARE(menus.first()->object(), menu);
        QStringList items;
        for (int i = 0; i < menus.first()->childCount(); ++i) {
            QAccessibleInterface* item = menus.first()->child(i);
            QCOMPARE(item->role(), QAccessible::MenuItem);
            items << item->text(QAccessible::Name);
        }
        QCOMPARE(items, (QStringList{"上传头像", "退出登录"}));
        QCOMPARE(findFromApplication(QAccessible::MenuItem, QStringLiteral("退出登录")).size(), 1);
        QVERIFY(menus.first()->child(0)->state().focused);
        QCOMPARE(focusName(), QStringLiteral("上传头像"));

        // Down, Down (round), Up (round), Tab; Escape gives the keyboard back.
        QStringList walked;
        for (Qt::Key key : {Qt::Key_Down, Qt::Key_Down, Qt::Key_Up, Qt::Key_Tab}) {
            QTest::keyClick(QApplication::focusWidget(), key);
            walked << focusName();
        }
        QCOMPARE(walked, (QStringList{"退出登录", "上传头像", "退出登录", "上传头像"}));
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Escape);
        QTRY_VERIFY(!menu);
        QCOMPARE(QApplication::focusWidget(), opener);
        QVERIFY(findFromApplication(QAccessible::MenuItem).isEmpty());
        QCOMPARE(w.nav()->depth(), 1);

        // A click beside the menu closes it and reaches nothing beneath.
        QTest::mouseClick(opener, Qt::LeftButton);
        menu = w.root->findChild<PopupMenu*>(QStringLiteral("homeMenu"));
        QVERIFY(menu && menu->isVisible());
        QAbstractButton* add = w.button("addButton");
        QTest::mouseClick(w.root->windowHandle(), Qt::LeftButton, {},
                          add->mapTo(w.root.get(), add->rect().center()));
        QTRY_VERIFY(!menu);
        QCOMPARE(w.nav()->depth(), 1); // the add button did not act
        QCOMPARE(QApplication::focusWidget(), opener);

        // Return chooses: "退出登录" asks first; cancelling gives the keyboard back.
        QTest::keyClick(opener, Qt::Key_Space);
        QVERIFY(w.root->findChild<PopupMenu*>(QStringLiteral("homeMenu")));
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_End);
        QCOMPARE(focusName(), QStringLiteral("退出登录"));
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Return);
        AlertDialog* dialog = w.dialog(QStringLiteral("logoutDialog"));
        QVERIFY(dialog);
        QVERIFY(!w.root->findChild<PopupMenu*>(QStringLiteral("homeMenu")) ||
                !w.root->findChild<PopupMenu*>(QStringLiteral("homeMenu"))->isVisible());
        QVERIFY(dialog->isAncestorOf(QApplication::focusWidget()));
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Space); // "取消"
        QTRY_VERIFY(!w.dialog(QStringLiteral("logoutDialog")));
        QTRY_COMPARE(QApplication::focusWidget(), opener);
        QVERIFY(w.chat()->sessionStarted());
    }

    void logout()
    {
        Window w;
        QVERIFY(w.registerUser(fresh(QStringLiteral("me"))));
        ChatService* chat = w.chat();
        QTest::mouseClick(w.button("menuButton"), Qt::LeftButton);
        auto* menu = w.root->findChild<PopupMenu*>(QStringLiteral("homeMenu"));
        QVERIFY(menu && menu->isVisible());
        QTest::mouseClick(menu->findChild<QAbstractButton*>(QStringLiteral("menu_logout")),
                          Qt::LeftButton);
        AlertDialog* dialog = w.dialog(QStringLiteral("logoutDialog"));
        QVERIFY(dialog);
        QCOMPARE(dialog->accessibleName(), QStringLiteral("退出登录"));
        QTest::mouseClick(dialog->findChild<QPushButton*>(QStringLiteral("logoutAction")),
                          Qt::LeftButton);
        QTRY_VERIFY_WITH_TIMEOUT(w.root->findChild<LoginScreen*>(), 10000);
        QTRY_VERIFY(!w.home());
        QCOMPARE(w.nav()->depth(), 1);
        QCOMPARE(w.chat(), chat); // the same session object, now ended
        QVERIFY(!chat->sessionStarted());
    }

    // A call ringing from a peer opens the page named "/call" once.
    void incomingCall()
    {
        TestClient bob("bob");
        Window w;
        QString bobName, myName;
        std::string bobId;
        QVERIFY(openWithPeer(bob, w, &bobName, &bobId, &myName));
        QVERIFY(addContactOf(w, bobName));
        bob.value("add-contact", {{"username", s(myName)}});
        bob.value("call-init");
        bob.value("call-start", {{"peer_id", s(w.userId())}, {"peer_name", s(myName)}});
        QTRY_COMPARE_WITH_TIMEOUT(w.topRouteName(), QStringLiteral("/call"), 10000);
        QVERIFY(w.home()->isCallScreenOpen());
        QTest::qWait(500);
        int callPages = 0;
        for (Route* r : w.nav()->routes())
            callPages += r->settings().name == QLatin1String("/call");
        QCOMPARE(callPages, 1);
        bob.value("call-end");
        auto* webrtc = w.root->services()->get<WebRTCService>();
        QTRY_VERIFY_WITH_TIMEOUT(webrtc->callState() == CallState::idle, 10000);
        // The call page closes itself once the call is over.
        QTRY_VERIFY_WITH_TIMEOUT(w.topRouteName() != QStringLiteral("/call"), 5000);
        QVERIFY(!w.home()->isCallScreenOpen());
    }

    // An invitation opens the dialog; joining opens the conference page, declining
    // drops the invitation.
    void invitation_data()
    {
        QTest::addColumn<bool>("join");
        QTest::addColumn<QString>("mode");
        QTest::newRow("join video") << true << "video";
        QTest::newRow("decline voice") << false << "audio";
    }

    void invitation()
    {
        QFETCH(bool, join);
        QFETCH(QString, mode);
        TestClient bob("bob");
        Window w;
        QString bobName;
        std::string bobId;
        QVERIFY(openWithPeer(bob, w, &bobName, &bobId));
        HomeScreen* home = w.home();
        QVERIFY(addContactOf(w, bobName)); // names the inviter
        const Json group =
            bob.value("create-group", {{"name", "项目组"}, {"members", {s(w.userId())}}});
        QTRY_VERIFY_WITH_TIMEOUT(w.chat()->groups().contains(QString::fromStdString(group["id"])),
                                 10000);
        bob.value("conf-init");
        bob.value("conf-start",
                  {{"group_id", group["id"]}, {"group_name", "项目组"}, {"mode", s(mode)}});
        QTRY_VERIFY_WITH_TIMEOUT(w.dialog(QStringLiteral("inviteDialog")), 10000);
        AlertDialog* dialog = w.dialog(QStringLiteral("inviteDialog"));
        const bool voice = mode == QLatin1String("audio");
        QCOMPARE(dialog->accessibleName(),
                 voice ? QStringLiteral("语音会议邀请") : QStringLiteral("视频会议邀请"));
        QVERIFY(labelText(dialog).contains(
            bobName + QStringLiteral(" 邀请你加入 \"项目组\" 的") +
            (voice ? QStringLiteral("语音") : QStringLiteral("视频")) + QStringLiteral("会议")));
        // Neither a click outside nor Escape closes it.
        QTest::keyClick(dialog, Qt::Key_Escape);
        QTest::mouseClick(w.nav()->topRoute()->widget()->parentWidget(), Qt::LeftButton, {},
                          QPoint(5, 5));
        QCOMPARE(w.dialog(QStringLiteral("inviteDialog")), dialog);

        auto* conference = w.root->services()->get<ConferenceService>();
        if (join) {
            QTest::mouseClick(dialog->findChild<QPushButton*>(QStringLiteral("joinAction")),
                              Qt::LeftButton);
            QCOMPARE(w.topRouteName(), QStringLiteral("/conference"));
            QVERIFY(home->isInConference());
            QCOMPARE(conference->groupId(),
                     std::optional<QString>(QString::fromStdString(group["id"])));
            QTRY_VERIFY_WITH_TIMEOUT(conference->state() == ConferenceState::active, 15000);
            conference->leaveConference();
            QVERIFY(w.nav()->pop());
            QVERIFY(!home->isInConference());
        } else {
            QTest::mouseClick(dialog->findChild<QPushButton*>(QStringLiteral("declineAction")),
                              Qt::LeftButton);
            QTRY_VERIFY(!w.dialog(QStringLiteral("inviteDialog")));
            QCOMPARE(conference->pendingInviteGroupId(), std::nullopt);
            QCOMPARE(w.nav()->depth(), 1);
        }
        bob.value("conf-leave");
    }

    // A video invitation, then a voice one from another group while its dialog is up:
    // the dialog answers what it shows, which is no longer pending, so nothing is joined
    // or declined; the voice invitation then gets a dialog of its own.
    void twoInvitations_data()
    {
        QTest::addColumn<bool>("join");
        QTest::newRow("join the replaced one") << true;
        QTest::newRow("decline the replaced one") << false;
    }

    void twoInvitations()
    {
        QFETCH(bool, join);
        TestClient bob("bob");
        Window w;
        QString bobName;
        std::string bobId;
        QVERIFY(openWithPeer(bob, w, &bobName, &bobId));
        QVERIFY(addContactOf(w, bobName));
        const Json first =
            bob.value("create-group", {{"name", "项目组"}, {"members", {s(w.userId())}}});
        const Json second =
            bob.value("create-group", {{"name", "读书会"}, {"members", {s(w.userId())}}});
        const QString firstId = QString::fromStdString(first["id"]);
        const QString secondId = QString::fromStdString(second["id"]);
        QTRY_VERIFY_WITH_TIMEOUT(w.chat()->groups().contains(firstId) &&
                                     w.chat()->groups().contains(secondId),
                                 10000);
        bob.value("conf-init");
        bob.value("conf-start",
                  {{"group_id", first["id"]}, {"group_name", "项目组"}, {"mode", "video"}});
        QTRY_VERIFY_WITH_TIMEOUT(w.dialog(QStringLiteral("inviteDialog")), 10000);
        AlertDialog* dialog = w.dialog(QStringLiteral("inviteDialog"));
        QCOMPARE(dialog->accessibleName(), QStringLiteral("视频会议邀请"));

        // Bob leaves the first and invites to the second: it replaces the first in the
        // engine while the dialog still shows the first.
        auto* conference = w.root->services()->get<ConferenceService>();
        bob.value("conf-leave");
        QVERIFY(bob.waitUntil("conf-state", {}, [](const Json& v) {
            return v["state"] == "ConferenceState.idle";
        }));
        bob.value("conf-start",
                  {{"group_id", second["id"]}, {"group_name", "读书会"}, {"mode", "audio"}});
        QTRY_COMPARE_WITH_TIMEOUT(conference->pendingInviteGroupId(),
                                  std::optional<QString>(secondId), 10000);
        QCOMPARE(w.dialog(QStringLiteral("inviteDialog")), dialog);
        QVERIFY(labelText(dialog).contains(QStringLiteral("\"项目组\" 的视频会议")));

        const char* action = join ? "joinAction" : "declineAction";
        QTest::mouseClick(dialog->findChild<QPushButton*>(QLatin1String(action)),
                          Qt::LeftButton);
        QTRY_VERIFY(w.dialog(QStringLiteral("inviteDialog")) &&
                    w.dialog(QStringLiteral("inviteDialog"))->accessibleName() ==
                        QStringLiteral("语音会议邀请"));
        QVERIFY(conference->state() == ConferenceState::idle); // nothing was joined
        QCOMPARE(conference->pendingInviteGroupId(), std::optional<QString>(secondId));
        dialog = w.dialog(QStringLiteral("inviteDialog"));
        QVERIFY(labelText(dialog).contains(QStringLiteral("\"读书会\" 的语音会议")));
        if (join) {
            QTest::mouseClick(dialog->findChild<QPushButton*>(QStringLiteral("joinAction")),
                              Qt::LeftButton);
            QCOMPARE(w.topRouteName(), QStringLiteral("/voice-conference"));
            QCOMPARE(conference->groupId(), std::optional<QString>(secondId));
            QVERIFY(conference->mode() == ConferenceMode::audio);
            conference->leaveConference();
            QVERIFY(w.nav()->pop());
        } else {
            QTest::mouseClick(dialog->findChild<QPushButton*>(QStringLiteral("declineAction")),
                              Qt::LeftButton);
            QTRY_VERIFY(!w.dialog(QStringLiteral("inviteDialog")));
            QCOMPARE(conference->pendingInviteGroupId(), std::nullopt);
            QCOMPARE(w.nav()->depth(), 1);
        }
        bob.value("conf-leave");
    }

    void uploadAvatar()
    {
        Window w;
        QVERIFY(w.registerUser(fresh(QStringLiteral("me"))));
        // Dismissing the chooser shows nothing and uploads nothing.
        picker()->path.clear();
        const int asked = picker()->asked;
        QTest::mouseClick(w.button("ownAvatar"), Qt::LeftButton);
        QCOMPARE(picker()->asked, asked + 1);
        QTest::qWait(200);
        QCOMPARE(w.snackText(), QString());

        QImage image(64, 64, QImage::Format_RGB32);
        image.fill(QColor(0xFF, 0x80, 0x20));
        const QString path = m_data.filePath(QStringLiteral("me.png"));
        QVERIFY(image.save(path));
        picker()->path = path;
        QSignalSpy shown(w.nav()->messenger(), &ScaffoldMessenger::snackBarShown);
        QTest::mouseClick(w.button("ownAvatar"), Qt::LeftButton);
        QTRY_VERIFY_WITH_TIMEOUT(shown.size() >= 2, 15000);
        QCOMPARE(shown.at(0).at(0).toString(), QStringLiteral("正在上传头像..."));
        QCOMPARE(shown.at(1).at(0).toString(), QStringLiteral("头像更新成功"));
        QVERIFY(w.chat()->myAvatarUrl() && !w.chat()->myAvatarUrl()->isEmpty());
        // The header shows the new picture.
        const QString url = AppConstants::fileBaseUrl() + *w.chat()->myAvatarUrl();
        auto* avatar = w.button("ownAvatar");
        const int pixels = int(42 * avatar->devicePixelRatioF() + 0.5);
        QTRY_VERIFY_WITH_TIMEOUT(
            AvatarCache::instance()->status(url, pixels) == AvatarCache::Status::ready, 10000);
        avatar->clearFocus();
        const QImage drawn = avatar->grab().toImage();
        const QColor centre = drawn.pixelColor(drawn.width() / 2, drawn.height() / 2);
        QVERIFY2(centre.red() > 200 && centre.blue() < 80, qPrintable(centre.name()));
    }

    // A preview is kept and drawn cut to what a row shows, whatever the message's
    // length: received, sent, and a row stored whole before previews were cut. A file
    // name's format characters are not part of it.
    void previewsAreCut()
    {
        TestClient bob("bob");
        Window w;
        QString bobName;
        std::string bobId;
        QVERIFY(openWithPeer(bob, w, &bobName, &bobId));
        HomeListModel* model = w.home()->contactsModel();
        QVERIFY(addContactOf(w, bobName));
        QTRY_COMPARE(model->rowCount(), 1);
        const QString bobKey = QString::fromStdString(bobId);
        const auto stored = [&w, &bobKey]() -> std::optional<QString> {
            for (const ChatUser& user : w.chat()->db().loadContacts())
                if (user.id == bobKey)
                    return user.lastMessage;
            return std::nullopt;
        };
        const auto cutFrom = [](const QString& text) {
            return std::optional<QString>(text.left(previewText::kMaxLength));
        };

        const QString received = QString(300000, QChar(0x957F)) + QStringLiteral("尾");
        QVERIFY(bob.value("send", {{"to", s(w.userId())}, {"content", s(received)}}, 60000)
                    .get<bool>());
        QTRY_COMPARE_WITH_TIMEOUT(model->row(0).unreadCount, 1, 20000);
        QCOMPARE(model->row(0).preview, cutFrom(received));
        QCOMPARE(stored(), cutFrom(received));

        const QString sent = QString(200000, QLatin1Char('x'));
        QVERIFY(QCoro::waitFor(w.chat()->sendMessage(bobKey, sent)));
        QTRY_COMPARE(model->row(0).preview, cutFrom(sent));
        QVERIFY(stored() && stored()->size() <= previewText::kMaxLength);

        bob.value("send", {{"to", s(w.userId())},
                           {"content", "[文件]"},
                           {"type", "file"},
                           {"file_name", "invoice\u202Efdp.desktop"},
                           {"file_url", "/files/0123456789abcdef0123456789abcdef"}});
        QTRY_COMPARE_WITH_TIMEOUT(model->row(0).unreadCount, 2, 10000);
        QCOMPARE(model->row(0).preview,
                 std::optional<QString>(QStringLiteral("[文件] invoicefdp.desktop")));

        // Stored whole by an earlier version: drawn cut all the same. A surrogate pair
        // at the cut is not split.
        const QString old = QString(previewText::kMaxLength - 1, QLatin1Char('y')) +
                            QString::fromUcs4(U"\U0001F600") + QString(5000000, QLatin1Char('z'));
        const HomeRow contactRow =
            HomeRow::fromContact(ChatUser{.id = "u", .username = "u", .lastMessage = old});
        QCOMPARE(contactRow.preview, std::optional<QString>(old.left(previewText::kMaxLength - 1)));
        const HomeRow groupRow = HomeRow::fromGroup(
            ChatGroup{.id = "g", .name = "g", .ownerId = "u", .lastMessage = old});
        QCOMPARE(groupRow.preview, contactRow.preview);
    }

    // Every control has a name; the focus moves through the page in reading order.
    void accessibility()
    {
        Window w;
        QVERIFY(w.registerUser(fresh(QStringLiteral("me"))));
        // The empty contact list is not on screen: the tabs follow the id card.
        const QStringList expected = {QStringLiteral("上传头像"),  QStringLiteral("菜单"),
                                      QStringLiteral("复制 ID"),   QStringLiteral("联系人"),
                                      QStringLiteral("群聊"),      QStringLiteral("AI 助手"),
                                      QStringLiteral("添加联系人")};
        w.button("ownAvatar")->setFocus();
        QStringList names;
        for (int i = 0; i < expected.size(); ++i) {
            QWidget* f = QApplication::focusWidget();
            QVERIFY(f);
            names << f->accessibleName();
            QTest::keyClick(f, Qt::Key_Tab);
        }
        QCOMPARE(names, expected);
        for (QAbstractButton* b : w.home()->findChildren<QAbstractButton*>())
            QVERIFY2(!b->accessibleName().isEmpty(), qPrintable(b->objectName()));
    }
};

QTEST_MAIN(HomeScreenTest)
#include "tst_home_screen.moc"
