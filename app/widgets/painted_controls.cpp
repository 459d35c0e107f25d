/*
 * Implements custom-painted widgets that draw every part themselves with QPainter, using the
 * shared helpers in PaintedControls. Colours come from the Appearance dark flag, the current
 * theme's onSurface and the screen palette, and icons are drawn through Icons::paint. Clickable
 * controls go through makeClickable and tint their shape with paintOverlay according to their
 * interaction state. Setters store state and call update(), and each paintEvent works out its
 * layout afresh from font metrics and the widget's size.
 */
#include "widgets/painted_controls.h"

#include "core/app_theme.h"
#include "core/screen_palette.h"
#include "widgets/appearance.h"
#include "widgets/avatar_cache.h"
#include "widgets/icons.h"

#include <QApplication>
#include <QFontDatabase>
#include <QPainter>

using namespace ScreenPalette;

namespace PaintedControls {

void paintOverlay(QPainter& p, const QAbstractButton* button, const QPainterPath& shape,
                  const QColor& base)
{
    double alpha = 0;
    // Pressed and keyboard focus share the strongest tint, 0.12; hover alone gets 0.06; an idle
    // control gets no overlay at all.
    if (button->isDown() || button->hasFocus())
        alpha = 0.12;
    else if (button->underMouse())
        alpha = 0.06;
    if (alpha > 0) {
        QColor c = base;
        c.setAlphaF(alpha);
        p.fillPath(shape, c);
    }
}

QPainterPath rounded(const QRectF& rect, double radius)
{
    QPainterPath path;
    path.addRoundedRect(rect, radius, radius);
    return path;
}

void makeClickable(QAbstractButton* button)
{
    button->setCursor(Qt::PointingHandCursor);
    // StrongFocus accepts both tab and click focus, unlike the TabFocus of the icon buttons.
    button->setFocusPolicy(Qt::StrongFocus);
    button->setAttribute(Qt::WA_Hover);
}

QFont textFont(double size, int weight)
{
    return TextStyle{.color = std::nullopt, .fontSize = size, .fontWeight = weight}.font(
        QApplication::font());
}

} // namespace PaintedControls

using namespace PaintedControls;

namespace {

bool isDark()
{
    return Appearance::instance()->isDark();
}

QColor onSurface()
{
    return currentTheme().colorScheme.onSurface;
}

} // namespace

// --- AvatarButton ------------------------------------------------------------------

AvatarButton::AvatarButton(int side, double radius, char32_t placeholderIcon, QWidget* parent)
    : QAbstractButton(parent), m_side(side), m_radius(radius), m_icon(placeholderIcon)
{
    setFixedSize(side, side);
    makeClickable(this);
    // Only a button showing the settled URL repaints, and its paintEvent then asks the cache
    // again.
    connect(AvatarCache::instance(), &AvatarCache::settled, this, [this](const QString& url) {
        if (url == m_url)
            update();
    });
}

void AvatarButton::setUrl(const QString& url)
{
    // An unchanged URL neither stores nor repaints.
    if (url == m_url)
        return;
    m_url = url;
    update();
}

QImage AvatarButton::picture() const
{
    if (m_url.isEmpty())
        return {};
    // Asks for the picture at the side in device pixels, rounded: side 42 at ratio 1.5 asks for
    // 63. An empty URL gives a null image and so the placeholder.
    return AvatarCache::instance()->picture(m_url, int(m_side * devicePixelRatioF() + 0.5));
}

void AvatarButton::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setRenderHint(QPainter::SmoothPixmapTransform);
    const QPainterPath shape = rounded(QRectF(rect()), m_radius);
    const QImage image = picture();
    if (!image.isNull()) {
        // Clipping to the rounded path crops the picture's corners.
        p.setClipPath(shape);
        p.drawImage(QRectF(rect()), image);
        p.setClipping(false);
    } else {
        const bool dark = isDark();
        p.fillPath(shape, letterAvatarBackground(dark));
        // The placeholder icon scales with the side at 22/42: a 42 px button gets a 22 px icon, an
        // 84 px one a 44 px icon.
        Icons::paint(p, rect(), m_icon, accent(dark), m_side * 22.0 / 42.0);
    }
    paintOverlay(p, this, shape, onSurface());
}

// --- CardIconButton ----------------------------------------------------------------

CardIconButton::CardIconButton(int side, double radius, char32_t icon, double iconSize,
                               QWidget* parent)
    : QAbstractButton(parent), m_radius(radius), m_icon(icon), m_iconSize(iconSize)
{
    setFixedSize(side, side);
    makeClickable(this);
}

void CardIconButton::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const QPainterPath shape = rounded(QRectF(rect()), m_radius);
    p.fillPath(shape, cardSurface(isDark()));
    // The overlay goes between the card fill and the icon, so the icon itself is not tinted.
    paintOverlay(p, this, shape, onSurface());
    Icons::paint(p, rect(), m_icon, color(slate), m_iconSize);
}

// --- StatusTitle -------------------------------------------------------------------

StatusTitle::StatusTitle(QWidget* parent) : QWidget(parent)
{
    setFixedHeight(42);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
}

void StatusTitle::set(const QString& name, bool on, const QString& onText, const QString& offText)
{
    // All four values are compared, so an unchanged call neither resets the accessible name nor
    // repaints.
    if (name == m_name && on == m_on && onText == m_onText && offText == m_offText)
        return;
    m_name = name;
    m_on = on;
    m_onText = onText;
    m_offText = offText;
    setAccessibleName(m_name + QStringLiteral("，") + status());
    update();
}

void StatusTitle::paintEvent(QPaintEvent*)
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
    // The tail is everything after the name: an 8 px gap, the 8 px dot, a 4 px gap and the status
    // text.
    const int tail = 8 + 8 + 4 + statusWidth;
    // The name takes its natural width up to what the tail leaves: a 300 px widget with a 60 px
    // status leaves 300 − 80 = 220 px. A widget narrower than the tail clamps to 0.
    const int nameWidth = qMax(0, qMin(nm.horizontalAdvance(m_name), width() - tail));
    const int bottom = height();

    p.setFont(nameFont);
    p.setPen(onSurface());
    // Each text box is anchored to the bottom edge, so the name, dot and status are bottom-aligned
    // within the fixed 42 px height.
    p.drawText(QRect(0, bottom - nm.height(), nameWidth, nm.height()),
               Qt::AlignLeft | Qt::AlignVCenter, nm.elidedText(m_name, Qt::ElideRight, nameWidth));

    int x = nameWidth + 8;
    p.setPen(Qt::NoPen);
    p.setBrush(color(m_on ? onlineGreen : alertRed));
    // The dot's box ends 5 px above the bottom edge.
    p.drawEllipse(QRectF(x, bottom - 5 - 8, 8, 8));
    x += 8 + 4;
    p.setFont(statusFont);
    p.setPen(withOpacity(slate, 0.6));
    p.drawText(QRect(x, bottom - 2 - sm.height(), statusWidth + 2, sm.height()),
               Qt::AlignLeft | Qt::AlignVCenter, statusText);
}

// --- CopyCard ----------------------------------------------------------------------

CopyCard::CopyCard(char32_t icon, char32_t copyIcon, QWidget* parent)
    : QAbstractButton(parent), m_icon(icon), m_copyIcon(copyIcon)
{
    makeClickable(this);
    // The height is the 20 px icon plus 14 px of padding above and below.
    setFixedHeight(14 + 20 + 14);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
}

void CopyCard::setValue(const QString& value)
{
    if (value == m_value)
        return;
    m_value = value;
    setAccessibleDescription(value);
    update();
}

void CopyCard::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const bool dark = isDark();
    const QPainterPath shape = rounded(QRectF(rect()), 14);
    p.fillPath(shape, cardSurface(dark));
    paintOverlay(p, this, shape, onSurface());
    const QRect inner = rect().adjusted(14, 14, -14, -14);
    // The 20 px icon box starts 9 px above the inner centre line; the 16 px copy box starts 7 px
    // above it, with its right edge on the inner rectangle's right edge.
    const QRect icon(inner.left(), inner.center().y() - 9, 20, 20);
    Icons::paint(p, icon, m_icon, withOpacity(slate, 0.4), 20);
    const QRect copy(inner.right() + 1 - 16, inner.center().y() - 7, 16, 16);
    Icons::paint(p, copy, m_copyIcon, withOpacity(slate, 0.3), 16);
    QFont mono = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    mono.setPixelSize(12);
    p.setFont(mono);
    QColor text = onSurface();
    text.setAlphaF(0.6);
    p.setPen(text);
    // The text fills the gap between icon and mark, starting 10 px after the icon: an icon
    // spanning x 14–33 and a mark at x 200 give a box at x 44, 156 wide, ending just before the
    // mark.
    const QRect textRect(icon.right() + 1 + 10, inner.top(), copy.left() - icon.right() - 11,
                         inner.height());
    p.drawText(textRect, Qt::AlignLeft | Qt::AlignVCenter,
               QFontMetrics(mono).elidedText(m_value, Qt::ElideRight, textRect.width()));
}

// --- BarButton ---------------------------------------------------------------------

BarButton::BarButton(Kind kind, const QString& label, char32_t icon, char32_t selectedIcon,
                     QWidget* parent)
    : QAbstractButton(parent), m_kind(kind), m_icon(icon), m_selectedIcon(selectedIcon)
{
    setText(label);
    setAccessibleName(label);
    // Only the round add button gets a tooltip, since it shows no label.
    setToolTip(kind == Kind::add ? label : QString());
    makeClickable(this);
    // Only tabs are checkable, so only they can show the selected icon and the accent.
    setCheckable(kind == Kind::tab);
    // An add button is fixed at its 28 px icon plus 12 px of padding on every side; tabs and
    // entries take their size from the layout.
    if (kind == Kind::add)
        setFixedSize(12 + 28 + 12, 12 + 28 + 12);
}

void BarButton::setIcon(char32_t icon)
{
    m_icon = icon;
    update();
}

void BarButton::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setRenderHint(QPainter::TextAntialiasing);
    const QColor accentColor = accent(isDark());
    if (m_kind == Kind::add) {
        QPainterPath circle;
        circle.addEllipse(QRectF(rect()));
        // The add button fills a faint accent circle and uses the accent for its overlay, unlike
        // the onSurface overlay of the other kinds.
        p.fillPath(circle, withOpacity(accentColor.rgba(), 0.10));
        paintOverlay(p, this, circle, accentColor);
        Icons::paint(p, rect(), m_icon, accentColor, 28);
        return;
    }
    const bool selected = m_kind == Kind::tab && isChecked();
    const QColor c = selected ? accentColor : withOpacity(slate, 0.4);
    paintOverlay(p, this, rounded(QRectF(rect()), 16), onSurface());
    const QFont label = textFont(12, selected ? 700 : 400);
    const QFontMetrics fm(label);
    // The 32 px icon, a 4 px gap and one label line are centred as one block: a 64 px high button
    // with a 16 px line puts the icon's top at (64 − 52) / 2 = 6.
    const int block = 32 + 4 + fm.height();
    const int top = (height() - block) / 2;
    Icons::paint(p, QRect((width() - 32) / 2, top, 32, 32), selected ? m_selectedIcon : m_icon, c,
                 32);
    p.setFont(label);
    p.setPen(c);
    p.drawText(QRect(0, top + 32 + 4, width(), fm.height()), Qt::AlignCenter, text());
}

// --- EmptyPlaceholder --------------------------------------------------------------

EmptyPlaceholder::EmptyPlaceholder(const QString& title, const QString& subtitle, char32_t icon,
                                   QWidget* parent)
    : QWidget(parent), m_title(title), m_subtitle(subtitle), m_icon(icon)
{
    setAccessibleName(title);
    setAccessibleDescription(subtitle);
}

void EmptyPlaceholder::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setRenderHint(QPainter::TextAntialiasing);
    const QFont titleFont = textFont(16, 500);
    const QFont subFont = textFont(13, 400);
    const int th = QFontMetrics(titleFont).height();
    const int sh = QFontMetrics(subFont).height();
    // Icon, gap, title, gap and subtitle are stacked and centred as one block; a widget shorter
    // than the block gives a negative start, so it overflows at top and bottom alike.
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
