#include "rtc/rtc_video_view.h"

#include "rtc/rtc_video_renderer.h"

#include <QPaintEngine>
#include <QPaintEvent>
#include <QPainter>
#include <QPainterPath>
#include <algorithm>
#include <cmath>
#include <cstring>

namespace {
// Rows per band of a smoothly scaled picture or a copied one (see drawPicture).
constexpr int kSmoothBandRows = 32;
// A view below counts as showing frames when its last one is at most this old; a frame
// held back for it is painted on its own after kHoldMs at the latest.
constexpr int kFollowMs = 250;
constexpr int kHoldMs = 100;

// Draws `image` (placed at the origin) over `area`, in bands of rows: the raster engine
// hands a blend of more than about a hundred rows to its thread pool, and waking it
// costs more than the copy of a small picture.
void drawBanded(QPainter& painter, const QImage& image, const QRect& area)
{
    const qreal dpr = image.devicePixelRatio();
    for (int top = area.top(); top <= area.bottom(); top += kSmoothBandRows) {
        const QRect band(area.left(), top, area.width(),
                         qMin(kSmoothBandRows, area.bottom() + 1 - top));
        painter.drawImage(QRectF(band), image,
                          QRectF(QPointF(band.topLeft()) * dpr, QSizeF(band.size()) * dpr));
    }
}
} // namespace

RTCVideoView::RTCVideoView(RTCVideoRenderer* renderer, QWidget* parent) : QWidget(parent)
{
    m_holdLimit.setSingleShot(true);
    m_holdLimit.setInterval(kHoldMs);
    connect(&m_holdLimit, &QTimer::timeout, this, &RTCVideoView::repaintHeld);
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
    m_lastFrame.invalidate();
    if (renderer)
        m_connection =
            connect(renderer, &RTCVideoRenderer::frameChanged, this, &RTCVideoView::frameArrived);
    update();
}

void RTCVideoView::frameArrived()
{
    m_lastFrame.start();
    QWidget* parent = parentWidget();
    if (!parent) {
        update();
        return;
    }
    // Each repaint of the window costs about as much again as the small preview itself:
    // a view over a picture that is showing frames waits for that picture's next frame,
    // and the two repaint together.
    const QList<QObject*>& siblings = parent->children(); // in stacking order, bottom first
    const qsizetype at = siblings.indexOf(this);
    for (qsizetype i = at - 1; i >= 0; --i) {
        auto* below = qobject_cast<RTCVideoView*>(siblings[i]);
        if (below && below->isShowingFrames() && below->geometry().contains(geometry())) {
            m_held = true;
            if (!m_holdLimit.isActive())
                m_holdLimit.start();
            return;
        }
    }
    // A preview over a full-page picture would otherwise repaint with every frame of
    // the picture below it, though only its see-through corners can change.
    QRegion dirty(rect());
    for (qsizetype i = at + 1; i < siblings.size(); ++i) {
        auto* view = qobject_cast<RTCVideoView*>(siblings[i]);
        if (!view || !view->isVisible())
            continue;
        dirty -= view->opaqueRegion().translated(view->pos() - pos());
        if (view->m_held)
            view->repaintHeld();
    }
    if (!dirty.isEmpty())
        update(dirty);
}

void RTCVideoView::repaintHeld()
{
    m_holdLimit.stop();
    if (!m_held)
        return;
    m_held = false;
    update();
}

bool RTCVideoView::isShowingFrames() const
{
    return isVisible() && m_renderer && m_lastFrame.isValid() && !m_lastFrame.hasExpired(kFollowMs);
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
    m_rounded = QImage();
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
    const QRectF target = frame.isNull() ? QRectF() : targetRect(frame.size(), size(), m_fit);
    if (!target.isEmpty() && m_renderer && m_renderer->framesRendered() != m_lastPainted) {
        m_lastPainted = m_renderer->framesRendered();
        ++m_framesPainted;
    }

    // A rounded view is made up once per frame in a picture of its own, and a repaint
    // copies that: anti-aliased clipping to the shape sends the scaling down the raster
    // engine's slow path and over its thread pool.
    if (m_radius > 0) {
        const QImage& picture = roundedPicture(frame, target);
        for (const QRect& area : event->region())
            drawBanded(painter, picture, area & rect());
        return;
    }

    // The placeholder shows where the picture does not reach (contain, or no frame).
    if (target.isEmpty() || !target.contains(bounds))
        painter.fillRect(bounds, m_placeholder);
    // The page-filling remote picture is square and scaled to the nearest pixel: the
    // raster engine's scaler goes one pixel at a time, several times slower than
    // repeating whole rows and columns, so the view writes it into the window itself.
    if (!target.isEmpty() && (m_smooth || !paintNearest(painter, frame, target, event->region())))
        drawPicture(painter, frame, target, event->region());
    if (m_borderWidth > 0 && m_borderColor.alpha() > 0)
        painter.drawImage(QPointF(0, 0), borderImage());
}

void RTCVideoView::drawPicture(QPainter& painter, const QImage& frame, const QRectF& target,
                               const QRegion& region)
{
    // Only the part of the frame that lands inside the widget is scaled. Mirroring maps x
    // to (width - x); the target rectangle is centred, so it stays in place.
    const QRectF bounds = rect();
    const QRectF visible = target.intersected(bounds);
    painter.setRenderHint(QPainter::SmoothPixmapTransform, m_smooth);
    const qreal kx = frame.width() / target.width();
    const qreal ky = frame.height() / target.height();
    const QRectF source((visible.x() - target.x()) * kx, (visible.y() - target.y()) * ky,
                        visible.width() * kx, visible.height() * ky);
    // The picture is drawn one rectangle of the repainted region at a time, and a smooth
    // scale in bands of rows: with a rectangular clip the raster engine keeps its fast
    // scaling path, and it hands a fill of more than about a hundred spans to its thread
    // pool, which for pictures of this size costs more CPU than it saves. The frame is
    // drawn as an image, never as a brush, which the engine would copy on every paint.
    for (const QRect& area : region) {
        const int band = m_smooth ? kSmoothBandRows : area.height();
        for (int top = area.top(); top <= area.bottom(); top += band) {
            painter.setClipRect(
                QRect(area.left(), top, area.width(), qMin(band, area.bottom() + 1 - top)));
            if (m_mirror)
                painter.setTransform(QTransform(-1, 0, 0, 1, bounds.width(), 0));
            painter.drawImage(visible, frame, source);
            painter.resetTransform();
        }
    }
    painter.setClipping(false);
}

const QImage& RTCVideoView::roundedPicture(const QImage& frame, const QRectF& target)
{
    const qreal dpr = devicePixelRatioF();
    const QSize pixels = (QSizeF(size()) * dpr).toSize();
    const Rounded look{frame.cacheKey(),
                       pixels,
                       dpr,
                       m_mirror,
                       m_smooth,
                       m_fit,
                       m_radius,
                       m_borderWidth,
                       m_borderColor.rgba(),
                       m_placeholder.rgba()};
    if (look == m_roundedLook && !m_rounded.isNull())
        return m_rounded;
    m_roundedLook = look;
    if (m_rounded.size() != pixels || m_rounded.devicePixelRatio() != dpr) {
        m_rounded = QImage(pixels, QImage::Format_ARGB32_Premultiplied);
        m_rounded.setDevicePixelRatio(dpr);
        // The shape's corners as coverage: what the picture keeps of them.
        m_corners = QImage(pixels, QImage::Format_ARGB32_Premultiplied);
        m_corners.setDevicePixelRatio(dpr);
        m_corners.fill(Qt::transparent);
        QPainter p(&m_corners);
        p.setRenderHint(QPainter::Antialiasing);
        QPainterPath shape;
        shape.addRoundedRect(QRectF(rect()), m_radius, m_radius);
        p.fillPath(shape, Qt::black);
    }
    const QRectF bounds = rect();
    QPainter p(&m_rounded);
    if (target.isEmpty() || !target.contains(bounds)) {
        p.setCompositionMode(QPainter::CompositionMode_Source);
        p.fillRect(bounds, m_placeholder);
        p.setCompositionMode(QPainter::CompositionMode_SourceOver);
    }
    if (!target.isEmpty())
        drawPicture(p, frame, target, QRegion(rect()));
    // Only the corner squares are cut to the shape; the rest is inside it.
    p.setCompositionMode(QPainter::CompositionMode_DestinationIn);
    const qreal side = std::ceil(m_radius * dpr) / dpr;
    for (const QRectF& corner :
         {QRectF(0, 0, side, side), QRectF(bounds.width() - side, 0, side, side),
          QRectF(0, bounds.height() - side, side, side),
          QRectF(bounds.width() - side, bounds.height() - side, side, side)})
        p.drawImage(corner, m_corners, QRectF(corner.topLeft() * dpr, corner.size() * dpr));
    p.setCompositionMode(QPainter::CompositionMode_SourceOver);
    if (m_borderWidth > 0 && m_borderColor.alpha() > 0)
        drawBanded(p, borderImage(), rect());
    return m_rounded;
}

bool RTCVideoView::paintNearest(QPainter& painter, const QImage& frame, const QRectF& target,
                                const QRegion& region)
{
    // Only where the painter draws straight into the window's (or a grab's) pixels, as
    // the raster engine does, with no rotation or shear.
    QPaintEngine* engine = painter.paintEngine();
    auto* out = engine ? dynamic_cast<QImage*>(engine->paintDevice()) : nullptr;
    if (frame.format() != QImage::Format_RGB32 || !out ||
        (out->format() != QImage::Format_RGB32 &&
         out->format() != QImage::Format_ARGB32_Premultiplied))
        return false;
    const QTransform m = painter.deviceTransform();
    if (m.type() > QTransform::TxScale || m.m11() <= 0 || m.m22() <= 0)
        return false;

    const QRect visible = m.mapRect(target.intersected(QRectF(rect()))).toRect() & out->rect();
    if (visible.isEmpty())
        return true;
    const int fw = frame.width(), fh = frame.height();
    const qreal kx = fw / target.width(), ky = fh / target.height();
    // Each device pixel takes the frame pixel under its centre.
    const Columns key{visible.left(), visible.width(), m.dx(), m.m11(), target, fw,
                      m_mirror,       width()};
    if (!(key == m_columnsKey)) {
        m_columns.resize(size_t(visible.width()));
        for (int i = 0; i < visible.width(); ++i) {
            qreal x = (visible.left() + i + 0.5 - m.dx()) / m.m11();
            if (m_mirror)
                x = width() - x;
            m_columns[size_t(i)] = std::clamp(int(std::floor((x - target.x()) * kx)), 0, fw - 1);
        }
        // A 2x enlargement takes every source column twice: a loop the compiler widens.
        // `m_doubledPhase` is 0 or 1 when column i shows column[0] + (i + phase) / 2.
        m_doubledPhase = -1;
        for (int phase = 0; phase < 2 && m_doubledPhase < 0 && !m_mirror; ++phase) {
            bool doubled = true;
            for (int i = 0; doubled && i < visible.width(); ++i)
                doubled = m_columns[size_t(i)] == m_columns[0] + (i + phase) / 2;
            if (doubled)
                m_doubledPhase = phase;
        }
        m_columnsKey = key;
    }

    constexpr quint32 opaque = 0xff000000; // the frame's fourth byte is padding
    for (const QRect& area : region) {
        const QRect d = m.mapRect(QRectF(area)).toRect() & visible;
        if (d.isEmpty())
            continue;
        const int first = d.left() - visible.left();
        const int* columns = m_columns.data() + first;
        const int w = d.width();
        int previous = -1;
        for (int y = d.top(); y <= d.bottom(); ++y) {
            auto* line = reinterpret_cast<quint32*>(out->scanLine(y)) + d.left();
            const int row = std::clamp(
                int(std::floor(((y + 0.5 - m.dy()) / m.m22() - target.y()) * ky)), 0, fh - 1);
            if (row == previous) { // an enlarged picture repeats whole rows
                std::memcpy(line,
                            reinterpret_cast<const quint32*>(out->constScanLine(y - 1)) + d.left(),
                            size_t(w) * sizeof(quint32));
                continue;
            }
            previous = row;
            const auto* in = reinterpret_cast<const quint32*>(frame.constScanLine(row));
            int x = 0;
            if (m_doubledPhase >= 0) {
                // Pairs start where (first + x + phase) is even.
                if ((first + m_doubledPhase) % 2 && w > 0) {
                    line[0] = in[columns[0]] | opaque;
                    x = 1;
                }
                const quint32* from = in + (x < w ? columns[x] : 0);
                const int pairs = (w - x) / 2;
                quint32* to = line + x;
                for (int i = 0; i < pairs; ++i)
                    to[2 * i] = to[2 * i + 1] = from[i] | opaque;
                x += 2 * pairs;
            }
            for (; x < w; ++x)
                line[x] = in[columns[x]] | opaque;
        }
    }
    return true;
}
