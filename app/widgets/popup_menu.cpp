#include "widgets/popup_menu.h"

#include "widgets/accessibility.h"
#include "widgets/appearance.h"
#include "widgets/icons.h"
#include "widgets/painted_controls.h"

#include <QAbstractButton>
#include <QAccessible>
#include <QApplication>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPointerEvent>
#include <QWindow>
#include <QPainter>
#include <QTimer>
#include <QVBoxLayout>

using namespace PaintedControls;

namespace {

constexpr int kIconSize = 20;
constexpr int kMinWidth = 112;
constexpr int kMargin = 8; // kept between the menu and the window's edges

class Entry : public QAbstractButton {
public:
    Entry(const PopupMenu::Item& item, const PopupMenu::Metrics& metrics, QWidget* parent)
        : QAbstractButton(parent), m_item(item), m_metrics(metrics)
    {
        setObjectName(QStringLiteral("menu_") + item.value);
        setText(item.label);
        setAccessibleName(item.label);
        setAccessibleRole(this, QAccessible::MenuItem);
        setFont(textFont(14, 400));
        setFixedHeight(48);
        makeClickable(this);
    }

    QSize sizeHint() const override
    {
        return {m_metrics.leading + kIconSize + m_metrics.gap +
                    fontMetrics().horizontalAdvance(m_item.label) + m_metrics.trailing,
                48};
    }

protected:
    void keyPressEvent(QKeyEvent* e) override
    {
        switch (e->key()) {
        case Qt::Key_Return:
        case Qt::Key_Enter:
            click();
            return;
        case Qt::Key_Space:
            QAbstractButton::keyPressEvent(e);
            return;
        default:
            e->ignore(); // the menu moves between entries and closes
        }
    }
    void paintEvent(QPaintEvent*) override
    {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        paintOverlay(p, this, rounded(rect(), 0), currentTheme().colorScheme.onSurface);
        const QRect icon(m_metrics.leading, (height() - kIconSize) / 2, kIconSize, kIconSize);
        Icons::paint(p, icon, m_item.icon, m_item.color, kIconSize);
        p.setFont(font());
        p.setPen(m_item.color);
        const int textLeft = icon.right() + 1 + m_metrics.gap;
        p.drawText(QRect(textLeft, 0, width() - textLeft - m_metrics.trailing, height()),
                   Qt::AlignLeft | Qt::AlignVCenter, m_item.label);
    }

private:
    PopupMenu::Item m_item;
    PopupMenu::Metrics m_metrics;
};

// Takes the rest of a press that closed a menu (its moves and its release), so that
// nothing beneath acts on half a click.
class ClickSwallower : public QObject {
public:
    explicit ClickSwallower(QObject* parent) : QObject(parent) { qApp->installEventFilter(this); }

protected:
    bool eventFilter(QObject* watched, QEvent* e) override
    {
        if (!watched->isWidgetType() && !watched->isWindowType())
            return false;
        switch (e->type()) {
        case QEvent::MouseMove:
            return static_cast<QMouseEvent*>(e)->buttons() != Qt::NoButton;
        case QEvent::MouseButtonRelease:
            if (static_cast<QMouseEvent*>(e)->buttons() == Qt::NoButton)
                deleteLater();
            return true;
        case QEvent::MouseButtonPress: // the release went astray: this is a new click
            deleteLater();
            return false;
        default:
            return false;
        }
    }
};

bool isWithin(const QObject* object, const QWidget* ancestor)
{
    auto* widget = qobject_cast<const QWidget*>(object);
    return widget && (widget == ancestor || ancestor->isAncestorOf(widget));
}

// Whether a press (a mouse, wheel or touch event) sent to `watched` lands on `menu`.
// A press reaches the window before any widget: caught there, it neither moves the
// focus nor reaches what lies beneath.
bool landsOn(const QObject* watched, QEvent* e, const QWidget* menu)
{
    if (watched->isWidgetType())
        return isWithin(watched, menu);
    if (watched != menu->window()->windowHandle())
        return false;
    const QList<QEventPoint>& points = static_cast<QPointerEvent*>(e)->points();
    return !points.isEmpty() && menu->geometry().contains(points.first().position().toPoint());
}

} // namespace

PopupMenu::PopupMenu(const QList<Item>& items, QWidget* opener)
    : PopupMenu(items, opener, Metrics{})
{
}

PopupMenu::PopupMenu(const QList<Item>& items, QWidget* opener, const Metrics& metrics)
    : QWidget(opener->window()), m_opener(opener)
{
    setAttribute(Qt::WA_DeleteOnClose);
    setAccessibleRole(this, QAccessible::PopupMenu);
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 8, 0, 8);
    column->setSpacing(0);
    for (const Item& item : items) {
        auto* entry = new Entry(item, metrics, this);
        column->addWidget(entry);
        if (!m_entries.isEmpty())
            setTabOrder(m_entries.last(), entry);
        m_entries << entry;
        connect(entry, &QAbstractButton::clicked, this, [this, value = item.value] {
            const auto chosen = onChosen;
            close();
            if (chosen)
                chosen(value);
        });
    }
    if (metrics.width > 0)
        setFixedWidth(metrics.width);
    else
        setMinimumWidth(kMinWidth);
    // A menu outlives neither its opener nor the opener being hidden (its page covered
    // or left).
    connect(opener, &QObject::destroyed, this, &QWidget::close);
    opener->installEventFilter(this);
}

PopupMenu::~PopupMenu()
{
    stopWatching();
}

void PopupMenu::popUp(const QPoint& at, Qt::Corner corner)
{
    QWidget* window = parentWidget();
    adjustSize();
    QPoint topLeft = window->mapFromGlobal(at);
    if (corner == Qt::TopRightCorner || corner == Qt::BottomRightCorner)
        topLeft.rx() -= width();
    if (corner == Qt::BottomLeftCorner || corner == Qt::BottomRightCorner)
        topLeft.ry() -= height();
    topLeft.setX(qBound(kMargin, topLeft.x(), qMax(kMargin, window->width() - kMargin - width())));
    topLeft.setY(
        qBound(kMargin, topLeft.y(), qMax(kMargin, window->height() - kMargin - height())));
    move(topLeft);
    raise();
    show();
}

bool PopupMenu::event(QEvent* e)
{
    // While the menu is open every key is its own: none reaches the window's shortcuts.
    if (e->type() == QEvent::ShortcutOverride) {
        e->accept();
        return true;
    }
    return QWidget::event(e);
}

void PopupMenu::showEvent(QShowEvent* e)
{
    QWidget::showEvent(e);
    QAccessibleEvent start(this, QAccessible::PopupMenuStart);
    QAccessible::updateAccessibility(&start);
    if (!m_entries.isEmpty())
        m_entries.first()->setFocus(Qt::PopupFocusReason);
    if (!m_watching) {
        m_watching = true;
        // A press beside the menu closes it (and goes no further, as beside a pop-up
        // window); so does the keyboard going elsewhere, or the window changing size.
        qApp->installEventFilter(this);
        // (The keyboard moving is looked at once the event that moved it is done: a
        // press beside the menu is caught as a press, not as a change of focus.)
        m_focusWatch = connect(qApp, &QApplication::focusChanged, this, [this] {
            QTimer::singleShot(0, this, [this] {
                QWidget* now = QApplication::focusWidget();
                if (now && isVisible() && !isWithin(now, this))
                    close();
            });
        });
    }
}

void PopupMenu::hideEvent(QHideEvent* e)
{
    stopWatching();
    // The keyboard goes back to the control that opened the menu, unless it has already
    // gone somewhere else.
    QWidget* focus = QApplication::focusWidget();
    if (m_opener && (!focus || isWithin(focus, this)) && m_opener->isVisible())
        m_opener->setFocus(Qt::PopupFocusReason);
    QAccessibleEvent end(this, QAccessible::PopupMenuEnd);
    QAccessible::updateAccessibility(&end);
    QWidget::hideEvent(e);
}

void PopupMenu::stopWatching()
{
    if (!m_watching)
        return;
    m_watching = false;
    qApp->removeEventFilter(this);
    disconnect(m_focusWatch);
}

bool PopupMenu::eventFilter(QObject* watched, QEvent* e)
{
    if (watched == m_opener && e->type() == QEvent::Hide && isVisible()) {
        close();
        return false;
    }
    if (!m_watching || (!watched->isWidgetType() && !watched->isWindowType()))
        return false;
    switch (e->type()) {
    case QEvent::MouseButtonPress:
    case QEvent::MouseButtonDblClick:
    case QEvent::Wheel:
    case QEvent::TouchBegin:
        if (!landsOn(watched, e, this)) {
            if (e->type() != QEvent::Wheel)
                new ClickSwallower(qApp);
            close();
            return true;
        }
        break;
    case QEvent::Resize:
        if (watched == parentWidget())
            close();
        break;
    default:
        break;
    }
    return false;
}

void PopupMenu::moveFocus(int step)
{
    if (m_entries.isEmpty())
        return;
    const int n = int(m_entries.size());
    const int at = int(m_entries.indexOf(qobject_cast<QAbstractButton*>(focusWidget())));
    const int next = at < 0 ? (step > 0 ? 0 : n - 1) : (at + step + n) % n;
    m_entries[next]->setFocus(step > 0 ? Qt::TabFocusReason : Qt::BacktabFocusReason);
}

bool PopupMenu::focusNextPrevChild(bool next)
{
    // Tab and Shift+Tab stay among the entries, as the arrow keys do.
    if (!m_watching) // closing: the keyboard leaves the menu
        return QWidget::focusNextPrevChild(next);
    moveFocus(next ? 1 : -1);
    return true;
}

void PopupMenu::keyPressEvent(QKeyEvent* e)
{
    switch (e->key()) {
    case Qt::Key_Down:
        moveFocus(1);
        break;
    case Qt::Key_Up:
        moveFocus(-1);
        break;
    case Qt::Key_Home:
        if (!m_entries.isEmpty())
            m_entries.first()->setFocus(Qt::OtherFocusReason);
        break;
    case Qt::Key_End:
        if (!m_entries.isEmpty())
            m_entries.last()->setFocus(Qt::OtherFocusReason);
        break;
    case Qt::Key_Escape:
        close();
        break;
    default:
        break;
    }
    e->accept(); // no key goes on to the page beneath while the menu is open
}

void PopupMenu::paintEvent(QPaintEvent*)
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
