/*
 * Draws a ring arc for a known share done, or a spinning arc while the amount is unknown.
 * paintEvent hands the stored colour, stroke width and value, with the looping animation's current
 * value, to the static paint, which views that paint their own rows also call. The animation runs
 * only while the value is absent and the widget is shown; setValue, showEvent and hideEvent start
 * and stop it, and each animation step only asks for a repaint.
 */
#include "progress_indicator.h"

#include <QPainter>
#include <algorithm>
#include <cmath>

CircularProgressIndicator::CircularProgressIndicator(QWidget* parent)
    : QWidget(parent), m_color(QColor(0xFF1A1A2E))
{
    setAttribute(Qt::WA_TranslucentBackground);
    m_anim.setStartValue(0.0);
    m_anim.setEndValue(1.0);
    // One pass from 0 to 1 lasts 3999 ms, which paint reads as three cycles; a loop count of -1
    // repeats it until stopped.
    m_anim.setDuration(1333 * 3);
    m_anim.setLoopCount(-1);
    connect(&m_anim, &QVariantAnimation::valueChanged, this, [this] { update(); });
}

void CircularProgressIndicator::setColor(const QColor& color)
{
    m_color = color;
    update();
}

void CircularProgressIndicator::setStrokeWidth(double width)
{
    m_strokeWidth = width;
    update();
}

void CircularProgressIndicator::setValue(std::optional<double> value)
{
    if (value)
        value = std::clamp(*value, 0.0, 1.0);
    // Comparing the optionals returns early for the same clamped value or for two absent ones, so
    // a running spin is not restarted.
    if (value == m_value)
        return;
    m_value = value;
    // Only the unknown amount moves by itself.
    if (m_value)
        m_anim.stop();
    else if (isVisible())
        m_anim.start();
    update();
}

void CircularProgressIndicator::showEvent(QShowEvent*)
{
    if (!m_value)
        m_anim.start();
}

void CircularProgressIndicator::hideEvent(QHideEvent*)
{
    m_anim.stop();
}

void CircularProgressIndicator::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    paint(p, QRectF(rect()), m_color, m_strokeWidth, m_value, m_anim.currentValue().toDouble());
}

void CircularProgressIndicator::paint(QPainter& p, const QRectF& rect, const QColor& color,
                                      double strokeWidth, std::optional<double> value, double phase)
{
    p.save();
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(QPen(color, strokeWidth, Qt::SolidLine, Qt::SquareCap));
    p.setBrush(Qt::NoBrush);
    const double inset = strokeWidth / 2.0;
    const QRectF arcRect = rect.adjusted(inset, inset, -inset, -inset);
    if (value) {
        // Angles are in sixteenths of a degree from 3 o'clock; 90*16 is the top and a negative
        // span runs clockwise, so a value of 0.25 gives -1440, a quarter turn.
        p.drawArc(arcRect, 90 * 16, -int(std::round(std::clamp(*value, 0.0, 1.0) * 360.0 * 16)));
        p.restore();
        return;
    }
    const double t = phase; // 0..1 over three cycles
    const double cycle = std::fmod(t * 3.0, 1.0);
    // Head leads in the first half of a cycle, tail catches up in the second.
    auto ease = [](double x) { return x < 0 ? 0.0 : x > 1 ? 1.0 : x * x * (3 - 2 * x); };
    const double head = ease(cycle * 2.0) * 270.0;
    const double tail = ease(cycle * 2.0 - 1.0) * 270.0;
    const double rotation = t * 3.0 * 216.0 + tail;
    // Example at phase 0.1: cycle is 0.3, head is ease(0.6)*270, about 175, tail is 0, rotation is
    // 64.8 and sweep is about 179; the 4-degree floor keeps a dot visible where head and tail
    // meet.
    const double sweep = qMax(4.0, head - tail + 4.0);
    p.drawArc(arcRect, int((90.0 - rotation) * 16), int(-sweep * 16));
    p.restore();
}
