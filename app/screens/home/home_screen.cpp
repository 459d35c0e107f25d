/*
 * Builds the logged-in home page and wires it to its HomeController, which holds the tab, session
 * and account state and performs most of the actions. The constructor lays out the header, the id
 * card, a stacked widget holding both lists and their empty placeholders, and the bottom bar. It
 * then connects user input to the controller, and the controller's signals back to refreshHeader,
 * showTab and showList. The two HomeListModels wrap the chat service's contact and group models,
 * and the stack shows the list or placeholder that matches the current tab and its row count. The
 * controller's setUp waits until the page is shown.
 */
#include "home_screen.h"

#include "core/logging.h"
#include "core/screen_palette.h"
#include "screens/home/call_router.h"
#include "screens/home/home_controller.h"
#include "screens/home/home_list_model.h"
#include "screens/home/home_routes.h"
#include "services/chat_service.h"
#include "services/run_detached.h"
#include "widgets/appearance.h"
#include "widgets/avatar_cache.h"
#include "widgets/painted_controls.h"
#include "widgets/popup_menu.h"
#include "widgets/row_list_view.h"

#include <QHBoxLayout>
#include <QPointer>
#include <QStackedWidget>
#include <QTimer>
#include <QVBoxLayout>

using namespace ScreenPalette;

namespace {

// Code points for the icon font. Each tab passes BarButton an outline glyph and a selected glyph,
// and the add button swaps between the contact and group glyphs in showTab.
constexpr char32_t kPersonIcon = 0xF0071;        // own avatar placeholder; contacts tab, selected
constexpr char32_t kPersonOutlineIcon = 0xF006C; // contacts tab
constexpr char32_t kPeopleOutlineIcon = 0xF0D9;  // groups tab
constexpr char32_t kGroupIcon = 0xF7C6;          // groups tab, selected
constexpr char32_t kAddContactIcon = 0xF006A;
constexpr char32_t kAddGroupIcon = 0xF7C5;
constexpr char32_t kAiIcon = 0xF596;
constexpr char32_t kMenuIcon = 0xF8DC;
constexpr char32_t kAvatarMenuIcon = 0xF60B;
constexpr char32_t kLogoutIcon = 0xF88B;
constexpr char32_t kIdIcon = 0xF762;
constexpr char32_t kCopyIcon = 0xF66C;
constexpr char32_t kEmptyContactsIcon = 0xF005D;
constexpr char32_t kEmptyGroupsIcon = 0xF0B0;

// Read at each use rather than cached, so applyTheme picks up the current appearance after
// Appearance::changed.
bool isDark()
{
    return Appearance::instance()->isDark();
}

// A header control whose tooltip is its accessible name.
void nameHeaderButton(QAbstractButton* b, const QString& objectName, const QString& label)
{
    b->setObjectName(objectName);
    b->setAccessibleName(label);
    b->setToolTip(label);
}

} // namespace

// The controller is created in the initialiser list because the list models below are built from
// its chat service and every connection further down targets it.
HomeScreen::HomeScreen(QWidget* parent) : QWidget(parent), m_controller(new HomeController(this))
{
    setObjectName(QStringLiteral("homeScreen"));

    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);

    // Header.
    auto* header = new QHBoxLayout();
    header->setContentsMargins(24, 16, 12, 0);
    header->setSpacing(0);
    m_avatar = new AvatarButton(42, 14, kPersonIcon, this);
    nameHeaderButton(m_avatar, QStringLiteral("ownAvatar"), QStringLiteral("上传头像"));
    m_title = new StatusTitle(this);
    m_title->setObjectName(QStringLiteral("headerTitle"));
    m_menuButton = new CardIconButton(42, 12, kMenuIcon, 20, this);
    nameHeaderButton(m_menuButton, QStringLiteral("menuButton"), QStringLiteral("菜单"));
    header->addWidget(m_avatar);
    header->addSpacing(12);
    header->addWidget(m_title, 1);
    header->addWidget(m_menuButton);
    column->addLayout(header);
    column->addSpacing(12);

    // Id card.
    auto* idRow = new QHBoxLayout();
    idRow->setContentsMargins(24, 0, 24, 0);
    m_idCard = new CopyCard(kIdIcon, kCopyIcon, this);
    m_idCard->setObjectName(QStringLiteral("idCard"));
    m_idCard->setAccessibleName(QStringLiteral("复制 ID"));
    idRow->addWidget(m_idCard);
    column->addLayout(idRow);
    column->addSpacing(16);

    // The lists and their placeholders.
    m_lists = new QStackedWidget(this);
    // Without a chat service both models get a null source and stay empty, so showList picks the
    // placeholders.
    ChatService* chat = m_controller->chat();
    m_contactsModel = new HomeListModel(chat ? chat->contactListModel() : nullptr, this);
    m_groupsModel = new HomeListModel(chat ? chat->groupListModel() : nullptr, this);
    // Each list gets its own HomeRowDelegate, built with that view, and the model it shows; the
    // label becomes the view's accessible name.
    const auto newList = [this](HomeListModel* model, const QString& objectName,
                                const QString& label) {
        auto* view = new RowListView(m_lists);
        view->setObjectName(objectName);
        view->setAccessibleName(label);
        view->setModel(model);
        view->setItemDelegate(new HomeRowDelegate(view));
        return view;
    };
    m_contactsView =
        newList(m_contactsModel, QStringLiteral("contactList"), QStringLiteral("联系人"));
    m_groupsView = newList(m_groupsModel, QStringLiteral("groupList"), QStringLiteral("群聊"));
    m_contactsEmpty =
        new EmptyPlaceholder(QStringLiteral("还没有联系人"), QStringLiteral("点击底部添加好友"),
                             kEmptyContactsIcon, m_lists);
    m_contactsEmpty->setObjectName(QStringLiteral("contactsEmpty"));
    m_groupsEmpty =
        new EmptyPlaceholder(QStringLiteral("还没有群聊"), QStringLiteral("点击底部创建群聊"),
                             kEmptyGroupsIcon, m_lists);
    m_groupsEmpty->setObjectName(QStringLiteral("groupsEmpty"));
    // showList picks pages by widget pointer, not by index, so the order they are added in does
    // not matter.
    m_lists->addWidget(m_contactsView);
    m_lists->addWidget(m_contactsEmpty);
    m_lists->addWidget(m_groupsView);
    m_lists->addWidget(m_groupsEmpty);
    column->addWidget(m_lists, 1);

    // Bottom bar.
    m_bottomBar = new QWidget(this);
    m_bottomBar->setObjectName(QStringLiteral("bottomBar"));
    // The bar's fixed 90 px height matches the 90 px height given to each of its buttons.
    m_bottomBar->setFixedHeight(90);
    m_bottomBar->setAutoFillBackground(true);
    auto* bar = new QHBoxLayout(m_bottomBar);
    bar->setContentsMargins(8, 0, 16, 0);
    bar->setSpacing(0);
    // The two tabs are 100 px wide and the AI button 80 px; the stretch after them pushes the add
    // button to the right edge.
    m_contactsTab = new BarButton(BarButton::Kind::tab, QStringLiteral("联系人"),
                                  kPersonOutlineIcon, kPersonIcon, m_bottomBar);
    m_contactsTab->setObjectName(QStringLiteral("contactsTab"));
    m_contactsTab->setFixedSize(100, 90);
    m_groupsTab = new BarButton(BarButton::Kind::tab, QStringLiteral("群聊"), kPeopleOutlineIcon,
                                kGroupIcon, m_bottomBar);
    m_groupsTab->setObjectName(QStringLiteral("groupsTab"));
    m_groupsTab->setFixedSize(100, 90);
    m_aiButton =
        new BarButton(BarButton::Kind::entry, QStringLiteral("AI"), kAiIcon, kAiIcon, m_bottomBar);
    m_aiButton->setObjectName(QStringLiteral("aiButton"));
    m_aiButton->setAccessibleName(QStringLiteral("AI 助手"));
    m_aiButton->setFixedSize(80, 90);
    // Starts as the contacts variant; showTab swaps its icon and name for the groups tab.
    m_addButton = new BarButton(BarButton::Kind::add, QStringLiteral("添加联系人"), kAddContactIcon,
                                kAddContactIcon, m_bottomBar);
    m_addButton->setObjectName(QStringLiteral("addButton"));
    bar->addWidget(m_contactsTab);
    bar->addWidget(m_groupsTab);
    bar->addWidget(m_aiButton);
    bar->addStretch(1);
    bar->addWidget(m_addButton);
    column->addWidget(m_bottomBar);

    // Natural focus order: header, id card, list, bottom bar.
    setTabOrder(m_avatar, m_menuButton);
    setTabOrder(m_menuButton, m_idCard);
    setTabOrder(m_idCard, m_contactsView);
    setTabOrder(m_contactsView, m_groupsView);
    setTabOrder(m_groupsView, m_contactsTab);
    setTabOrder(m_contactsTab, m_groupsTab);
    setTabOrder(m_groupsTab, m_aiButton);
    setTabOrder(m_aiButton, m_addButton);

    // The user's actions go to the controller.
    HomeController* c = m_controller;
    // uploadAvatar returns a task that runDetached starts without awaiting, passing the lcWs
    // category and a tag. The menu's avatar entry starts the same task.
    connect(m_avatar, &QAbstractButton::clicked, c,
            [c] { runDetached(c->uploadAvatar(), lcWs(), QStringLiteral("[Avatar] Upload")); });
    connect(m_menuButton, &QAbstractButton::clicked, this, &HomeScreen::openMenu);
    connect(m_idCard, &QAbstractButton::clicked, c, &HomeController::copyId);
    // Tab 0 is contacts and tab 1 is groups. The screen never flips its own tabs: the controller
    // emits tabChanged, which runs showTab.
    connect(m_contactsTab, &QAbstractButton::clicked, c, [c] { c->setTab(0); });
    connect(m_groupsTab, &QAbstractButton::clicked, c, [c] { c->setTab(1); });
    connect(m_aiButton, &QAbstractButton::clicked, this,
            [this] { HomeRoutes::pushAIAssistant(this); });
    connect(m_addButton, &QAbstractButton::clicked, c, &HomeController::add);
    // Builds the handler for one list. It reads the id from the row as the model has it at click
    // time, then opens the group or the contact. A row outside 0..rowCount-1, such as one removed
    // since the click, is ignored.
    const auto open = [this, c](HomeListModel* model, bool isGroup) {
        return [model, c, isGroup](const QModelIndex& index) {
            if (index.row() < 0 || index.row() >= model->rowCount())
                return;
            const QString id = model->row(index.row()).id;
            if (isGroup)
                c->openGroup(id);
            else
                c->openContact(id);
        };
    };
    // Passes the row's id, its name and whether it is a group to the controller, which shows the
    // menu.
    const auto contextMenuOf = [c](HomeListModel* model, bool isGroup) {
        return [model, c, isGroup](const QModelIndex& index) {
            const HomeRow& row = model->row(index.row());
            c->showContextMenu(row.id, row.name, isGroup);
        };
    };
    // Contact rows have no buttons, so a click drops its position and opens the row. Group clicks
    // go to onGroupClicked, which hit-tests the conference buttons. rowActivated carries no
    // position, so it always opens the row.
    connect(m_contactsView, &RowListView::rowClicked, this,
            [open = open(m_contactsModel, false)](const QModelIndex& index, const QPoint&) {
                open(index);
            });
    connect(m_contactsView, &RowListView::rowActivated, this, open(m_contactsModel, false));
    connect(m_contactsView, &RowListView::rowContextRequested, this,
            contextMenuOf(m_contactsModel, false));
    connect(
        m_groupsView, &RowListView::rowClicked, this,
        [this](const QModelIndex& index, const QPoint& pos) { onGroupClicked(index.row(), pos); });
    connect(m_groupsView, &RowListView::rowActivated, this, open(m_groupsModel, true));
    connect(m_groupsView, &RowListView::rowContextRequested, this,
            contextMenuOf(m_groupsModel, true));
    // A row's picture arrived: repaint the list (rows read the cache as they paint).
    connect(AvatarCache::instance(), &AvatarCache::settled, this, [this] {
        m_contactsView->viewport()->update();
        m_groupsView->viewport()->update();
    });

    // What the page shows follows the controller and the appearance.
    // A list empties or fills: the placeholder comes or goes.
    for (HomeListModel* model : {m_contactsModel, m_groupsModel}) {
        connect(model, &QAbstractItemModel::rowsInserted, this, &HomeScreen::showList);
        connect(model, &QAbstractItemModel::rowsRemoved, this, &HomeScreen::showList);
        connect(model, &QAbstractItemModel::modelReset, this, &HomeScreen::showList);
    }
    // A session or account change redraws the name, the connection status, the avatar and the id
    // card.
    connect(c, &HomeController::sessionChanged, this, &HomeScreen::refreshHeader);
    connect(c, &HomeController::accountChanged, this, &HomeScreen::refreshHeader);
    connect(c, &HomeController::tabChanged, this, &HomeScreen::showTab);
    connect(Appearance::instance(), &Appearance::changed, this, &HomeScreen::applyTheme);

    // Initial state. showTab also calls showList, so the right list or placeholder is up before
    // the first paint. applyTheme sets the palettes, and refreshHeader fills the header from the
    // controller.
    showTab();
    applyTheme();
    refreshHeader();
}

HomeScreen::~HomeScreen() = default;

// The accessors below read the controller and its call router; the screen itself keeps none of
// this state.
int HomeScreen::currentTab() const
{
    return m_controller->tab();
}

bool HomeScreen::isCallScreenOpen() const
{
    return m_controller->router()->isCallScreenOpen();
}

bool HomeScreen::isInConference() const
{
    return m_controller->router()->isInConference();
}

bool HomeScreen::isSetUp() const
{
    return m_controller->router()->isSetUp();
}

void HomeScreen::applyTheme()
{
    // The page and the bottom bar both fill their backgrounds, so each gets the new Window colour.
    // The list viewports are repainted as well, so their rows are redrawn for the new appearance.
    const bool dark = isDark();
    QPalette pal = palette();
    pal.setColor(QPalette::Window, pageBackground(dark));
    setPalette(pal);
    setAutoFillBackground(true);
    QPalette barPal = m_bottomBar->palette();
    barPal.setColor(QPalette::Window, dark ? color(duskSurface) : color(white));
    m_bottomBar->setPalette(barPal);
    update();
    m_contactsView->viewport()->update();
    m_groupsView->viewport()->update();
}

// A zero-delay timer queues setUp on the controller, so it runs after this event returns and the
// first frame is drawn. It runs on every show event, not only the first.
void HomeScreen::showEvent(QShowEvent* event)
{
    QWidget::showEvent(event);
    // After the first frame has been drawn.
    QTimer::singleShot(0, m_controller, &HomeController::setUp);
}

void HomeScreen::refreshHeader()
{
    // The title shows the user name and one of the two status labels, chosen by isConnected.
    m_title->set(m_controller->userName(), m_controller->isConnected(), QStringLiteral("在线"),
                 QStringLiteral("连接中..."));
    m_avatar->setUrl(m_controller->avatarUrl());
    m_idCard->setValue(m_controller->userId());
}

// Chooses by the current tab, then by row count. For example, tab 1 with zero groups shows
// m_groupsEmpty, and a first inserted group switches to m_groupsView. It runs on changes to either
// model, including the hidden one; it then just reselects the current tab's page.
void HomeScreen::showList()
{
    const bool contacts = m_controller->tab() == 0;
    HomeListModel* model = contacts ? m_contactsModel : m_groupsModel;
    QWidget* list = contacts ? static_cast<QWidget*>(m_contactsView) : m_groupsView;
    QWidget* empty = contacts ? static_cast<QWidget*>(m_contactsEmpty) : m_groupsEmpty;
    m_lists->setCurrentWidget(model->rowCount() > 0 ? list : empty);
}

// Checks exactly one tab, switches the add button between adding a contact and creating a group,
// and shows the tab's list.
void HomeScreen::showTab()
{
    const bool contacts = m_controller->tab() == 0;
    m_contactsTab->setChecked(contacts);
    m_groupsTab->setChecked(!contacts);
    m_addButton->setIcon(contacts ? kAddContactIcon : kAddGroupIcon);
    m_addButton->setAccessibleName(contacts ? QStringLiteral("添加联系人")
                                            : QStringLiteral("创建群聊"));
    // The tooltip follows the accessible name, the same rule nameHeaderButton keeps for the header
    // buttons.
    m_addButton->setToolTip(m_addButton->accessibleName());
    showList();
}

// Maps the click to a part of the row. The view's rect for the row goes to
// HomeRowDelegate::hitTest with isGroup true. A hit on the voice button starts an audio conference
// for that group, a hit on the video button a video conference, and anywhere else opens the group.
void HomeScreen::onGroupClicked(int row, const QPoint& pos)
{
    if (row < 0 || row >= m_groupsModel->rowCount())
        return;
    const HomeRow& group = m_groupsModel->row(row);
    const QRect rect = m_groupsView->visualRect(m_groupsModel->index(row));
    switch (HomeRowDelegate::hitTest(rect, pos, true)) {
    case HomeRowDelegate::Part::voiceButton:
        m_controller->startConference(group.id, group.name, ConferenceMode::audio);
        break;
    case HomeRowDelegate::Part::videoButton:
        m_controller->startConference(group.id, group.name, ConferenceMode::video);
        break;
    case HomeRowDelegate::Part::row:
        m_controller->openGroup(group.id);
        break;
    }
}

// Builds a new menu for each press, anchored to the menu button, with the avatar and logout
// entries. The chosen handler holds the controller through a QPointer, so a choice made after the
// controller is gone does nothing.
void HomeScreen::openMenu()
{
    auto* menu = new PopupMenu(
        {{QStringLiteral("avatar"), QStringLiteral("上传头像"), kAvatarMenuIcon,
          currentTheme().colorScheme.onSurface},
         {QStringLiteral("logout"), QStringLiteral("退出登录"), kLogoutIcon, color(red)}},
        m_menuButton);
    menu->setObjectName(QStringLiteral("homeMenu"));
    menu->setAccessibleName(QStringLiteral("菜单"));
    QPointer<HomeController> controller(m_controller);
    menu->onChosen = [controller](const QString& value) {
        if (!controller)
            return;
        if (value == QLatin1String("avatar"))
            runDetached(controller->uploadAvatar(), lcWs(), QStringLiteral("[Avatar] Upload"));
        else if (value == QLatin1String("logout"))
            controller->confirmLogout();
    };
    // 48 below the button's top edge, its right edge under the button's.
    menu->popUp(m_menuButton->mapToGlobal(QPoint(m_menuButton->width(), 48)));
}
