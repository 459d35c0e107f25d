/*
 * Implements the widgets the assistant pages share: small page helpers, a hand-laid-out app bar, a
 * floating action button, an indeterminate progress bar and a dialog frame. The app bar places its
 * back button and title labels itself, and does so again on every resize and theme change. The
 * floating action button reserves room around itself for its shadow and filters its parent's
 * resize events so it stays in the bottom-right corner. The progress bar turns one looping 0→1
 * animation value into two bar segments, using eased sub-intervals. The first dialog built
 * installs an accessibility factory for the whole process, so screen readers report it as a
 * dialog.
 */
#include "ai_widgets.h"

#include "core/screen_palette.h"
#include "screens/navigation/navigator.h"
#include "widgets/appearance.h"
#include "widgets/box_shadow.h"
#include "widgets/icon_button.h"
#include "widgets/icons.h"
#include "widgets/row_list_view.h"

#include <QAccessible>
#include <QAccessibleWidget>
#include <QApplication>
#include <QEasingCurve>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QScrollBar>

using namespace ScreenPalette;

namespace {

constexpr char32_t kBackIcon = 0xE092;

QString cssColor(const QColor& c)
{
    // HexArgb gives "#AARRGGBB", so the alpha of a translucent colour survives in a style sheet.
    return c.name(QColor::HexArgb);
}

// Reports AIDialog frames with the dialog role.
QAccessibleInterface* dialogAccessible(const QString&, QObject* object)
{
    // Any other object gets nullptr, so Qt falls back to its other accessibility factories.
    if (auto* dialog = qobject_cast<AIDialog*>(object))
        return new QAccessibleWidget(dialog, QAccessible::Dialog);
    return nullptr;
}

// A cubic-bezier easing curve, as CSS and Flutter's Cubic define them.
QEasingCurve cubic(double x1, double y1, double x2, double y2)
{
    QEasingCurve curve(QEasingCurve::BezierSpline);
    // The curve starts at (0,0) implicitly, and this segment ends at (1,1); only the two control
    // points vary, as in cubic(0.2, 0, 0.8, 1).
    curve.addCubicBezierSegment(QPointF(x1, y1), QPointF(x2, y2), QPointF(1, 1));
    return curve;
}

// The part of `curve` that runs between `begin` and `end` of the whole animation.
double interval(double t, double begin, double end, const QEasingCurve& curve)
{
    if (t <= begin)
        return 0;
    if (t >= end)
        return 1;
    // Maps t into local progress before easing. For example, with begin 0.1, end 0.5 and t 0.3,
    // the local progress is 0.5 and the result is curve(0.5).
    return curve.valueForProgress((t - begin) / (end - begin));
}

} // namespace

// ---------------------------------------------------------------------------------

namespace AIPages {

void pop(QWidget* page)
{
    Navigator* nav = Navigator::of(page);
    Route* route = Navigator::routeOf(page);
    // Nothing happens unless the page has both a navigator and a route and the navigator can pop,
    // so a root page's back button does nothing.
    if (nav && route && nav->canPop())
        nav->removeRoute(route);
}

void paintPageBackground(QWidget* page)
{
    QPalette pal = page->palette();
    pal.setColor(QPalette::Window, currentTheme().scaffoldBackgroundColor);
    page->setPalette(pal);
    // Without auto-fill, the Window colour set in the palette would never be painted.
    page->setAutoFillBackground(true);
}

RowListView* listView(QWidget* parent)
{
    auto* view = new RowListView(parent);
    // The service list's first and last rows carry the list's padding.
    view->setUniformItemSizes(false);
    view->setContextRequestsEnabled(false);
    return view;
}

QFont textFont(double pixelSize, int weight, double letterSpacing)
{
    // The colour is left unset, so only size, weight and spacing change the application font.
    return TextStyle{.color = std::nullopt,
                     .fontSize = pixelSize,
                     .fontWeight = weight,
                     .letterSpacing = letterSpacing}
        .font(QApplication::font());
}

QFont emojiFont(double pixelSize)
{
    QFont f = textFont(pixelSize);
    // The emoji font comes first; the CJK font covers the Chinese characters the emoji font lacks.
    f.setFamilies({QStringLiteral("Noto Color Emoji"), QStringLiteral("Noto Sans CJK SC")});
    return f;
}

} // namespace AIPages

// ---------------------------------------------------------------------------------

AIAppBar::AIAppBar(QWidget* page, bool centerTitle, QWidget* parent)
    : QWidget(parent), m_center(centerTitle)
{
    setFixedHeight(64);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    m_back = new IconButton(kBackIcon, 24, color(ink), this);
    m_back->setObjectName(QStringLiteral("backButton"));
    m_back->setAccessibleName(QStringLiteral("返回"));
    m_back->setToolTip(QStringLiteral("返回"));
    // The lambda pops `page`, which is the page the bar sits on, not the bar's parent.
    connect(m_back, &QAbstractButton::clicked, this, [page] { AIPages::pop(page); });

    m_title = new QWidget(this);
    m_title->setObjectName(QStringLiteral("appBarTitle"));
    m_titleRow = new QHBoxLayout(m_title);
    m_titleRow->setContentsMargins(0, 0, 0, 0);
    m_titleRow->setSpacing(0);
    // Runs once here so the back button gets the theme colour and the empty title is placed.
    applyTheme();
}

void AIAppBar::setTitle(const QStringList& pieces, int gap, bool leadingEmoji)
{
    m_leadingEmoji = leadingEmoji;
    // The previous labels are deleted first, so setTitle replaces the title instead of adding to
    // it.
    qDeleteAll(m_titleLabels);
    m_titleLabels.clear();
    m_titleRow->setSpacing(gap);
    for (const QString& piece : pieces) {
        auto* label = new QLabel(m_title);
        // Plain text shows titles literally, even if they look like rich-text markup.
        label->setTextFormat(Qt::PlainText);
        label->setText(piece);
        m_titleRow->addWidget(label);
        m_titleLabels.append(label);
    }
    // The new labels only get their font and colour here.
    applyTheme();
}

QString AIAppBar::titleText() const
{
    QStringList texts;
    for (const QLabel* label : m_titleLabels)
        texts << label->text();
    // Pieces are always joined with one space, whatever `gap` is: {"A", "B"} gives "A B".
    return texts.join(QLatin1Char(' '));
}

void AIAppBar::applyTheme()
{
    const ThemeData theme = currentTheme();
    const QColor fg = theme.appBarTheme.foregroundColor;
    m_back->setColor(fg);
    // The light theme sets its own title style; the dark one keeps Material 3's
    // title-large (22 px, regular, on-surface).
    const TextStyle style = theme.appBarTheme.titleTextStyle.value_or(
        TextStyle{.color = theme.colorScheme.onSurface, .fontSize = 22, .fontWeight = 400});
    const QColor textColor = style.color.value_or(fg);
    for (QLabel* label : std::as_const(m_titleLabels)) {
        QFont font = style.font(QApplication::font());
        // Only the first label is switched to the emoji families, and it keeps the style's size.
        if (m_leadingEmoji && label == m_titleLabels.first())
            font.setFamilies(AIPages::emojiFont(style.fontSize).families());
        label->setFont(font);
        label->setStyleSheet(QStringLiteral("QLabel { color: %1; background: transparent; }")
                                 .arg(cssColor(textColor)));
    }
    // A new font changes the title's size hint, so the title is placed again.
    layoutTitle();
}

void AIAppBar::resizeEvent(QResizeEvent*)
{
    layoutTitle();
}

void AIAppBar::layoutTitle()
{
    // Leading slot 56 wide, the 48 px button centred in it; the title 16 px after the
    // slot, or centred in the bar while it fits between the slot and the right edge.
    m_back->move(4, (height() - 48) / 2);
    // Makes the title widget pick up its labels' new size before the hint is read.
    m_title->adjustSize();
    const QSize hint = m_title->sizeHint();
    const int start = 56 + 16;
    const int maxWidth = qMax(0, width() - start - 16);
    const int w = qMin(hint.width(), maxWidth);
    int x = start;
    if (m_center)
        x = qBound(start, (width() - w) / 2, qMax(start, width() - 16 - w));
    m_title->setGeometry(x, (height() - hint.height()) / 2, w, hint.height());
}

// ---------------------------------------------------------------------------------

namespace {
constexpr int kFabSize = 56;
// The widget is 56 + 2 × 12 = 80 px square, with the visible button inset 12 px on each side.
constexpr int kFabShadowRoom = 12; // space around the button for its shadow
constexpr int kFabMargin = 16;
} // namespace

AIFloatingActionButton::AIFloatingActionButton(char32_t icon, const QColor& background,
                                               const QColor& foreground, QWidget* parent)
    : QAbstractButton(parent), m_icon(icon), m_background(background), m_foreground(foreground)
{
    setCursor(Qt::PointingHandCursor);
    setFocusPolicy(Qt::TabFocus);
    setAttribute(Qt::WA_Hover);
    setFixedSize(sizeHint());
    if (parent)
        parent->installEventFilter(this);
    reposition();
}

QSize AIFloatingActionButton::sizeHint() const
{
    return {kFabSize + 2 * kFabShadowRoom, kFabSize + 2 * kFabShadowRoom};
}

QRect AIFloatingActionButton::buttonRect() const
{
    return QRect(kFabShadowRoom, kFabShadowRoom, kFabSize, kFabSize);
}

void AIFloatingActionButton::reposition()
{
    if (QWidget* p = parentWidget()) {
        // The shadow room is subtracted so the visible square sits 16 px from the parent's edges.
        // In a 400×600 parent the widget moves to (316, 516), and the square's right edge lands at
        // 384.
        move(p->width() - kFabMargin - kFabSize - kFabShadowRoom,
             p->height() - kFabMargin - kFabSize - kFabShadowRoom);
        // Raised so that sibling widgets already in the parent do not cover it.
        raise();
    }
}

bool AIFloatingActionButton::eventFilter(QObject* watched, QEvent* event)
{
    if (watched == parentWidget() && event->type() == QEvent::Resize)
        reposition();
    return QAbstractButton::eventFilter(watched, event);
}

bool AIFloatingActionButton::hitButton(const QPoint& pos) const
{
    // Clicks in the shadow margin do not press the button.
    return buttonRect().contains(pos);
}

void AIFloatingActionButton::enterEvent(QEnterEvent* event)
{
    // Hover is worked out in paintEvent, so entering or leaving only needs a repaint.
    update();
    QAbstractButton::enterEvent(event);
}

void AIFloatingActionButton::leaveEvent(QEvent* event)
{
    update();
    QAbstractButton::leaveEvent(event);
}

void AIFloatingActionButton::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const QRectF box(buttonRect());
    // Elevation 6: a soft key shadow below and a tighter ambient one.
    paintBoxShadow(p, box, 16,
                   BoxShadow{.color = QColor(0, 0, 0, 51), .blurRadius = 10, .offset = {0, 3}});
    paintBoxShadow(p, box, 16,
                   BoxShadow{.color = QColor(0, 0, 0, 36), .blurRadius = 5, .offset = {0, 1}});
    QPainterPath shape;
    shape.addRoundedRect(box, 16, 16);
    p.fillPath(shape, m_background);
    // underMouse is also true over the shadow margin; the hit test limits hover to the square.
    const bool hovered = underMouse() && hitButton(mapFromGlobal(QCursor::pos()));
    if (isDown() || hasFocus() || hovered) {
        QColor overlay = m_foreground;
        // A press or focus shows a stronger overlay (12 %) than a hover (8 %).
        overlay.setAlphaF(isDown() || hasFocus() ? 0.12 : 0.08);
        p.fillPath(shape, overlay);
    }
    Icons::paint(p, box, m_icon, m_foreground, 24);
}

// ---------------------------------------------------------------------------------

AILinearProgress::AILinearProgress(QWidget* parent) : QWidget(parent)
{
    setFixedHeight(4);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    setAttribute(Qt::WA_TranslucentBackground);
    m_anim.setStartValue(0.0);
    m_anim.setEndValue(1.0);
    m_anim.setDuration(1800);
    // A loop count of -1 repeats forever; each value change asks for a repaint.
    m_anim.setLoopCount(-1);
    connect(&m_anim, &QVariantAnimation::valueChanged, this, [this] { update(); });
}

void AILinearProgress::setColors(const QColor& bar, const QColor& track)
{
    m_bar = bar;
    m_track = track;
    update();
}

void AILinearProgress::showEvent(QShowEvent*)
{
    // The bar animates only while shown, which isAnimating reports.
    m_anim.start();
}

void AILinearProgress::hideEvent(QHideEvent*)
{
    m_anim.stop();
}

void AILinearProgress::paintEvent(QPaintEvent*)
{
    // Material's indeterminate bar: two segments chasing each other over 1.8 s.
    static const QEasingCurve head1 = cubic(0.2, 0, 0.8, 1);
    static const QEasingCurve tail1 = cubic(0.4, 0, 1, 1);
    static const QEasingCurve head2 = cubic(0, 0, 0.65, 1);
    static const QEasingCurve tail2 = cubic(0.1, 0, 0.45, 1);
    const double t = m_anim.currentValue().toDouble();
    QPainter p(this);
    p.fillRect(rect(), m_track);
    const double w = width();
    auto segment = [&](double a, double b) {
        const double left = qMin(a, b) * w;
        const double right = qMax(a, b) * w;
        // The ends may arrive in either order; an empty segment is skipped.
        if (right > left)
            p.fillRect(QRectF(left, 0, right - left, height()), m_bar);
    };
    // Example at t = 0.5 (900 ms): head1 is past its end, so it is 1, and tail1 is at local
    // progress about 0.76. The first segment therefore runs from the eased tail to the right edge.
    // The second segment's intervals have not begun, so both ends are 0 and nothing is drawn.
    segment(interval(t, 0, 750.0 / 1800, head1), interval(t, 333.0 / 1800, 1083.0 / 1800, tail1));
    segment(interval(t, 1000.0 / 1800, 1567.0 / 1800, head2), interval(t, 1267.0 / 1800, 1, tail2));
}

// ---------------------------------------------------------------------------------

AIDialog::AIDialog(const QString& title, QWidget* parent) : AlertDialog(parent)
{
    static const bool installed = [] {
        QAccessible::installFactory(dialogAccessible);
        return true;
    }();
    Q_UNUSED(installed);
    setTitleText(title);
    // The cast is a guard: the PlainText setting applies only if the title widget is a QLabel.
    if (auto* label = qobject_cast<QLabel*>(this->title()))
        label->setTextFormat(Qt::PlainText);
    // The accessible name is the title, so screen readers announce the dialog by it.
    setAccessibleName(title);
}
