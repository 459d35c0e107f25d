/*
 * Paints a fixed-size square button as a rounded fill with a centred icon, and adds an optional
 * long-press gesture on top of QAbstractButton's click handling. A left press starts a single-shot
 * timer. If the timer fires, the press is marked long, and the release then swallows the click and
 * reports the end instead. Hover and press only shift the fill's lightness at paint time, so
 * setFill keeps the base colour.
 */
#include "widgets/filled_icon_button.h"

#include "widgets/icons.h"

#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>

FilledIconButton::FilledIconButton(int side, double cornerRadius, QWidget* parent)
    : QAbstractButton(parent), m_side(side), m_radius(cornerRadius)
{
    setFixedSize(side, side);
    setCursor(Qt::PointingHandCursor);
    setFocusPolicy(Qt::TabFocus);
    setAttribute(Qt::WA_Hover);
    // The timer fires at most once per press; mousePressEvent restarts it, and reaching 500 ms
    // sets m_longPressActive, which the release handler reads.
    m_longPress.setSingleShot(true);
    m_longPress.setInterval(500);
    connect(&m_longPress, &QTimer::timeout, this, [this] {
        m_longPressActive = true;
        emit longPressStarted();
    });
}

void FilledIconButton::setIcon(char32_t codePoint, double size, const QColor& color)
{
    m_codePoint = codePoint;
    m_iconSize = size;
    m_iconColor = color;
    update();
}

void FilledIconButton::setFill(const QColor& fill)
{
    m_fill = fill;
    update();
}

void FilledIconButton::mousePressEvent(QMouseEvent* event)
{
    if (m_longPressEnabled && event->button() == Qt::LeftButton) {
        m_longPressActive = false;
        m_longPress.start();
    }
    QAbstractButton::mousePressEvent(event);
}

void FilledIconButton::mouseReleaseEvent(QMouseEvent* event)
{
    if (m_longPressEnabled && event->button() == Qt::LeftButton) {
        m_longPress.stop();
        if (m_longPressActive) {
            m_longPressActive = false;
            // The press was a long press, not a click: released without clicking.
            setDown(false);
            // The base handler still runs so it ends its own press tracking; with the button
            // already up it does not click.
            QAbstractButton::mouseReleaseEvent(event);
            emit longPressEnded();
            return;
        }
    }
    QAbstractButton::mouseReleaseEvent(event);
}

void FilledIconButton::enterEvent(QEnterEvent* event)
{
    update();
    QAbstractButton::enterEvent(event);
}

void FilledIconButton::leaveEvent(QEvent* event)
{
    update();
    QAbstractButton::leaveEvent(event);
}

void FilledIconButton::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    QPainterPath shape;
    shape.addRoundedRect(QRectF(rect()), m_radius, m_radius);
    QColor fill = m_fill;
    if (isDown())
        fill = fill.lightness() > 128 ? fill.darker(108) : fill.lighter(125);
    else if (underMouse())
        fill = fill.lightness() > 128 ? fill.darker(104) : fill.lighter(112);
    p.fillPath(shape, fill);
    if (hasFocus()) {
        QColor ring = m_iconColor;
        ring.setAlphaF(0.6);
        p.setPen(QPen(ring, 1.5));
        // The 1.5 px ring is inset by half its width so the stroke lies inside the widget, and the
        // radius shrinks by the same amount to stay parallel to the fill's corners.
        p.drawRoundedRect(QRectF(rect()).adjusted(0.75, 0.75, -0.75, -0.75), m_radius - 0.75,
                          m_radius - 0.75);
    }
    Icons::paint(p, QRectF(rect()), m_codePoint, m_iconColor, m_iconSize);
}
