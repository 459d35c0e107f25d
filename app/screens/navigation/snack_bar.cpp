/*
 * Shows snack bars one at a time along the bottom of a host widget. ScaffoldMessenger keeps a
 * queue of SnackBarData and at most one current SnackBar. showNext builds the bar, places it on
 * the host's bottom edge, raises and announces it, and starts a one-shot timer unless the bar has
 * an action. A bar ends through the timer, its action, a sideways swipe or a newer request that
 * replaces an action bar; each of these runs hideCurrentSnackBar, which deletes the bar later and
 * shows the next queued one. Resizes of the host reach relayout through an event filter.
 */
#include "snack_bar.h"

#include "core/screen_palette.h"
#include "widgets/accessibility.h"
#include "widgets/appearance.h"

#include <QEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>

namespace {
constexpr int kHorizontalPadding = 16;
constexpr int kVerticalPadding = 14;
constexpr int kFloatingMargin = 15;
constexpr int kActionPadding = 12;
// How far a press must be dragged sideways to swipe the bar away.
constexpr int kSwipeDistance = 48;

QFont snackFont(const QWidget* w)
{
    QFont f = w->font();
    f.setPixelSize(14);
    return f;
}

QFont actionFont(const QWidget* w)
{
    QFont f = snackFont(w);
    f.setWeight(QFont::DemiBold);
    return f;
}
// The primary colour for use on the inverse surface: the other appearance's primary,
// which the inverted bar is drawn in.
QColor inversePrimary(const ThemeData& theme)
{
    return QColor::fromRgba(theme.colorScheme.brightness == Brightness::dark
                                ? ScreenPalette::ink
                                : ScreenPalette::indigo);
}

// The action of a snack bar: a text button in the inverse primary colour.
class SnackAction : public QAbstractButton {
public:
    SnackAction(const QString& label, QWidget* parent) : QAbstractButton(parent)
    {
        setText(label);
        setAccessibleName(label);
        setCursor(Qt::PointingHandCursor);
        setFocusPolicy(Qt::StrongFocus);
        setAttribute(Qt::WA_Hover);
    }

protected:
    // The highlight is a rounded rect inset 6 px top and bottom, at 12% alpha while pressed and 8%
    // for hover or focus.
    void paintEvent(QPaintEvent*) override
    {
        const ThemeData theme = currentTheme();
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        if (isDown() || hasFocus() || underMouse()) {
            QColor c = inversePrimary(theme);
            c.setAlphaF(isDown() ? 0.12 : 0.08);
            QPainterPath shape;
            shape.addRoundedRect(QRectF(rect()).adjusted(0, 6, 0, -6), 4, 4);
            p.fillPath(shape, c);
        }
        p.setFont(actionFont(this));
        p.setPen(inversePrimary(theme));
        p.drawText(rect(), Qt::AlignCenter, text());
    }
};

} // namespace

SnackBar::SnackBar(SnackBarData data, QWidget* parent) : QWidget(parent), m_data(std::move(data))
{
    // Leaves the area outside a floating bar's rounded rect unpainted, including the 15 px margin
    // below it.
    setAttribute(Qt::WA_TranslucentBackground);
    // The text is painted: screen readers get it as the bar's name.
    setAccessibleRole(this, QAccessible::AlertMessage);
    setAccessibleName(m_data.text);
    if (hasAction()) {
        // As a child widget the button takes its own clicks and focus; a click runs triggerAction.
        m_action = new SnackAction(m_data.actionLabel, this);
        connect(m_action, &QAbstractButton::clicked, this, &SnackBar::triggerAction);
    }
}

int SnackBar::actionWidth() const
{
    if (!hasAction())
        return 0;
    return QFontMetrics(actionFont(this)).horizontalAdvance(m_data.actionLabel) +
           2 * kActionPadding;
}

QRect SnackBar::textRect(int width) const
{
    const int inset = m_data.floating ? kFloatingMargin : 0;
    // The height of 10000 gives boundingRect room to wrap every line, and the width never falls
    // below 1. Example: width 400, not floating, action 64 wide gives 400 − 32 − 64 = 304.
    return QRect(inset + kHorizontalPadding, kVerticalPadding,
                 qMax(1, width - 2 * inset - 2 * kHorizontalPadding - actionWidth()), 10000);
}

QRectF SnackBar::barRect() const
{
    QRectF bar = rect();
    // A floating bar loses 15 px at the left, right and bottom; heightForWidth adds those 15 px
    // back below the bar.
    if (m_data.floating)
        bar.adjust(kFloatingMargin, 0, -kFloatingMargin, -kFloatingMargin);
    return bar;
}

QRect SnackBar::actionRect() const
{
    if (!hasAction())
        return {};
    const QRect bar = barRect().toRect();
    const int w = actionWidth();
    // QRect::right() is left + width − 1, hence the + 1. Example: a bar covering 0..399 and an
    // action 64 wide gives x = 400 − 8 − 64 = 328.
    return QRect(bar.right() + 1 - kHorizontalPadding / 2 - w, bar.top(), w, bar.height());
}

void SnackBar::triggerAction()
{
    if (m_data.onAction)
        m_data.onAction();
    // The messenger hides this bar only while it is still its current one.
    emit finished();
}

void SnackBar::resizeEvent(QResizeEvent*)
{
    // The button's place depends on the bar's size, so it follows every resize.
    if (m_action)
        m_action->setGeometry(actionRect());
}

void SnackBar::mousePressEvent(QMouseEvent* event)
{
    m_pressAt = event->position();
    // Accepting press and move keeps them from reaching the widgets under the bar.
    event->accept();
}

void SnackBar::mouseMoveEvent(QMouseEvent* event)
{
    event->accept();
}

void SnackBar::mouseReleaseEvent(QMouseEvent* event)
{
    event->accept();
    // A release with no recorded press does nothing.
    if (!m_pressAt)
        return;
    const QPointF moved = event->position() - *m_pressAt;
    m_pressAt.reset();
    // Only horizontal movement counts: 48 px to either side.
    if (qAbs(moved.x()) >= kSwipeDistance)
        emit finished(); // swiped away
}

int SnackBar::heightForWidth(int width) const
{
    const QFontMetrics fm(snackFont(this));
    const QRect r = fm.boundingRect(textRect(width), Qt::TextWordWrap, m_data.text);
    // A single 17 px line gives 17 + 28 = 45, which is raised to 48; a floating bar adds 15,
    // giving 63.
    const int bar = qMax(48, r.height() + 2 * kVerticalPadding);
    return bar + (m_data.floating ? kFloatingMargin : 0);
}

QSize SnackBar::sizeHint() const
{
    // Without a parent, the hint falls back to a width of 400 px.
    const int w = parentWidget() ? parentWidget()->width() : 400;
    return QSize(w, heightForWidth(w));
}

void SnackBar::paintEvent(QPaintEvent*)
{
    const ThemeData theme = currentTheme();
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const QRectF bar = barRect();
    QPainterPath path;
    path.addRoundedRect(bar, m_data.floating ? 4 : 0, m_data.floating ? 4 : 0);
    const bool ownColor = m_data.backgroundColor.isValid();
    p.fillPath(path, ownColor ? m_data.backgroundColor : theme.colorScheme.inverseSurface());
    // With a custom background the text is white, whatever the theme.
    p.setPen(ownColor ? QColor(Qt::white) : theme.colorScheme.onInverseSurface());
    p.setFont(snackFont(this));
    const QRect text(int(bar.left()) + kHorizontalPadding, int(bar.top()),
                     int(bar.width()) - 2 * kHorizontalPadding - actionWidth(), int(bar.height()));
    p.drawText(text, Qt::AlignVCenter | Qt::AlignLeft | Qt::TextWordWrap, m_data.text);
}

ScaffoldMessenger::ScaffoldMessenger(QWidget* host) : QObject(host), m_host(host)
{
    // Each bar without an action restarts the timer with its own duration.
    m_timer.setSingleShot(true);
    connect(&m_timer, &QTimer::timeout, this, &ScaffoldMessenger::hideCurrentSnackBar);
    // As a child of the host, the messenger is deleted with it.
    host->installEventFilter(this);
}

ScaffoldMessenger* ScaffoldMessenger::of(QWidget* context)
{
    // The nearest host up the parent chain: a navigator owns one, so its pages find
    // it without this file knowing the navigator.
    for (QWidget* w = context; w; w = w->parentWidget()) {
        // Only direct children are checked, so a messenger deeper in a sibling's subtree is never
        // picked.
        if (auto* m = w->findChild<ScaffoldMessenger*>(QString(), Qt::FindDirectChildrenOnly))
            return m;
    }
    // The new messenger is a direct child of the window, so later calls from that window find it
    // unless a nearer host has one.
    return new ScaffoldMessenger(context->window());
}

void ScaffoldMessenger::showSnackBar(SnackBarData data)
{
    m_queue.append(std::move(data));
    // With no bar shown the new one shows at once; behind a timed bar it waits for the timeout.
    if (!m_current)
        showNext();
    else if (m_current->hasAction())
        hideCurrentSnackBar(); // a bar that stays is replaced, never waited for
}

void ScaffoldMessenger::showNext()
{
    if (m_queue.isEmpty())
        return;
    m_current = new SnackBar(m_queue.takeFirst(), m_host);
    QPointer<SnackBar> bar = m_current;
    // The QPointer turns null once the bar is deleted, and the equality check stops a bar that was
    // already replaced from closing its successor.
    connect(bar, &SnackBar::finished, this, [this, bar] {
        if (bar && bar == m_current)
            hideCurrentSnackBar();
    });
    // The geometry is set before show, so the bar appears in its final place.
    relayout();
    m_current->show();
    announce(m_current);
    raise();
    // One with an action waits for the user.
    if (!m_current->hasAction())
        m_timer.start(m_current->data().durationMs);
    emit snackBarShown(m_current->text());
}

void ScaffoldMessenger::hideCurrentSnackBar()
{
    // Stopping the timer first keeps a pending timeout from cutting the next bar short.
    m_timer.stop();
    if (m_current) {
        m_current->hide();
        // The bar is deleted later because this can run from inside the bar's own finished signal.
        m_current->deleteLater();
        m_current = nullptr;
    }
    showNext();
}

void ScaffoldMessenger::clearSnackBars()
{
    // The queue is emptied first, so the showNext inside hideCurrentSnackBar finds nothing to
    // show.
    m_queue.clear();
    hideCurrentSnackBar();
}

void ScaffoldMessenger::relayout()
{
    if (!m_current)
        return;
    const int w = m_host->width();
    const int h = m_current->heightForWidth(w);
    m_current->setGeometry(0, m_host->height() - h, w, h);
}

void ScaffoldMessenger::raise()
{
    if (m_current)
        m_current->raise();
}

bool ScaffoldMessenger::eventFilter(QObject* watched, QEvent* event)
{
    if (watched == m_host && event->type() == QEvent::Resize)
        relayout();
    // The base returns false, so the host still receives its resize.
    return QObject::eventFilter(watched, event);
}

void showSnackBar(QWidget* context, const QString& text, int durationMs, bool floating,
                  const QColor& backgroundColor)
{
    // A null context shows nothing. Bars made here never have an action, so they always time out.
    if (!context)
        return;
    ScaffoldMessenger::of(context)->showSnackBar(SnackBarData{.text = text,
                                                              .durationMs = durationMs,
                                                              .floating = floating,
                                                              .backgroundColor = backgroundColor,
                                                              .actionLabel = {},
                                                              .onAction = {}});
}
