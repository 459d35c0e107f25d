/*
 * Draws an icon glyph centred in a fixed 48 px square with no background. While the button is
 * hovered or pressed, a translucent circle in the icon's colour is added behind it. The setters
 * and the pointer enter and leave handlers only schedule a repaint.
 */
#include "icon_button.h"

#include "widgets/icons.h"

#include <QPainter>

IconButton::IconButton(char32_t codePoint, double iconSize, const QColor& color, QWidget* parent)
    : QAbstractButton(parent), m_codePoint(codePoint), m_iconSize(iconSize), m_color(color)
{
    setCursor(Qt::PointingHandCursor);
    setFocusPolicy(Qt::TabFocus);
    setAttribute(Qt::WA_TranslucentBackground);
    setAttribute(Qt::WA_Hover);
    setFixedSize(48, 48);
}

void IconButton::setCodePoint(char32_t codePoint)
{
    m_codePoint = codePoint;
    update();
}

void IconButton::setColor(const QColor& color)
{
    m_color = color;
    update();
}

void IconButton::enterEvent(QEnterEvent* event)
{
    update();
    QAbstractButton::enterEvent(event);
}

void IconButton::leaveEvent(QEvent* event)
{
    update();
    QAbstractButton::leaveEvent(event);
}

void IconButton::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    if (underMouse() || isDown()) {
        QColor halo = m_color;
        halo.setAlphaF(isDown() ? 0.12 : 0.08);
        p.setPen(Qt::NoPen);
        p.setBrush(halo);
        // A 20 px radius gives a 40 px circle, 4 px inside each edge of the 48 px square; pressed
        // draws it at alpha 0.12, hover at 0.08.
        p.drawEllipse(QRectF(rect()).center(), 20, 20);
    }
    Icons::paint(p, rect(), m_codePoint, m_color, m_iconSize);
}
