/*
 * Acts for the home page. It reads the account and chat session for the header, opens chat pages,
 * starts conferences through a CallRouter, and runs the add-contact, create-group, delete, logout
 * and avatar flows. Each dialog is built here and shown through the page's Navigator. Its buttons
 * start detached coroutines that hold the action button, await the service and then close the
 * dialog. The controller is a child of the page, so each coroutine keeps QPointer guards and stops
 * after an await once the page is no longer shown.
 */
#include "screens/home/home_controller.h"

#include "core/logging.h"
#include "core/screen_palette.h"
#include "screens/home/call_router.h"
#include "screens/home/home_dialogs.h"
#include "screens/home/home_routes.h"
#include "screens/navigation/navigator.h"
#include "screens/navigation/snack_bar.h"
#include "screens/service_scope.h"
#include "services/api_client.h"
#include "services/auth_service.h"
#include "services/chat_service.h"
#include "services/run_detached.h"
#include "services/webrtc_service.h"
#include "widgets/alert_dialog.h"
#include "widgets/painted_controls.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>
#include <plugins/file_selector_plugin.h>
#include <plugins/plugin_registry.h>

using namespace ScreenPalette;
using namespace HomeDialogs;

namespace {

// The chat page `route` (if one was pushed) leaves no active chat behind once popped.
void clearActiveChatOnPop(Route* route, QObject* context, ChatService* session)
{
    // A null route means no page was pushed, so nothing is connected.
    if (!route)
        return;
    // Through the QPointer, a pop after the session is destroyed does nothing. The connection
    // lasts only as long as `context`.
    QPointer<ChatService> chat = session;
    QObject::connect(route, &Route::popped, context, [chat] {
        if (chat)
            chat->setActiveChat(std::nullopt);
    });
}

} // namespace

HomeController::HomeController(QWidget* page)
    : QObject(page), m_page(page), m_auth(serviceOf<AuthService>(page)),
      m_chat(serviceOf<ChatService>(page)), m_router(new CallRouter(page))
{
    // Without a session or an auth service, nothing is watched and the getters return their
    // defaults.
    if (m_chat) {
        connect(m_chat, &ChatService::connectionChanged, this, &HomeController::sessionChanged);
        connect(m_chat, &ChatService::myAvatarChanged, this, &HomeController::sessionChanged);
    }
    if (m_auth)
        connect(m_auth, &AuthService::changed, this, &HomeController::accountChanged);
    // Coming back to the foreground reconnects a dropped session; other state changes are ignored.
    connect(qApp, &QGuiApplication::applicationStateChanged, this,
            &HomeController::onApplicationStateChanged);
}

void HomeController::setTab(int tab)
{
    m_tab = tab;
    emit tabChanged();
}

QString HomeController::userName() const
{
    // Falls back to a fixed placeholder name when there is no auth service or no user name.
    return m_auth && m_auth->username ? *m_auth->username : QStringLiteral("用户");
}

QString HomeController::userId() const
{
    return m_auth && m_auth->userId ? *m_auth->userId : QString();
}

bool HomeController::isConnected() const
{
    return m_chat && m_chat->isConnected();
}

QString HomeController::avatarUrl() const
{
    const auto avatar = m_chat ? m_chat->myAvatarUrl() : std::nullopt;
    return ApiClient::serverFileAddress(avatar.value_or(QString()));
}

void HomeController::setUp()
{
    // The flag is set before the router's set-up runs, so set-up is tried only once per
    // controller, even when it fails.
    if (m_setUpStarted)
        return;
    m_setUpStarted = true;
    // The background service and its permissions exist only on mobile platforms; the
    // desktop skips their set-up.
    runDetached(m_router->setUp(m_chat, serviceOf<WebRTCService>(m_page),
                                serviceOf<ConferenceService>(m_page)),
                lcCall(), QStringLiteral("[WebRTC] Set-up"));
}

void HomeController::onApplicationStateChanged(Qt::ApplicationState state)
{
    if (state == Qt::ApplicationActive && m_chat && !m_chat->isConnected())
        m_chat->connect();
}

// --- conversations and conferences ---------------------------------------------------

void HomeController::openContact(const QString& id)
{
    // An unknown id opens nothing and leaves the active chat unchanged.
    const ChatUser* found = m_chat ? m_chat->contacts().find(id) : nullptr;
    if (!found)
        return;
    const ChatUser contact = *found; // the page keeps its own record
    // The active chat is set before the page is pushed; clearActiveChatOnPop resets it when that
    // page is popped.
    m_chat->setActiveChat(id);
    clearActiveChatOnPop(HomeRoutes::pushChatScreen(m_page, contact), this, m_chat);
}

void HomeController::openGroup(const QString& id)
{
    const ChatGroup* found = m_chat ? m_chat->groups().find(id) : nullptr;
    if (!found)
        return;
    const ChatGroup group = *found; // the page keeps its own record
    m_chat->setActiveChat(id, true);
    clearActiveChatOnPop(HomeRoutes::pushChatScreen(m_page, group), this, m_chat);
}

void HomeController::startConference(const QString& groupId, const QString& groupName,
                                     ConferenceMode mode)
{
    m_router->startConference(groupId, groupName, mode);
}

void HomeController::copyId()
{
    // When no user id is known, an empty string is copied, and the snack bar shows either way.
    QGuiApplication::clipboard()->setText(userId());
    showSnackBar(m_page, QStringLiteral("ID 已复制"), 4000, true);
}

// --- dialogs -------------------------------------------------------------------------

void HomeController::add()
{
    // Tab 0 is the contacts list; any other tab creates a group.
    if (m_tab == 0)
        addContact();
    else
        createGroup();
}

void HomeController::addContact()
{
    Navigator* nav = Navigator::of(m_page);
    if (!nav)
        return;
    AlertDialog* dialog = newDialog(QStringLiteral("添加联系人"));
    dialog->setObjectName(QStringLiteral("addContactDialog"));
    QLineEdit* field = newField(QStringLiteral("输入用户名或 ID"), QStringLiteral("queryField"));
    field->setMinimumWidth(312);
    dialog->setContent(field);
    QPushButton* cancel = dialog->addAction(QStringLiteral("取消"));
    QPushButton* add = dialog->addFilledButton(QStringLiteral("添加"));
    add->setObjectName(QStringLiteral("addAction"));
    nav->showDialog(dialog);
    field->setFocus();
    QPointer<AlertDialog> guard(dialog);
    connect(cancel, &QPushButton::clicked, this, [guard] { close(guard); });
    // The query is read and trimmed when the button is pressed. The dialog goes in as a QPointer,
    // so the coroutine sees a closed dialog as null.
    connect(add, &QPushButton::clicked, this, [this, guard, field] {
        runDetached(addContactPressed(guard, field->text().trimmed()), lcWs(),
                    QStringLiteral("[Home] Add contact"));
    });
    // Enter in the field goes through the same button, so it is held too while a look-up runs.
    connect(field, &QLineEdit::returnPressed, add, &QPushButton::click);
}

QCoro::Task<void> HomeController::addContactPressed(QPointer<AlertDialog> dialog, QString query)
{
    // An empty query does nothing and leaves the dialog open, with no feedback.
    if (query.isEmpty() || !m_auth)
        co_return;
    QPointer<QWidget> page(m_page); // the controller goes with it
    QPointer<AuthService> auth = m_auth;
    // One press at a time: the button waits for its look-up.
    QPointer<QPushButton> addButton = holdAction(dialog, QStringLiteral("addAction"));
    // A user name wins over an id when both would match.
    std::optional<ChatUser> user = co_await auth->findUser(std::nullopt, query);
    if (!Navigator::isShown(page) || !auth)
        co_return;
    if (!user) {
        // The second look-up runs only when the first one found no one.
        user = co_await auth->findUser(query);
        if (!Navigator::isShown(page))
            co_return;
    }
    // The button comes back before the result is judged, so a miss leaves the dialog open for
    // another query.
    if (addButton)
        addButton->setEnabled(true);
    if (!user) {
        showSnackBar(m_page, QStringLiteral("用户未找到"), 4000, true);
        co_return;
    }
    if (m_chat) {
        // The contact is added and its key exchange started before the dialog closes. The exchange
        // is not awaited, and its errors are only logged.
        m_chat->addContact(*user);
        runDetached(m_chat->initiateKeyExchange(user->id), lcE2e(),
                    QStringLiteral("[E2E] Key exchange"));
    }
    close(dialog);
}

void HomeController::createGroup()
{
    Navigator* nav = Navigator::of(m_page);
    if (!nav || !m_chat)
        return;
    AlertDialog* dialog = newDialog(QStringLiteral("创建群聊"));
    dialog->setObjectName(QStringLiteral("createGroupDialog"));
    auto* content = new QWidget();
    content->setMinimumWidth(560 - 48); // as wide as the dialog allows
    auto* column = new QVBoxLayout(content);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    QLineEdit* name = newField(QStringLiteral("群聊名称"), QStringLiteral("groupNameField"));
    column->addWidget(name);
    column->addSpacing(12);
    auto* label = new QLabel(QStringLiteral("选择成员:"));
    label->setFont(PaintedControls::textFont(13, 600));
    label->setStyleSheet(onSurfaceLabelCss());
    column->addWidget(label);
    // The pick model is parented to the content widget, so it lives as long as the dialog content
    // that the create lambda reads it from.
    auto* members = new MemberPickModel(m_chat->contactListModel(), content);
    auto* list = new MemberPickList(members, content);
    list->setObjectName(QStringLiteral("memberList"));
    column->addWidget(list);
    dialog->setContent(content);
    QPushButton* cancel = dialog->addAction(QStringLiteral("取消"));
    QPushButton* create = dialog->addFilledButton(QStringLiteral("创建"));
    create->setObjectName(QStringLiteral("createAction"));
    nav->showDialog(dialog);
    name->setFocus();
    QPointer<AlertDialog> guard(dialog);
    connect(cancel, &QPushButton::clicked, this, [guard] { close(guard); });
    connect(create, &QPushButton::clicked, this, [this, guard, name, members] {
        // The name is trimmed and the ticked members are read when the button is pressed.
        runDetached(createGroupPressed(guard, name->text().trimmed(), members->ticked()), lcWs(),
                    QStringLiteral("[Home] Create group"));
    });
}

QCoro::Task<void> HomeController::createGroupPressed(QPointer<AlertDialog> dialog, QString name,
                                                     QStringList members)
{
    // An empty name or no ticked member leaves the dialog open with the button still usable.
    if (name.isEmpty() || members.isEmpty() || !m_chat)
        co_return;
    QPointer<QWidget> page(m_page); // the controller goes with it
    // The button is never released again; after the await the dialog closes whatever the result.
    holdAction(dialog, QStringLiteral("createAction"));
    co_await m_chat->createGroup(name, members);
    if (!Navigator::isShown(page))
        co_return;
    // Whatever the outcome: the session reports its own errors.
    close(dialog);
}

void HomeController::showContextMenu(const QString& id, const QString& name, bool isGroup)
{
    Navigator* nav = Navigator::of(m_page);
    if (!nav)
        return;
    auto* sheet = new ContextSheet(name, isGroup);
    Route* route = nav->showBottomSheet(sheet);
    sheet->actionButton()->setFocus();
    QPointer<Route> guard(route);
    const auto closeSheet = [this, guard] {
        Navigator* nav = Navigator::of(m_page);
        // The guard and the isActive check keep an already dismissed sheet from being removed a
        // second time.
        if (guard && nav && guard->isActive())
            nav->removeRoute(guard);
    };
    connect(sheet, &ContextSheet::actionTriggered, this, [this, closeSheet, id, name, isGroup] {
        // The sheet is removed before the confirmation dialog opens over the page.
        closeSheet();
        confirmDelete(id, name, isGroup);
    });
    // The sheet closes first, then the conference page goes on top.
    const auto conference = [this, closeSheet, id, name](ConferenceMode mode) {
        closeSheet();
        startConference(id, name, mode);
    };
    connect(sheet, &ContextSheet::voiceConferenceTriggered, this,
            [conference] { conference(ConferenceMode::audio); });
    connect(sheet, &ContextSheet::videoConferenceTriggered, this,
            [conference] { conference(ConferenceMode::video); });
}

void HomeController::confirmDelete(const QString& id, const QString& name, bool isGroup)
{
    Navigator* nav = Navigator::of(m_page);
    if (!nav)
        return;
    AlertDialog* dialog =
        newDialog(isGroup ? QStringLiteral("确认退出") : QStringLiteral("确认删除"));
    dialog->setObjectName(QStringLiteral("confirmDeleteDialog"));
    setContentText(dialog,
                   QStringLiteral("确定要") +
                       (isGroup ? QStringLiteral("退出群聊") : QStringLiteral("删除联系人")) +
                       QStringLiteral(" \"") + name + QStringLiteral("\"") +
                       QStringLiteral(" 吗？此操作将永久清除本地聊天记录。"));
    QPushButton* cancel = dialog->addAction(QStringLiteral("取消"));
    QPushButton* confirm = dialog->addAction(QStringLiteral("确定"));
    confirm->setObjectName(QStringLiteral("confirmAction"));
    makeRed(confirm, true);
    nav->showDialog(dialog);
    confirm->setFocus();
    QPointer<AlertDialog> guard(dialog);
    connect(cancel, &QPushButton::clicked, this, [guard] { close(guard); });
    connect(confirm, &QPushButton::clicked, this, [this, guard, id, isGroup] {
        runDetached(deletePressed(guard, id, isGroup), lcWs(), QStringLiteral("[Home] Delete"));
    });
}

QCoro::Task<void> HomeController::deletePressed(QPointer<AlertDialog> dialog, QString id,
                                                bool isGroup)
{
    if (!m_chat)
        co_return;
    QPointer<QWidget> page(m_page); // the controller goes with it
    holdAction(dialog, QStringLiteral("confirmAction")); // the dialog stays open meanwhile
    // Only leaving a group yields a result, so removing a contact is always reported as success.
    bool ok = true;
    if (isGroup)
        ok = co_await m_chat->leaveGroup(id);
    else
        co_await m_chat->removeContact(id);
    if (!Navigator::isShown(page))
        co_return;
    close(dialog);
    // Shown after the dialog closes: green for success, red for failure.
    showSnackBar(m_page, ok ? QStringLiteral("已成功操作") : QStringLiteral("操作失败，请重试"),
                 4000, true, color(ok ? green : red));
}

void HomeController::confirmLogout()
{
    Navigator* nav = Navigator::of(m_page);
    if (!nav)
        return;
    AlertDialog* dialog = newDialog(QStringLiteral("退出登录"));
    dialog->setObjectName(QStringLiteral("logoutDialog"));
    setContentText(dialog, QStringLiteral("确定要退出当前账号吗？"));
    QPushButton* cancel = dialog->addAction(QStringLiteral("取消"));
    QPushButton* logout = dialog->addAction(QStringLiteral("退出"));
    logout->setObjectName(QStringLiteral("logoutAction"));
    makeRed(logout, false);
    nav->showDialog(dialog);
    // Cancel takes the focus, so pressing Enter doesn't log out.
    cancel->setFocus();
    QPointer<AlertDialog> guard(dialog);
    connect(cancel, &QPushButton::clicked, this, [guard] { close(guard); });
    connect(logout, &QPushButton::clicked, this, [this, guard] {
        // The dialog closes before the logout starts. The logout is not awaited, and its errors
        // are only logged.
        close(guard);
        if (m_auth)
            runDetached(m_auth->logout(), lcAuth(), QStringLiteral("Logout"));
    });
}

QCoro::Task<void> HomeController::uploadAvatar()
{
    FileSelectorPlugin* picker = plugin<FileSelectorPlugin>();
    if (!picker || !m_chat)
        co_return;
    QPointer<QWidget> page(m_page); // the controller goes with it
    // On the desktop the chosen file is used as it is (no resizing or recompression).
    const std::optional<QString> path = picker->pickImage();
    if (!path || !Navigator::isShown(page))
        co_return;
    // This snack bar lasts 1000 ms; the outcome gets its own message.
    showSnackBar(m_page, QStringLiteral("正在上传头像..."), 1000);
    QPointer<ChatService> chat = m_chat;
    const std::optional<Json> reply =
        co_await chat->uploadFile(*path, QStringLiteral("avatar.jpg"));
    // At this point only the page and the service need to exist. The failure message below also
    // needs the page to be shown.
    if (!page || !chat)
        co_return;
    const Json* url = nullptr;
    // The upload counts as done only when the reply is a JSON object with a string "url" member.
    // `url` points into `reply`, which stays alive to the end of the coroutine.
    if (reply && reply->is_object()) {
        const auto it = reply->find("url");
        if (it != reply->end() && it->is_string())
            url = &*it;
    }
    if (!url) {
        if (Navigator::isShown(page))
            showSnackBar(m_page, QStringLiteral("头像上传失败"), 4000);
        co_return;
    }
    // The avatar is saved with the returned URL. A failed save after a good upload gets its own
    // message.
    const bool saved = co_await chat->updateAvatar(QString::fromStdString(url->get<std::string>()));
    if (!Navigator::isShown(page))
        co_return;
    showSnackBar(
        m_page, saved ? QStringLiteral("头像更新成功") : QStringLiteral("头像上传成功，但保存失败"),
        4000);
}
