/*
 * Shared base for the rounded call buttons: a pointer-cursor, tab-focusable button with a
 * translucent background. paintBox draws its fill, pressed shade and focus ring, and Return and
 * Enter click it.
 */
#include "screens/call/rounded_call_button.h"

#include "core/screen_palette.h"

#include <QKeyEvent>
#include <QPainter>
#include <QPainterPath>

RoundedCallButton::RoundedCallButton(QWidget* parent) : QAbstractButton(parent)
{
    setCursor(Qt::PointingHandCursor);
    setFocusPolicy(Qt::TabFocus);
    setAttribute(Qt::WA_TranslucentBackground);
}

void RoundedCallButton::paintBox(QPainter& p, const QColor& fill, double radius) const
{
    p.setRenderHint(QPainter::Antialiasing);
    QPainterPath shape;
    shape.addRoundedRect(QRectF(rect()), radius, radius);
    p.fillPath(shape, fill);
    if (isDown())
        p.fillPath(shape, QColor(0, 0, 0, 31));
    if (hasFocus()) {
        p.setPen(QPen(ScreenPalette::withOpacity(ScreenPalette::white, 0.8), 2));
        // Inset by 1 px so the 2 px pen stays inside the widget, with the radius reduced by 1 so
        // the ring follows the box's corners.
        p.drawRoundedRect(QRectF(rect()).adjusted(1, 1, -1, -1), radius - 1, radius - 1);
    }
}

void RoundedCallButton::keyPressEvent(QKeyEvent* event)
{
    if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) {
        // animateClick shows the pressed look briefly, then emits clicked as Space does.
        animateClick();
        return;
    }
    QAbstractButton::keyPressEvent(event);
}
