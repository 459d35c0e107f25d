#include "rtc/rtc_video_view.h"

#include "rtc/rtc_video_renderer.h"

#include <QPaintEvent>
#include <QPainter>
#include <QPainterPath>
#include <algorithm>
#include <cmath>

namespace {
// Rows per band of a smoothly scaled picture (see paintEvent).
constexpr int kSmoothBandRows = 32;
} // namespace

RTCVideoView::RTCVideoView(RTCVideoRenderer* renderer, QWidget* parent) : QWidget(parent)
{
    updateOpacity();
    setRenderer(renderer);
}

void RTCVideoView::setRenderer(RTCVideoRenderer* renderer)
{
    if (m_renderer == renderer)
        return;
    QObject::disconnect(m_connection);
    m_renderer = renderer;
    m_lastPainted = 0;
    if (renderer)
        m_connection =
            connect(renderer, &RTCVideoRenderer::frameChanged, this, &RTCVideoView::frameArrived);
    update();
}

void RTCVideoView::frameArrived()
{
    // A preview over a full-page picture would otherwise repaint with every frame of
    // the picture below it, though only its see-through corners can change.
    QRegion dirty(rect());
    if (QWidget* parent = parentWidget()) {
        bool above = false;
        for (QObject* child : parent->children()) { // in stacking order, bottom first
            if (child == this) {
                above = true;
            } else if (auto* view = qobject_cast<RTCVideoView*>(child);
                       above && view && view->isVisible()) {
                dirty -= view->opaqueRegion().translated(view->pos() - pos());
            }
        }
    }
    if (!dirty.isEmpty())
        update(dirty);
}

QRegion RTCVideoView::opaqueRegion() const
{
    if (m_placeholder.alpha() != 255)
        return {};
    if (m_radius <= 0)
        return QRegion(rect());
    const int r = int(std::ceil(m_radius));
    return QRegion(r, 0, width() - 2 * r, height()) + QRegion(0, r, width(), height() - 2 * r);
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

void RTCVideoView::setSmoothScaling(bool smooth)
{
    if (m_smooth != smooth) {
        m_smooth = smooth;
        update();
    }
}

void RTCVideoView::setCornerRadius(double radius)
{
    m_radius = qMax(0.0, radius);
    m_border = QImage();
    updateOpacity();
    update();
}

void RTCVideoView::setBorder(double width, const QColor& color)
{
    m_borderWidth = qMax(0.0, width);
    m_borderColor = color;
    m_border = QImage();
    update();
}

const QImage& RTCVideoView::borderImage()
{
    const qreal dpr = devicePixelRatioF();
    const QSize pixels = (QSizeF(size()) * dpr).toSize();
    if (m_border.size() == pixels && m_border.devicePixelRatio() == dpr)
        return m_border;
    m_border = QImage(pixels, QImage::Format_ARGB32_Premultiplied);
    m_border.setDevicePixelRatio(dpr);
    m_border.fill(Qt::transparent);
    QPainter p(&m_border);
    p.setRenderHint(QPainter::Antialiasing);
    const QRectF bounds = rect();
    const double inset = m_borderWidth / 2;
    p.setPen(QPen(m_borderColor, m_borderWidth));
    p.setBrush(Qt::NoBrush);
    p.drawRoundedRect(bounds.adjusted(inset, inset, -inset, -inset), qMax(0.0, m_radius - inset),
                      qMax(0.0, m_radius - inset));
    return m_border;
}

void RTCVideoView::setPlaceholderColor(const QColor& color)
{
    m_placeholder = color;
    updateOpacity();
    update();
}

void RTCVideoView::updateOpacity()
{
    // A square view with an opaque placeholder covers its whole rectangle: nothing
    // below it needs painting when a frame arrives.
    setAttribute(Qt::WA_OpaquePaintEvent, m_radius <= 0 && m_placeholder.alpha() == 255);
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

void RTCVideoView::paintEvent(QPaintEvent* event)
{
    QPainter painter(this);
    const QRectF bounds = rect();
    const QImage frame = m_renderer ? m_renderer->currentFrame() : QImage();
    QPainterPath shape;
    if (m_radius > 0) {
        painter.setRenderHint(QPainter::Antialiasing);
        shape.addRoundedRect(bounds, m_radius, m_radius);
    }

    const QRectF target = frame.isNull() ? QRectF() : targetRect(frame.size(), size(), m_fit);
    // The placeholder shows where the picture does not reach (contain, or no frame).
    if (target.isEmpty() || !target.contains(bounds)) {
        if (m_radius > 0)
            painter.fillPath(shape, m_placeholder);
        else
            painter.fillRect(bounds, m_placeholder);
    }

    if (!target.isEmpty()) {
        if (m_renderer && m_renderer->framesRendered() != m_lastPainted) {
            m_lastPainted = m_renderer->framesRendered();
            ++m_framesPainted;
        }
        painter.setRenderHint(QPainter::SmoothPixmapTransform, m_smooth);
        // Only the part of the frame that lands inside the widget is scaled. Mirroring
        // maps x to (width - x); the target rectangle is centred, so it stays in place.
        const QRectF visible = target.intersected(bounds);
        const qreal kx = frame.width() / target.width();
        const qreal ky = frame.height() / target.height();
        const QRectF source((visible.x() - target.x()) * kx, (visible.y() - target.y()) * ky,
                            visible.width() * kx, visible.height() * ky);
        // The picture is drawn one rectangle of the repainted region at a time, and a
        // smooth scale in bands of rows: with a rectangular clip the raster engine keeps
        // its fast scaling path, and it hands a fill of more than about a hundred spans
        // to its thread pool, which for pictures of this size costs more CPU than it
        // saves. Rounded views are clipped to the shape, with anti-aliased edges. The
        // frame is drawn as an image, never as a brush, which the engine would copy on
        // every paint.
        for (const QRect& area : event->region()) {
            const int band = m_smooth ? kSmoothBandRows : area.height();
            for (int top = area.top(); top <= area.bottom(); top += band) {
                painter.setClipRect(
                    QRect(area.left(), top, area.width(), qMin(band, area.bottom() + 1 - top)));
                if (m_radius > 0)
                    painter.setClipPath(shape, Qt::IntersectClip);
                if (m_mirror)
                    painter.setTransform(QTransform(-1, 0, 0, 1, bounds.width(), 0));
                painter.drawImage(visible, frame, source);
                painter.resetTransform();
            }
        }
        painter.setClipping(false);
    }

    if (m_borderWidth > 0 && m_borderColor.alpha() > 0)
        painter.drawImage(QPointF(0, 0), borderImage());
}
