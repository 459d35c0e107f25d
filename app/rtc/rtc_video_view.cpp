#include "rtc/rtc_video_view.h"

#include "rtc/rtc_video_renderer.h"

#include <QPainter>
#include <algorithm>

RTCVideoView::RTCVideoView(RTCVideoRenderer* renderer, QWidget* parent) : QWidget(parent)
{
    setAttribute(Qt::WA_OpaquePaintEvent);
    setRenderer(renderer);
}

void RTCVideoView::setRenderer(RTCVideoRenderer* renderer)
{
    if (m_renderer == renderer)
        return;
    QObject::disconnect(m_connection);
    m_renderer = renderer;
    if (renderer)
        m_connection =
            connect(renderer, &RTCVideoRenderer::frameChanged, this, qOverload<>(&QWidget::update));
    update();
}

void RTCVideoView::setMirror(bool mirror)
{
    if (m_mirror != mirror) {
        m_mirror = mirror;
        update();
    }
}

void RTCVideoView::setObjectFit(ObjectFit fit)
{
    if (m_fit != fit) {
        m_fit = fit;
        update();
    }
}

QRectF RTCVideoView::targetRect(const QSizeF& frame, const QSizeF& widget, ObjectFit fit)
{
    if (frame.isEmpty() || widget.isEmpty())
        return {};
    const qreal sx = widget.width() / frame.width();
    const qreal sy = widget.height() / frame.height();
    const qreal scale = fit == ObjectFit::Cover ? std::max(sx, sy) : std::min(sx, sy);
    const QSizeF size = frame * scale;
    return QRectF(
        QPointF((widget.width() - size.width()) / 2, (widget.height() - size.height()) / 2), size);
}

void RTCVideoView::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.fillRect(rect(), Qt::black);
    const QImage frame = m_renderer ? m_renderer->currentFrame() : QImage();
    if (frame.isNull())
        return;
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    painter.setClipRect(rect());
    if (m_mirror) {
        painter.translate(width(), 0);
        painter.scale(-1, 1);
    }
    painter.drawImage(targetRect(frame.size(), size(), m_fit), frame);
}
