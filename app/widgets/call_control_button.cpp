/*
 * Draws a call-control button as a rounded box with an icon and an optional caption below, and
 * caches that drawing in a pixmap. setActive switches between the idle and active fill, animating
 * the change through m_fill when the style asks for it; each animation frame schedules a repaint.
 * paintEvent compares a Look snapshot of everything drawn with the one the pixmap was made for. It
 * calls paintLook only when they differ. The focus ring appears only after keyboard focus.
 */
#include "call_control_button.h"

#include "widgets/icons.h"

#include <QFocusEvent>
#include <QKeyEvent>
#include <QPainter>
#include <QPainterPath>

CallControlButton::CallControlButton(char32_t icon, const QString& label,
                                     const CallControlStyle& style, QWidget* parent)
    : QAbstractButton(parent), m_icon(icon), m_style(style)
{
    setCursor(Qt::PointingHandCursor);
    // Tab focus only: clicking the button does not give it focus.
    setFocusPolicy(Qt::TabFocus);
    setAttribute(Qt::WA_TranslucentBackground);
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    setLabel(label);
    m_fill.setDuration(qMax(0, style.fillAnimationMs));
    m_fill.setEasingCurve(QEasingCurve::Linear);
    // Each animation step repaints; the new fill changes the Look, so the pixmap is redrawn.
    connect(&m_fill, &QVariantAnimation::valueChanged, this, [this] { update(); });
}

void CallControlButton::setIcon(char32_t icon)
{
    if (m_icon == icon)
        return;
    m_icon = icon;
    update();
}

void CallControlButton::setLabel(const QString& label)
{
    // An empty label is always applied, so clearing the caption still shrinks the size; the
    // accessible name then keeps its last value.
    if (text() == label && !label.isEmpty())
        return;
    setText(label);
    if (!label.isEmpty())
        setAccessibleName(label);
    updateGeometry();
    update();
}

void CallControlButton::setActive(bool active)
{
    if (m_active == active)
        return;
    // Read before the flip so a change reversed mid-animation starts from the colour now on
    // screen.
    const QColor from = currentFill();
    m_active = active;
    // Without animation, currentFill returns the new state's fill at once.
    if (m_style.fillAnimationMs > 0) {
        m_fill.stop();
        m_fill.setStartValue(from);
        m_fill.setEndValue(active ? m_style.activeFill : m_style.fill);
        m_fill.start();
    }
    if (isCheckable())
        setChecked(active);
    update();
}

QColor CallControlButton::currentFill() const
{
    if (m_fill.state() == QAbstractAnimation::Running)
        return m_fill.currentValue().value<QColor>();
    return m_active ? m_style.activeFill : m_style.fill;
}

QFont CallControlButton::labelFont() const
{
    QFont f = font();
    // Rounded to whole pixels, at least 1: 11 gives 11.
    f.setPixelSize(qMax(1, int(m_style.labelSize + 0.5)));
    return f;
}

QSize CallControlButton::sizeHint() const
{
    if (text().isEmpty())
        return {m_style.boxSize, m_style.boxSize};
    const QFontMetrics fm(labelFont());
    // Wide enough for the caption; a box of 56, a gap of 8 and a 13-pixel line give a height of
    // 77.
    return {qMax(m_style.boxSize, fm.horizontalAdvance(text())),
            m_style.boxSize + m_style.labelGap + fm.height()};
}

QRect CallControlButton::boxRect() const
{
    // Centred horizontally at the top; the caption takes the space below.
    return QRect((width() - m_style.boxSize) / 2, 0, m_style.boxSize, m_style.boxSize);
}

bool CallControlButton::hitButton(const QPoint& pos) const
{
    // The whole column is the tap target.
    return rect().contains(pos);
}

void CallControlButton::keyPressEvent(QKeyEvent* event)
{
    if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) {
        // Return and Enter click like Space, which the base class handles.
        animateClick();
        return;
    }
    QAbstractButton::keyPressEvent(event);
}

void CallControlButton::focusInEvent(QFocusEvent* event)
{
    // The focus ring shows only for keyboard focus.
    m_keyboardFocus = event->reason() == Qt::TabFocusReason ||
                      event->reason() == Qt::BacktabFocusReason ||
                      event->reason() == Qt::ShortcutFocusReason;
    QAbstractButton::focusInEvent(event);
    update();
}

void CallControlButton::focusOutEvent(QFocusEvent* event)
{
    m_keyboardFocus = false;
    QAbstractButton::focusOutEvent(event);
    update();
}

CallControlButton::Look CallControlButton::look() const
{
    // The fill is taken as an integer colour, so each animation frame makes a Look that differs
    // from the pixmap's.
    return Look{m_icon,
                text(),
                currentFill().rgba(),
                m_active,
                isDown(),
                hasFocus() && m_keyboardFocus,
                size(),
                devicePixelRatioF(),
                font().key()};
}

void CallControlButton::paintEvent(QPaintEvent*)
{
    const Look now = look();
    if (m_picture.isNull() || !(now == m_pictureLook)) {
        // Sized in device pixels so the pixmap stays sharp at fractional ratios.
        m_picture = QPixmap(size() * now.dpr);
        m_picture.setDevicePixelRatio(now.dpr);
        m_picture.fill(Qt::transparent);
        QPainter p(&m_picture);
        paintLook(p);
        m_pictureLook = now;
    }
    QPainter p(this);
    p.drawPixmap(0, 0, m_picture);
}

void CallControlButton::paintLook(QPainter& p) const
{
    p.setRenderHint(QPainter::Antialiasing);
    const QRectF box = boxRect();
    // Clamping to half the width turns a large radius into a circle.
    const double radius = qMin(m_style.cornerRadius, box.width() / 2);
    QPainterPath shape;
    shape.addRoundedRect(box, radius, radius);
    p.fillPath(shape, currentFill());
    if (isDown())
        p.fillPath(shape, QColor(0, 0, 0, 31)); // pressed: a little darker
    Icons::paint(p, box, m_icon, m_active ? m_style.activeIconColor : m_style.iconColor,
                 m_style.iconSize);
    if (hasFocus() && m_keyboardFocus) {
        p.setPen(QPen(QColor(255, 255, 255, 204), 2));
        p.setBrush(Qt::NoBrush);
        // A 2-pixel pen on a rect inset by 1 keeps the whole ring inside the box.
        p.drawRoundedRect(box.adjusted(1, 1, -1, -1), radius - 1, radius - 1);
    }
    if (!text().isEmpty()) {
        p.setFont(labelFont());
        p.setPen(m_style.labelColor);
        const QRectF label(0, box.bottom() + m_style.labelGap, width(),
                           height() - box.height() - m_style.labelGap);
        p.drawText(label, Qt::AlignHCenter | Qt::AlignTop, text());
    }
}
