/*
 * Paints a Material-style check box: an 18-pixel rounded square centred in the widget, filled with
 * a tick when checked and outlined when not. A faint round halo shows while the mouse is over it.
 * The colour and radius setters only change what the next paint draws.
 */
#include "check_box.h"

#include <QPainter>
#include <QPainterPath>

MaterialCheckBox::MaterialCheckBox(QWidget* parent)
    : QAbstractButton(parent), m_active(QColor(0xFF1A1A2E)), m_border(QColor(0xFF1A1A2E))
{
    setCheckable(true);
    setCursor(Qt::PointingHandCursor);
    setAttribute(Qt::WA_TranslucentBackground);
}

void MaterialCheckBox::setActiveColor(const QColor& color)
{
    m_active = color;
    update();
}

void MaterialCheckBox::setBorderColor(const QColor& color)
{
    m_border = color;
    update();
}

void MaterialCheckBox::setCornerRadius(double radius)
{
    m_radius = radius;
    update();
}

void MaterialCheckBox::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const QRectF box(width() / 2.0 - 9, height() / 2.0 - 9, 18, 18);
    if (underMouse()) {
        QColor halo = isChecked() ? m_active : m_border;
        halo.setAlphaF(0.08);
        p.setPen(Qt::NoPen);
        p.setBrush(halo);
        // A 20-pixel radius fills the 40-pixel sizeHint.
        p.drawEllipse(box.center(), 20, 20);
    }
    if (isChecked()) {
        QPainterPath path;
        path.addRoundedRect(box, m_radius, m_radius);
        p.fillPath(path, m_active);
        QPen tick(Qt::white, 2, Qt::SolidLine, Qt::SquareCap, Qt::MiterJoin);
        p.setPen(tick);
        QPainterPath mark;
        // The tick's points are offsets inside the 18-pixel box.
        mark.moveTo(box.left() + 4.0, box.top() + 9.2);
        mark.lineTo(box.left() + 7.5, box.top() + 12.6);
        mark.lineTo(box.left() + 14.0, box.top() + 5.6);
        p.drawPath(mark);
    } else {
        p.setPen(QPen(m_border, 2));
        p.setBrush(Qt::NoBrush);
        // Inset by 1 so the 2-pixel pen stays inside the box; the radius shrinks to match, never
        // below 0.
        p.drawRoundedRect(box.adjusted(1, 1, -1, -1), qMax(0.0, m_radius - 1),
                          qMax(0.0, m_radius - 1));
    }
}
