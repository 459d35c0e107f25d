#include "home_screen.h"

#include "core/app_constants.h"
#include "core/logging.h"
#include "core/screen_palette.h"
#include "screens/call_common/call_controls.h"
#include "screens/home/home_chat_source.h"
#include "screens/home/home_dialogs.h"
#include "screens/home/home_list_model.h"
#include "screens/home/home_routes.h"
#include "screens/navigation/navigator.h"
#include "screens/navigation/snack_bar.h"
#include "screens/service_scope.h"
#include "services/auth_service.h"
#include "services/chat_service.h"
#include "services/conference_service.h"
#include "services/webrtc_service.h"
#include "widgets/alert_dialog.h"
#include "widgets/appearance.h"
#include "widgets/avatar_cache.h"
#include "widgets/icons.h"
#include "widgets/row_list_view.h"

#include <QAbstractButton>
#include <QApplication>
#include <QClipboard>
#include <QFontDatabase>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPainterPath>
#include <QStackedWidget>
#include <QTimer>
#include <QVBoxLayout>
#include <plugins/file_selector_plugin.h>
#include <plugins/plugin_registry.h>

using namespace ScreenPalette;

namespace {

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

QFont textFont(double size, int weight)
{
    return TextStyle{.color = std::nullopt, .fontSize = size, .fontWeight = weight}.font(
        QApplication::font());
}

bool isDark()
{
    return Appearance::instance()->isDark();
}

QColor barColor(bool dark)
{
    return dark ? color(duskSurface) : color(white);
}

QString css(const QColor& c)
{
    return c.name(QColor::HexArgb);
}

// Work nobody waits for: its failure is written to the debug console and goes no
// further.
template <class T>
QCoro::Task<void> runDetached(QCoro::Task<T> task, const QLoggingCategory& category(),
                              const char* what)
{
    try {
        co_await std::move(task);
    } catch (const std::exception& e) {
        qCWarning(category).noquote() << what << e.what();
    }
}

// Hover, press and keyboard focus overlay of a painted control.
void paintOverlay(QPainter& p, const QAbstractButton* b, const QPainterPath& shape,
                  const QColor& base)
{
    double alpha = 0;
    if (b->isDown())
        alpha = 0.12;
    else if (b->hasFocus())
        alpha = 0.12;
    else if (b->underMouse())
        alpha = 0.06;
    if (alpha > 0) {
        QColor c = base;
        c.setAlphaF(alpha);
        p.fillPath(shape, c);
    }
}

QPainterPath rounded(const QRectF& r, double radius)
{
    QPainterPath path;
    path.addRoundedRect(r, radius, radius);
    return path;
}

// A painted control that takes clicks, keyboard focus and hover.
void makeClickable(QAbstractButton* b)
{
    b->setCursor(Qt::PointingHandCursor);
    b->setFocusPolicy(Qt::StrongFocus);
    b->setAttribute(Qt::WA_Hover);
}

// A 42 x 42 header button whose tooltip is its accessible name.
void setUpHeaderButton(QAbstractButton* b, const QString& objectName, const QString& label)
{
    b->setObjectName(objectName);
    b->setAccessibleName(label);
    b->setToolTip(label);
    b->setFixedSize(42, 42);
    makeClickable(b);
}

// The style of a label in the page's text colour.
QString onSurfaceLabelCss()
{
    return QStringLiteral("color: %1; background: transparent;")
        .arg(css(currentTheme().colorScheme.onSurface));
}

// The chat page `route` (if one was pushed) leaves no active chat behind once popped.
void clearActiveChatOnPop(Route* route, QObject* context, ChatService* session)
{
    if (!route)
        return;
    QPointer<ChatService> chat = session;
    QObject::connect(route, &Route::popped, context, [chat] {
        if (chat)
            chat->setActiveChat(std::nullopt);
    });
}

// The header menu: two entries of 48 px, each an icon, a 10 px gap and a label.
class HomeMenu : public QWidget {
public:
    struct Item {
        QString value;
        QString label;
        char32_t icon;
        QColor color;
    };

    HomeMenu(const QList<Item>& items, QWidget* parent)
        : QWidget(parent, Qt::Popup | Qt::FramelessWindowHint | Qt::NoDropShadowWindowHint)
    {
        setObjectName(QStringLiteral("homeMenu"));
        setAccessibleName(QStringLiteral("菜单"));
        setAttribute(Qt::WA_TranslucentBackground);
        setAttribute(Qt::WA_DeleteOnClose);
        auto* column = new QVBoxLayout(this);
        column->setContentsMargins(0, 8, 0, 8);
        column->setSpacing(0);
        for (const Item& item : items) {
            auto* b = new Entry(item, this);
            column->addWidget(b);
            m_entries << b;
            connect(b, &QAbstractButton::clicked, this, [this, value = item.value] {
                const auto chosen = onChosen;
                close();
                if (chosen)
                    chosen(value);
            });
        }
        setFixedWidth(180);
    }

    std::function<void(const QString&)> onChosen;

protected:
    void showEvent(QShowEvent*) override
    {
        if (!m_entries.isEmpty())
            m_entries.first()->setFocus(Qt::PopupFocusReason);
    }
    void keyPressEvent(QKeyEvent* e) override
    {
        if (e->key() == Qt::Key_Down || e->key() == Qt::Key_Up) {
            const int at = int(m_entries.indexOf(focusWidget()));
            const int n = int(m_entries.size());
            const int next = at < 0 ? 0 : (at + (e->key() == Qt::Key_Down ? 1 : n - 1)) % n;
            m_entries[next]->setFocus(Qt::TabFocusReason);
            return;
        }
        if (e->key() == Qt::Key_Escape) {
            close();
            return;
        }
        QWidget::keyPressEvent(e);
    }
    void paintEvent(QPaintEvent*) override
    {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        const QRectF r = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
        p.fillPath(rounded(r, 16), currentTheme().colorScheme.surfaceAt(3));
        QColor edge = currentTheme().colorScheme.onSurface;
        edge.setAlphaF(0.08);
        p.setPen(edge);
        p.drawPath(rounded(r, 16));
    }

private:
    class Entry : public QAbstractButton {
    public:
        Entry(const Item& item, QWidget* parent) : QAbstractButton(parent), m_item(item)
        {
            setObjectName(QStringLiteral("menu_") + item.value);
            setText(item.label);
            setAccessibleName(item.label);
            setFixedHeight(48);
            makeClickable(this);
        }

    protected:
        void keyPressEvent(QKeyEvent* e) override
        {
            if (e->key() == Qt::Key_Return || e->key() == Qt::Key_Enter) {
                click();
                return;
            }
            QAbstractButton::keyPressEvent(e);
        }
        void paintEvent(QPaintEvent*) override
        {
            QPainter p(this);
            p.setRenderHint(QPainter::Antialiasing);
            paintOverlay(p, this, rounded(rect(), 0), currentTheme().colorScheme.onSurface);
            const QRect icon(16, (height() - 20) / 2, 20, 20);
            Icons::paint(p, icon, m_item.icon, m_item.color, 20);
            p.setFont(textFont(14, 400));
            p.setPen(m_item.color);
            p.drawText(QRect(icon.right() + 1 + 10, 0, width() - icon.right() - 10 - 16, height()),
                       Qt::AlignLeft | Qt::AlignVCenter, m_item.label);
        }

    private:
        Item m_item;
    };

    QList<QAbstractButton*> m_entries;
};

} // namespace

// ---------------------------------------------------------------------------------
// Header, id card, bottom bar and placeholder pieces.

// The own avatar, 42 x 42: the picture when there is one, else the placeholder box.
class HomeScreen::AvatarButton : public QAbstractButton {
public:
    explicit AvatarButton(QWidget* parent) : QAbstractButton(parent)
    {
        setUpHeaderButton(this, QStringLiteral("ownAvatar"), QStringLiteral("上传头像"));
        connect(AvatarCache::instance(), &AvatarCache::settled, this, [this](const QString& url) {
            if (url == m_url)
                update();
        });
    }

    void setUrl(const QString& url)
    {
        if (url == m_url)
            return;
        m_url = url;
        update();
    }
    QString url() const { return m_url; }
    // Whether the picture (not the placeholder) is drawn.
    bool showsPicture() const { return !picture().isNull(); }

protected:
    QImage picture() const
    {
        if (m_url.isEmpty())
            return {};
        return AvatarCache::instance()->picture(m_url, int(42 * devicePixelRatioF() + 0.5));
    }

    void paintEvent(QPaintEvent*) override
    {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        p.setRenderHint(QPainter::SmoothPixmapTransform);
        const QPainterPath shape = rounded(QRectF(rect()), 14);
        const QImage image = picture();
        if (!image.isNull()) {
            p.setClipPath(shape);
            p.drawImage(QRectF(rect()), image);
            p.setClipping(false);
        } else {
            const bool dark = isDark();
            p.fillPath(shape, letterAvatarBackground(dark));
            Icons::paint(p, rect(), kPersonIcon, accent(dark), 22);
        }
        paintOverlay(p, this, shape, currentTheme().colorScheme.onSurface);
    }

private:
    QString m_url;
};

// The user name, the connection dot and the status text, bottom-aligned. The name
// gives up width first.
class HomeScreen::HeaderTitle : public QWidget {
public:
    explicit HeaderTitle(QWidget* parent) : QWidget(parent)
    {
        setObjectName(QStringLiteral("headerTitle"));
        setFixedHeight(42);
        setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    }

    void set(const QString& name, bool connected)
    {
        if (name == m_name && connected == m_connected)
            return;
        m_name = name;
        m_connected = connected;
        setAccessibleName(m_name + QStringLiteral("，") + status());
        update();
    }
    QString name() const { return m_name; }
    QString status() const
    {
        return m_connected ? QStringLiteral("在线") : QStringLiteral("连接中...");
    }
    bool connected() const { return m_connected; }

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        p.setRenderHint(QPainter::TextAntialiasing);
        const QFont nameFont = textFont(22, 700);
        const QFont statusFont = textFont(12, 400);
        const QFontMetrics nm(nameFont);
        const QFontMetrics sm(statusFont);
        const QString statusText = status();
        const int statusWidth = sm.horizontalAdvance(statusText);
        const int tail = 8 + 8 + 4 + statusWidth;
        const int nameWidth = qMax(0, qMin(nm.horizontalAdvance(m_name), width() - tail));
        const int bottom = height();

        p.setFont(nameFont);
        p.setPen(currentTheme().colorScheme.onSurface);
        p.drawText(QRect(0, bottom - nm.height(), nameWidth, nm.height()),
                   Qt::AlignLeft | Qt::AlignVCenter,
                   nm.elidedText(m_name, Qt::ElideRight, nameWidth));

        int x = nameWidth + 8;
        p.setPen(Qt::NoPen);
        p.setBrush(color(m_connected ? onlineGreen : alertRed));
        p.drawEllipse(QRectF(x, bottom - 5 - 8, 8, 8));
        x += 8 + 4;
        p.setFont(statusFont);
        p.setPen(withOpacity(slate, 0.6));
        p.drawText(QRect(x, bottom - 2 - sm.height(), statusWidth + 2, sm.height()),
                   Qt::AlignLeft | Qt::AlignVCenter, statusText);
    }

private:
    QString m_name;
    bool m_connected = false;
};

// The card with the user id; a click copies it.
class HomeScreen::IdCard : public QAbstractButton {
public:
    explicit IdCard(QWidget* parent) : QAbstractButton(parent)
    {
        setObjectName(QStringLiteral("idCard"));
        setAccessibleName(QStringLiteral("复制 ID"));
        makeClickable(this);
        setFixedHeight(14 + 20 + 14);
        setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    }

    void setId(const QString& id)
    {
        if (id == m_id)
            return;
        m_id = id;
        setAccessibleDescription(id);
        update();
    }
    QString id() const { return m_id; }

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        const bool dark = isDark();
        const QPainterPath shape = rounded(QRectF(rect()), 14);
        p.fillPath(shape, cardSurface(dark));
        paintOverlay(p, this, shape, currentTheme().colorScheme.onSurface);
        const QRect inner = rect().adjusted(14, 14, -14, -14);
        const QRect idIcon(inner.left(), inner.center().y() - 9, 20, 20);
        Icons::paint(p, idIcon, kIdIcon, withOpacity(slate, 0.4), 20);
        const QRect copy(inner.right() + 1 - 16, inner.center().y() - 7, 16, 16);
        Icons::paint(p, copy, kCopyIcon, withOpacity(slate, 0.3), 16);
        QFont mono = QFontDatabase::systemFont(QFontDatabase::FixedFont);
        mono.setPixelSize(12);
        p.setFont(mono);
        QColor text = currentTheme().colorScheme.onSurface;
        text.setAlphaF(0.6);
        p.setPen(text);
        const QRect textRect(idIcon.right() + 1 + 10, inner.top(),
                             copy.left() - idIcon.right() - 11, inner.height());
        p.drawText(textRect, Qt::AlignLeft | Qt::AlignVCenter,
                   QFontMetrics(mono).elidedText(m_id, Qt::ElideRight, textRect.width()));
    }

private:
    QString m_id;
};

// The bottom bar's controls: the two tabs (checkable), the AI entry and the add button.
class HomeScreen::BarButton : public QAbstractButton {
public:
    enum class Kind { tab, ai, add };

    BarButton(Kind kind, const QString& label, char32_t icon, char32_t selectedIcon,
              QWidget* parent)
        : QAbstractButton(parent), m_kind(kind), m_icon(icon), m_selectedIcon(selectedIcon)
    {
        setText(label);
        setAccessibleName(label);
        setToolTip(kind == Kind::add ? label : QString());
        makeClickable(this);
        setCheckable(kind == Kind::tab);
        switch (kind) {
        case Kind::tab:
            setFixedSize(100, 90);
            break;
        case Kind::ai:
            setFixedSize(80, 90);
            break;
        case Kind::add:
            setFixedSize(12 + 28 + 12, 12 + 28 + 12);
            break;
        }
    }

    void setIcon(char32_t icon)
    {
        m_icon = icon;
        update();
    }
    char32_t icon() const { return m_icon; }

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        p.setRenderHint(QPainter::TextAntialiasing);
        const bool dark = isDark();
        const QColor accentColor = accent(dark);
        if (m_kind == Kind::add) {
            QPainterPath circle;
            circle.addEllipse(QRectF(rect()));
            p.fillPath(circle, withOpacity(accentColor.rgba(), 0.10));
            paintOverlay(p, this, circle, accentColor);
            Icons::paint(p, rect(), m_icon, accentColor, 28);
            return;
        }
        const bool selected = m_kind == Kind::tab && isChecked();
        const QColor c = selected ? accentColor : withOpacity(slate, 0.4);
        paintOverlay(p, this, rounded(QRectF(rect()), 16), currentTheme().colorScheme.onSurface);
        const QFont label = textFont(12, selected ? 700 : 400);
        const QFontMetrics fm(label);
        const int block = 32 + 4 + fm.height();
        const int top = (height() - block) / 2;
        Icons::paint(p, QRect((width() - 32) / 2, top, 32, 32), selected ? m_selectedIcon : m_icon,
                     c, 32);
        p.setFont(label);
        p.setPen(c);
        p.drawText(QRect(0, top + 32 + 4, width(), fm.height()), Qt::AlignCenter, text());
    }

private:
    Kind m_kind;
    char32_t m_icon;
    char32_t m_selectedIcon;
};

// What an empty list shows: icon, title and subtitle, centred.
class HomeScreen::EmptyPlaceholder : public QWidget {
public:
    EmptyPlaceholder(const QString& title, const QString& subtitle, char32_t icon, QWidget* parent)
        : QWidget(parent), m_title(title), m_subtitle(subtitle), m_icon(icon)
    {
        setAccessibleName(title);
        setAccessibleDescription(subtitle);
    }
    QString title() const { return m_title; }

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        p.setRenderHint(QPainter::TextAntialiasing);
        const QFont titleFont = textFont(16, 500);
        const QFont subFont = textFont(13, 400);
        const int th = QFontMetrics(titleFont).height();
        const int sh = QFontMetrics(subFont).height();
        const int block = 64 + 16 + th + 6 + sh;
        int y = (height() - block) / 2;
        Icons::paint(p, QRect((width() - 64) / 2, y, 64, 64), m_icon, withOpacity(slate, 0.15), 64);
        y += 64 + 16;
        p.setFont(titleFont);
        p.setPen(withOpacity(slate, 0.4));
        p.drawText(QRect(0, y, width(), th), Qt::AlignCenter, m_title);
        y += th + 6;
        p.setFont(subFont);
        p.setPen(withOpacity(slate, 0.3));
        p.drawText(QRect(0, y, width(), sh), Qt::AlignCenter, m_subtitle);
    }

private:
    QString m_title;
    QString m_subtitle;
    char32_t m_icon;
};

// ---------------------------------------------------------------------------------

HomeScreen::HomeScreen(QWidget* parent) : QWidget(parent)
{
    setObjectName(QStringLiteral("homeScreen"));
    m_auth = serviceOf<AuthService>(this);
    m_chat = serviceOf<ChatService>(this);
    m_source = new HomeChatSource(m_chat, this);

    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);

    // Header.
    auto* header = new QHBoxLayout();
    header->setContentsMargins(24, 16, 12, 0);
    header->setSpacing(0);
    m_avatar = new AvatarButton(this);
    m_title = new HeaderTitle(this);
    class MenuButton : public QAbstractButton {
    public:
        explicit MenuButton(QWidget* parent) : QAbstractButton(parent)
        {
            setUpHeaderButton(this, QStringLiteral("menuButton"), QStringLiteral("菜单"));
        }

    protected:
        void paintEvent(QPaintEvent*) override
        {
            QPainter p(this);
            p.setRenderHint(QPainter::Antialiasing);
            const QPainterPath shape = rounded(QRectF(rect()), 12);
            p.fillPath(shape, cardSurface(isDark()));
            paintOverlay(p, this, shape, currentTheme().colorScheme.onSurface);
            Icons::paint(p, rect(), kMenuIcon, color(slate), 20);
        }
    };
    m_menuButton = new MenuButton(this);
    header->addWidget(m_avatar);
    header->addSpacing(12);
    header->addWidget(m_title, 1);
    header->addWidget(m_menuButton);
    column->addLayout(header);
    column->addSpacing(12);

    // Id card.
    auto* idRow = new QHBoxLayout();
    idRow->setContentsMargins(24, 0, 24, 0);
    m_idCard = new IdCard(this);
    idRow->addWidget(m_idCard);
    column->addLayout(idRow);
    column->addSpacing(16);

    // The lists and their placeholders.
    m_lists = new QStackedWidget(this);
    m_contactsModel = new HomeListModel(this);
    m_groupsModel = new HomeListModel(this);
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
    m_lists->addWidget(m_contactsView);
    m_lists->addWidget(m_contactsEmpty);
    m_lists->addWidget(m_groupsView);
    m_lists->addWidget(m_groupsEmpty);
    column->addWidget(m_lists, 1);

    // Bottom bar.
    m_bottomBar = new QWidget(this);
    m_bottomBar->setObjectName(QStringLiteral("bottomBar"));
    m_bottomBar->setFixedHeight(90);
    m_bottomBar->setAutoFillBackground(true);
    auto* bar = new QHBoxLayout(m_bottomBar);
    bar->setContentsMargins(8, 0, 16, 0);
    bar->setSpacing(0);
    m_contactsTab = new BarButton(BarButton::Kind::tab, QStringLiteral("联系人"),
                                  kPersonOutlineIcon, kPersonIcon, m_bottomBar);
    m_contactsTab->setObjectName(QStringLiteral("contactsTab"));
    m_groupsTab = new BarButton(BarButton::Kind::tab, QStringLiteral("群聊"), kPeopleOutlineIcon,
                                kGroupIcon, m_bottomBar);
    m_groupsTab->setObjectName(QStringLiteral("groupsTab"));
    m_aiButton =
        new BarButton(BarButton::Kind::ai, QStringLiteral("AI"), kAiIcon, kAiIcon, m_bottomBar);
    m_aiButton->setObjectName(QStringLiteral("aiButton"));
    m_aiButton->setAccessibleName(QStringLiteral("AI 助手"));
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

    // Actions.
    connect(m_avatar, &QAbstractButton::clicked, this, [this] { _uploadAvatar(); });
    connect(m_menuButton, &QAbstractButton::clicked, this, &HomeScreen::_openMenu);
    connect(m_idCard, &QAbstractButton::clicked, this, &HomeScreen::_copyId);
    connect(m_contactsTab, &QAbstractButton::clicked, this, [this] { setTab(0); });
    connect(m_groupsTab, &QAbstractButton::clicked, this, [this] { setTab(1); });
    connect(m_aiButton, &QAbstractButton::clicked, this,
            [this] { HomeRoutes::pushAIAssistant(this); });
    connect(m_addButton, &QAbstractButton::clicked, this, [this] {
        if (tab == 0)
            _addContact();
        else
            _createGroup();
    });
    connect(m_contactsView, &RowListView::rowClicked, this,
            [this](const QModelIndex& index, const QPoint&) { _openContact(index.row()); });
    connect(m_contactsView, &RowListView::rowActivated, this,
            [this](const QModelIndex& index) { _openContact(index.row()); });
    // A row's context menu: the sheet for the contact or the group under it.
    const auto contextMenuOf = [this](HomeListModel* model, bool isGroup) {
        return [this, model, isGroup](const QModelIndex& index) {
            const HomeRow& row = model->row(index.row());
            _showContextMenu(row.id, row.name, isGroup);
        };
    };
    connect(m_contactsView, &RowListView::rowContextRequested, this,
            contextMenuOf(m_contactsModel, false));
    connect(
        m_groupsView, &RowListView::rowClicked, this,
        [this](const QModelIndex& index, const QPoint& pos) { _onGroupClicked(index.row(), pos); });
    connect(m_groupsView, &RowListView::rowActivated, this,
            [this](const QModelIndex& index) { _openGroup(index.row()); });
    connect(m_groupsView, &RowListView::rowContextRequested, this,
            contextMenuOf(m_groupsModel, true));
    // A row's picture arrived: repaint the list (rows read the cache as they paint).
    connect(AvatarCache::instance(), &AvatarCache::settled, this, [this] {
        m_contactsView->viewport()->update();
        m_groupsView->viewport()->update();
    });

    // Listeners: the session (once per burst), the account, the appearance, and the
    // application's return to the foreground.
    connect(m_source, &HomeChatSource::changed, this, &HomeScreen::refresh);
    if (m_auth)
        connect(m_auth, &AuthService::changed, this, &HomeScreen::refreshHeader);
    connect(Appearance::instance(), &Appearance::changed, this, &HomeScreen::applyTheme);
    connect(qApp, &QGuiApplication::applicationStateChanged, this,
            &HomeScreen::didChangeAppLifecycleState);

    setTab(0);
    applyTheme();
    refresh();
}

HomeScreen::~HomeScreen() = default;

bool HomeScreen::isShown() const
{
    // The root replaces this page once the user has logged out.
    return m_auth && m_auth->isLoggedIn;
}

void HomeScreen::applyTheme()
{
    const bool dark = isDark();
    QPalette pal = palette();
    pal.setColor(QPalette::Window, pageBackground(dark));
    setPalette(pal);
    setAutoFillBackground(true);
    QPalette barPal = m_bottomBar->palette();
    barPal.setColor(QPalette::Window, barColor(dark));
    m_bottomBar->setPalette(barPal);
    update();
    m_contactsView->viewport()->update();
    m_groupsView->viewport()->update();
}

void HomeScreen::showEvent(QShowEvent* event)
{
    QWidget::showEvent(event);
    if (m_setUpStarted)
        return;
    m_setUpStarted = true;
    // After the first frame has been drawn.
    QTimer::singleShot(0, this, [this] { setUp(); });
}

QCoro::Task<void> HomeScreen::setUp()
{
    QPointer<HomeScreen> self(this);
    ChatService* chat = m_chat;
    WebRTCService* webrtc = serviceOf<WebRTCService>(this);
    ConferenceService* conference = serviceOf<ConferenceService>(this);
    if (!chat || !webrtc || !conference)
        co_return;
    m_webrtc = webrtc;
    m_conference = conference;
    try {
        co_await webrtc->initialize(chat);
        if (!self)
            co_return;
        co_await conference->initialize(chat);
    } catch (const std::exception& e) {
        // The rest of the set-up is skipped; the screen keeps working.
        qCWarning(lcCall).noquote() << "[WebRTC] Initialize error:" << e.what();
        co_return;
    }
    if (!self || !m_webrtc || !m_conference)
        co_return;
    connect(m_webrtc, &WebRTCService::changed, this, &HomeScreen::_checkCall);
    connect(m_conference, &ConferenceService::changed, this, &HomeScreen::_checkConference);
    m_setUp = true;
    // The background service and its permissions exist only on mobile platforms; the
    // desktop skips their set-up.
}

void HomeScreen::didChangeAppLifecycleState(Qt::ApplicationState state)
{
    if (state == Qt::ApplicationActive && m_chat && !m_source->isConnected())
        m_chat->connect();
}

// --- rebuilding ------------------------------------------------------------------

void HomeScreen::refresh()
{
    ++m_refreshCount;
    m_staleContacts = true;
    m_staleGroups = true;
    refreshHeader();
    refreshList();
}

void HomeScreen::refreshHeader()
{
    const QString name = m_auth && m_auth->username ? *m_auth->username : QStringLiteral("用户");
    m_title->set(name, m_source->isConnected());
    const auto avatar = m_source->myAvatarUrl();
    m_avatar->setUrl(avatar && !avatar->isEmpty() ? AppConstants::fileBaseUrl() + *avatar
                                                  : QString());
    m_idCard->setId(m_auth && m_auth->userId ? *m_auth->userId : QString());
}

void HomeScreen::refreshList()
{
    // Only the list on screen is brought up to date; the other one when it is shown.
    if (tab == 0) {
        if (m_staleContacts) {
            QList<HomeRow> rows;
            const QList<ChatUser> contacts = m_source->contactList();
            rows.reserve(contacts.size());
            for (const ChatUser& c : contacts)
                rows.append(HomeRow::fromContact(c));
            m_contactsModel->setRows(rows);
            m_staleContacts = false;
        }
        m_lists->setCurrentWidget(m_contactsModel->rowCount() > 0
                                      ? static_cast<QWidget*>(m_contactsView)
                                      : m_contactsEmpty);
    } else {
        if (m_staleGroups) {
            QList<HomeRow> rows;
            for (const ChatGroup& g : m_source->groupList())
                rows.append(HomeRow::fromGroup(g));
            m_groupsModel->setRows(rows);
            m_staleGroups = false;
        }
        m_lists->setCurrentWidget(
            m_groupsModel->rowCount() > 0 ? static_cast<QWidget*>(m_groupsView) : m_groupsEmpty);
    }
}

void HomeScreen::setTab(int index)
{
    tab = index;
    m_contactsTab->setChecked(tab == 0);
    m_groupsTab->setChecked(tab == 1);
    m_addButton->setIcon(tab == 0 ? kAddContactIcon : kAddGroupIcon);
    m_addButton->setAccessibleName(tab == 0 ? QStringLiteral("添加联系人")
                                            : QStringLiteral("创建群聊"));
    m_addButton->setToolTip(m_addButton->accessibleName());
    refreshList();
}

// --- rows --------------------------------------------------------------------------

void HomeScreen::_openContact(int row)
{
    if (!m_chat || row < 0 || row >= m_contactsModel->rowCount())
        return;
    const QString id = m_contactsModel->row(row).id;
    const std::optional<ChatUser> contact = m_source->contact(id);
    if (!contact)
        return;
    m_chat->setActiveChat(id);
    clearActiveChatOnPop(HomeRoutes::pushChatScreen(this, *contact), this, m_chat);
}

void HomeScreen::_openGroup(int row)
{
    if (!m_chat || row < 0 || row >= m_groupsModel->rowCount())
        return;
    const QString id = m_groupsModel->row(row).id;
    const std::optional<ChatGroup> group = m_source->group(id);
    if (!group)
        return;
    m_chat->setActiveChat(id, true);
    clearActiveChatOnPop(HomeRoutes::pushChatScreen(this, *group), this, m_chat);
}

void HomeScreen::_onGroupClicked(int row, const QPoint& pos)
{
    if (row < 0 || row >= m_groupsModel->rowCount())
        return;
    const HomeRow& group = m_groupsModel->row(row);
    const QRect rect = m_groupsView->visualRect(m_groupsModel->index(row));
    switch (HomeRowDelegate::hitTest(rect, pos, true)) {
    case HomeRowDelegate::Part::voiceButton:
        _startVoiceConference(group.id, group.name);
        break;
    case HomeRowDelegate::Part::videoButton:
        _startConference(group.id, group.name);
        break;
    case HomeRowDelegate::Part::row:
        _openGroup(row);
        break;
    }
}

// --- calls and conferences --------------------------------------------------------

void HomeScreen::_checkCall()
{
    if (m_webrtc && m_webrtc->callState() == CallState::ringing && !m_webrtc->isCaller() &&
        !callScreenOpen)
        _navigateToCallScreen();
}

void HomeScreen::_navigateToCallScreen()
{
    pushHolding(&HomeRoutes::pushCallScreen, &HomeScreen::callScreenOpen);
}

void HomeScreen::_checkConference()
{
    if (m_conference && m_conference->pendingInviteGroupId() && !inConference)
        _showConferenceInviteDialog(m_conference);
}

void HomeScreen::_startConference(const QString& groupId, const QString& groupName)
{
    startConferenceIn(groupId, groupName, ConferenceMode::video);
}

void HomeScreen::_startVoiceConference(const QString& groupId, const QString& groupName)
{
    startConferenceIn(groupId, groupName, ConferenceMode::audio);
}

void HomeScreen::startConferenceIn(const QString& groupId, const QString& groupName,
                                   ConferenceMode mode)
{
    if (!m_conference)
        return;
    runDetached(m_conference->startConference(groupId, groupName, mode), lcConference,
                "[Conference] Start error:");
    navigateToConference(mode);
}

void HomeScreen::_navigateToConferenceScreen()
{
    navigateToConference(ConferenceMode::video);
}

void HomeScreen::_navigateToVoiceConferenceScreen()
{
    navigateToConference(ConferenceMode::audio);
}

void HomeScreen::navigateToConference(ConferenceMode mode)
{
    pushHolding(mode == ConferenceMode::audio ? &HomeRoutes::pushVoiceConferenceScreen
                                              : &HomeRoutes::pushConferenceScreen,
                &HomeScreen::inConference);
}

void HomeScreen::pushHolding(Route* (*push)(QWidget*), bool HomeScreen::*flag)
{
    this->*flag = true;
    Route* route = push(this);
    if (!route) {
        this->*flag = false;
        return;
    }
    connect(route, &Route::popped, this, [this, flag] {
        if (isShown())
            this->*flag = false;
    });
}

// --- header ------------------------------------------------------------------------

void HomeScreen::_copyId()
{
    const QString id = m_auth && m_auth->userId ? *m_auth->userId : QString();
    QGuiApplication::clipboard()->setText(id);
    showSnackBar(this, QStringLiteral("ID 已复制"), 4000, true);
}

void HomeScreen::_openMenu()
{
    const QColor normal = currentTheme().colorScheme.onSurface;
    auto* menu = new HomeMenu(
        {{QStringLiteral("avatar"), QStringLiteral("上传头像"), kAvatarMenuIcon, normal},
         {QStringLiteral("logout"), QStringLiteral("退出登录"), kLogoutIcon, color(red)}},
        this);
    QPointer<HomeScreen> self(this);
    menu->onChosen = [self](const QString& value) {
        if (!self)
            return;
        if (value == QLatin1String("avatar"))
            self->_uploadAvatar();
        else if (value == QLatin1String("logout"))
            self->_confirmLogout();
    };
    // 48 below the button's top edge, its right edge under the button's.
    const QPoint topRight = m_menuButton->mapToGlobal(QPoint(m_menuButton->width(), 48));
    menu->adjustSize();
    menu->move(topRight.x() - menu->width(), topRight.y());
    menu->show();
}

// --- dialogs and actions -------------------------------------------------------------

namespace {

AlertDialog* newDialog(const QString& title)
{
    auto* dialog = new AlertDialog();
    dialog->setCornerRadius(20);
    dialog->setTitleText(title);
    return dialog;
}

QLineEdit* newField(const QString& hint, const QString& objectName)
{
    auto* field = new QLineEdit();
    field->setObjectName(objectName);
    field->setPlaceholderText(hint);
    field->setAccessibleName(hint);
    return field;
}

// The dialog's content text, on as few lines as the dialog's width allows.
void setContentText(AlertDialog* dialog, const QString& text)
{
    dialog->setContentText(text);
    // A text that fits on one line of the widest dialog stays on one line.
    if (auto* label = qobject_cast<QLabel*>(dialog->content()))
        label->setWordWrap(label->fontMetrics().horizontalAdvance(text) + 2 > 560 - 48);
}

// Disables the dialog's action `name` while its operation runs; the guard lets the
// caller enable it again.
QPointer<QPushButton> holdAction(AlertDialog* dialog, const QString& name)
{
    QPointer<QPushButton> button(dialog ? dialog->findChild<QPushButton*>(name) : nullptr);
    if (button)
        button->setEnabled(false);
    return button;
}

// A text action in red, optionally bold.
void makeRed(QPushButton* button, bool bold)
{
    button->setStyleSheet(
        QStringLiteral("QPushButton[flat=\"true\"] { color: %1; %2 }")
            .arg(css(color(red)), bold ? QStringLiteral("font-weight: 700;") : QString()));
}

} // namespace

void HomeScreen::closeDialog(AlertDialog* dialog)
{
    if (!dialog)
        return;
    if (Route* route = Navigator::routeOf(dialog))
        Navigator::of(dialog)->removeRoute(route);
}

void HomeScreen::_addContact()
{
    Navigator* nav = Navigator::of(this);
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
    connect(cancel, &QPushButton::clicked, this, [this, guard] { closeDialog(guard); });
    connect(add, &QPushButton::clicked, this,
            [this, guard, field] { addContactPressed(guard, field->text().trimmed()); });
    connect(field, &QLineEdit::returnPressed, add, &QPushButton::click);
}

QCoro::Task<void> HomeScreen::addContactPressed(QPointer<AlertDialog> dialog, QString query)
{
    if (query.isEmpty() || !m_auth)
        co_return;
    QPointer<HomeScreen> self(this);
    QPointer<AuthService> auth = m_auth;
    // One press at a time: the button waits for its look-up.
    QPointer<QPushButton> addButton = holdAction(dialog, QStringLiteral("addAction"));
    // A user name wins over an id when both would match.
    std::optional<ChatUser> user = co_await auth->findUser(std::nullopt, query);
    if (!self || !isShown() || !auth)
        co_return;
    if (!user) {
        user = co_await auth->findUser(query);
        if (!self || !isShown())
            co_return;
    }
    if (addButton)
        addButton->setEnabled(true);
    if (user) {
        if (m_chat) {
            m_chat->addContact(*user);
            runDetached(m_chat->initiateKeyExchange(user->id), lcE2e, "[E2E] Key exchange error:");
        }
        closeDialog(dialog);
    } else {
        showSnackBar(this, QStringLiteral("用户未找到"), 4000, true);
    }
}

void HomeScreen::_createGroup()
{
    Navigator* nav = Navigator::of(this);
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
    label->setFont(textFont(13, 600));
    label->setStyleSheet(onSurfaceLabelCss());
    column->addWidget(label);
    auto* members = new MemberPickModel(m_source, content);
    auto* list = new MemberPickList(members, content);
    list->setObjectName(QStringLiteral("memberList"));
    column->addWidget(list);
    // The contact list is read afresh whenever the session changes.
    connect(m_source, &HomeChatSource::changed, members, &MemberPickModel::reload);
    dialog->setContent(content);
    QPushButton* cancel = dialog->addAction(QStringLiteral("取消"));
    QPushButton* create = dialog->addFilledButton(QStringLiteral("创建"));
    create->setObjectName(QStringLiteral("createAction"));
    nav->showDialog(dialog);
    name->setFocus();
    QPointer<AlertDialog> guard(dialog);
    connect(cancel, &QPushButton::clicked, this, [this, guard] { closeDialog(guard); });
    connect(create, &QPushButton::clicked, this, [this, guard, name, members] {
        createGroupPressed(guard, name->text().trimmed(), members->ticked());
    });
}

QCoro::Task<void> HomeScreen::createGroupPressed(QPointer<AlertDialog> dialog, QString name,
                                                 QStringList members)
{
    if (name.isEmpty() || members.isEmpty() || !m_chat)
        co_return;
    QPointer<HomeScreen> self(this);
    holdAction(dialog, QStringLiteral("createAction"));
    co_await m_chat->createGroup(name, members);
    if (!self || !isShown())
        co_return;
    // Whatever the outcome: the session reports its own errors.
    closeDialog(dialog);
}

void HomeScreen::_showContextMenu(const QString& id, const QString& name, bool isGroup)
{
    Navigator* nav = Navigator::of(this);
    if (!nav)
        return;
    auto* sheet = new ContextSheet(name, isGroup);
    Route* route = nav->showBottomSheet(sheet);
    sheet->actionButton()->setFocus();
    QPointer<Route> guard(route);
    const auto closeSheet = [this, guard] {
        Navigator* nav = Navigator::of(this);
        if (guard && nav && guard->isActive())
            nav->removeRoute(guard);
    };
    connect(sheet, &ContextSheet::actionTriggered, this, [this, closeSheet, id, name, isGroup] {
        closeSheet();
        _confirmDelete(id, name, isGroup);
    });
    // The sheet closes first, then the conference page goes on top.
    const auto conference = [this, closeSheet, id, name](ConferenceMode mode) {
        closeSheet();
        startConferenceIn(id, name, mode);
    };
    connect(sheet, &ContextSheet::voiceConferenceTriggered, this,
            [conference] { conference(ConferenceMode::audio); });
    connect(sheet, &ContextSheet::videoConferenceTriggered, this,
            [conference] { conference(ConferenceMode::video); });
}

void HomeScreen::_confirmDelete(const QString& id, const QString& name, bool isGroup)
{
    Navigator* nav = Navigator::of(this);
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
    connect(cancel, &QPushButton::clicked, this, [this, guard] { closeDialog(guard); });
    connect(confirm, &QPushButton::clicked, this,
            [this, guard, id, isGroup] { deletePressed(guard, id, isGroup); });
}

QCoro::Task<void> HomeScreen::deletePressed(QPointer<AlertDialog> dialog, QString id, bool isGroup)
{
    if (!m_chat)
        co_return;
    QPointer<HomeScreen> self(this);
    holdAction(dialog, QStringLiteral("confirmAction")); // the dialog stays open meanwhile
    bool ok = true;
    if (isGroup)
        ok = co_await m_chat->leaveGroup(id);
    else
        co_await m_chat->removeContact(id);
    if (!self || !isShown())
        co_return;
    closeDialog(dialog);
    showSnackBar(this, ok ? QStringLiteral("已成功操作") : QStringLiteral("操作失败，请重试"), 4000,
                 true, color(ok ? green : red));
}

void HomeScreen::_confirmLogout()
{
    Navigator* nav = Navigator::of(this);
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
    cancel->setFocus();
    QPointer<AlertDialog> guard(dialog);
    connect(cancel, &QPushButton::clicked, this, [this, guard] { closeDialog(guard); });
    connect(logout, &QPushButton::clicked, this, [this, guard] {
        closeDialog(guard);
        if (m_auth)
            runDetached(m_auth->logout(), lcAuth, "Logout error:");
    });
}

QCoro::Task<void> HomeScreen::_uploadAvatar()
{
    FileSelectorPlugin* picker = plugin<FileSelectorPlugin>();
    if (!picker || !m_chat)
        co_return;
    QPointer<HomeScreen> self(this);
    // On the desktop the chosen file is used as it is (no resizing or recompression).
    const std::optional<QString> path = picker->pickImage();
    if (!path || !self || !isShown())
        co_return;
    showSnackBar(this, QStringLiteral("正在上传头像..."), 1000);
    QPointer<ChatService> chat = m_chat;
    const std::optional<Json> reply =
        co_await chat->uploadFile(*path, QStringLiteral("avatar.jpg"));
    if (!self || !chat)
        co_return;
    const Json* url = nullptr;
    if (reply && reply->is_object()) {
        const auto it = reply->find("url");
        if (it != reply->end() && it->is_string())
            url = &*it;
    }
    if (url) {
        const bool saved =
            co_await chat->updateAvatar(QString::fromStdString(url->get<std::string>()));
        if (!self || !isShown())
            co_return;
        showSnackBar(this,
                     saved ? QStringLiteral("头像更新成功")
                           : QStringLiteral("头像上传成功，但保存失败"),
                     4000);
    } else if (isShown()) {
        showSnackBar(this, QStringLiteral("头像上传失败"), 4000);
    }
}

void HomeScreen::_showConferenceInviteDialog(ConferenceService* conference)
{
    // One invitation dialog at a time; a later notification while it is up opens none.
    if (m_inviteDialog)
        return;
    Navigator* nav = Navigator::of(this);
    if (!nav || !conference)
        return;
    const bool isVoice = conference->pendingInviteMode() == ConferenceMode::audio;
    auto* dialog = new AlertDialog();
    dialog->setObjectName(QStringLiteral("inviteDialog"));
    dialog->setCornerRadius(20);
    const QString titleText =
        isVoice ? QStringLiteral("语音会议邀请") : QStringLiteral("视频会议邀请");
    auto* title = new QWidget();
    auto* row = new QHBoxLayout(title);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(8);
    row->addWidget(new IconWidget(isVoice ? CallIcons::mic : CallIcons::videocam, 24,
                                  isVoice ? voiceAccent(isDark()) : color(indigo), title));
    auto* label = new QLabel(titleText, title);
    label->setTextFormat(Qt::PlainText);
    QFont f = label->font();
    f.setPixelSize(24);
    label->setFont(f);
    label->setStyleSheet(onSurfaceLabelCss());
    row->addWidget(label, 1);
    dialog->setTitle(title);
    dialog->setAccessibleName(titleText);
    // Names from peers: plain text.
    setContentText(
        dialog,
        conference->pendingInviteFromName().value_or(QString()) + QStringLiteral(" 邀请你加入 \"") +
            conference->pendingInviteGroupName().value_or(QString()) + QStringLiteral("\" 的") +
            (isVoice ? QStringLiteral("语音") : QStringLiteral("视频")) + QStringLiteral("会议"));
    QPushButton* decline = dialog->addAction(QStringLiteral("拒绝"));
    decline->setObjectName(QStringLiteral("declineAction"));
    makeRed(decline, false);
    QPushButton* join = dialog->addFilledButton(QStringLiteral("加入"));
    join->setObjectName(QStringLiteral("joinAction"));
    nav->showDialog(dialog, {}, /*barrierDismissible=*/false);
    join->setFocus();
    m_inviteDialog = dialog;
    QPointer<AlertDialog> guard(dialog);
    QPointer<ConferenceService> service(conference);
    connect(decline, &QPushButton::clicked, this, [this, guard, service] {
        m_inviteDialog = nullptr;
        if (service)
            service->declineInvite();
        closeDialog(guard);
    });
    connect(join, &QPushButton::clicked, this, [this, guard, service, isVoice] {
        m_inviteDialog = nullptr;
        closeDialog(guard);
        if (!service || !service->pendingInviteGroupId())
            return; // no longer pending: nothing is joined
        const QString groupId = *service->pendingInviteGroupId();
        const QString groupName = service->pendingInviteGroupName().value_or(
            isVoice ? QStringLiteral("语音会议") : QStringLiteral("视频会议"));
        runDetached(service->joinConference(groupId, groupName, service->pendingInviteMode()),
                    lcConference, "[Conference] Join error:");
        if (isVoice)
            _navigateToVoiceConferenceScreen();
        else
            _navigateToConferenceScreen();
    });
}
