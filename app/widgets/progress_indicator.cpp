#include "progress_indicator.h"

#include <QPainter>
#include <cmath>

CircularProgressIndicator::CircularProgressIndicator(QWidget* parent)
    : QWidget(parent), m_color(QColor(0xFF1A1A2E))
{
    setAttribute(Qt::WA_TranslucentBackground);
    m_anim.setStartValue(0.0);
    m_anim.setEndValue(1.0);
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

void CircularProgressIndicator::showEvent(QShowEvent*)
{
    m_anim.start();
}

void CircularProgressIndicator::hideEvent(QHideEvent*)
{
    m_anim.stop();
}

void CircularProgressIndicator::paintEvent(QPaintEvent*)
{
    const double t = m_anim.currentValue().toDouble(); // 0..1 over three cycles
    const double cycle = std::fmod(t * 3.0, 1.0);
    // Head leads in the first half of a cycle, tail catches up in the second.
    auto ease = [](double x) { return x < 0 ? 0.0 : x > 1 ? 1.0 : x * x * (3 - 2 * x); };
    const double head = ease(cycle * 2.0) * 270.0;
    const double tail = ease(cycle * 2.0 - 1.0) * 270.0;
    const double rotation = t * 3.0 * 216.0 + tail;
    const double sweep = qMax(4.0, head - tail + 4.0);

    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    QPen pen(m_color, m_strokeWidth, Qt::SolidLine, Qt::SquareCap);
    p.setPen(pen);
    const double inset = m_strokeWidth / 2.0;
    const QRectF arcRect = QRectF(rect()).adjusted(inset, inset, -inset, -inset);
    p.drawArc(arcRect, int((90.0 - rotation) * 16), int(-sweep * 16));
}
