/*
 * Paints one conference member as a video view. setContent stores the member's Content, drops the
 * cached caption when its text or mute flag changes, points the avatar loader at the URL and
 * follows the renderer's srcObjectChanged signal; updateVideo gives the view that renderer only
 * while the camera is on and a stream exists. paintEvent lets RTCVideoView draw the frame or
 * placeholder, adds the round avatar when there is no video, stamps four shared corner images to
 * give the square view rounded edges, and draws a caption pill cached until the next resize or
 * caption change.
 */
#include "screens/conference/conference_tile.h"

#include "core/screen_palette.h"
#include "rtc/rtc_video_renderer.h"
#include "widgets/icons.h"

#include <QFontMetricsF>
#include <QHash>
#include <QPainter>
#include <QPainterPath>
#include <array>
#include <cmath>

using namespace ScreenPalette;
using ConferenceParts::textFont;

namespace {

// The four corners outside a rounded box of `radius`, in `fill` (anti-aliased), drawn
// over the video so it needs no clip path. Top-left, top-right, bottom-left,
// bottom-right.
const std::array<QImage, 4>& cornerImages(double radius, QRgb fill, qreal dpr)
{
    // Shared by every tile for the life of the program, keyed by radius, fill and pixel ratio, so
    // each screen scale builds its four images once.
    static QHash<QString, std::array<QImage, 4>> cache;
    const QString key = QStringLiteral("%1/%2/%3").arg(radius).arg(fill).arg(dpr);
    auto it = cache.find(key);
    if (it != cache.end())
        return *it;
    // Side in device pixels, rounded up: radius 16 at dpr 1.5 gives 24.
    const int side = int(std::ceil(radius * dpr));
    QImage topLeft(side, side, QImage::Format_ARGB32_Premultiplied);
    topLeft.fill(QColor::fromRgba(fill));
    {
        QPainter p(&topLeft);
        p.setRenderHint(QPainter::Antialiasing);
        // Clear mode makes the quarter disc and the two strips past the radius transparent,
        // leaving the fill only in the corner outside the arc.
        p.setCompositionMode(QPainter::CompositionMode_Clear);
        p.setPen(Qt::NoPen);
        p.setBrush(Qt::black);
        const double r = radius * dpr;
        p.drawEllipse(QRectF(0, 0, 2 * r, 2 * r));
        p.fillRect(QRectF(r, 0, side, side), Qt::black);
        p.fillRect(QRectF(0, r, side, side), Qt::black);
    }
    // The other three corners are the top-left one flipped sideways, upside down, and both.
    std::array<QImage, 4> images{topLeft, topLeft.mirrored(true, false),
                                 topLeft.mirrored(false, true), topLeft.mirrored(true, true)};
    for (QImage& image : images)
        image.setDevicePixelRatio(dpr);
    return *cache.insert(key, images);
}

} // namespace

ConferenceTile::ConferenceTile(QWidget* parent) : RTCVideoView(nullptr, parent), m_avatar(this)
{
    setObjectName(QStringLiteral("conferenceTile"));
    setObjectFit(ObjectFit::Cover);
    // Square and opaque, so a new frame repaints the tile alone; the rounded corners
    // are painted over it in the page's colour.
    setPlaceholderColor(color(ink));
}

ConferenceTile::~ConferenceTile() = default;

void ConferenceTile::setContent(const Content& content)
{
    // Only the caption text and the mute icon change the caption pixmap, so only they drop it.
    const bool captionChanged =
        content.caption != m_content.caption || content.muted != m_content.muted;
    m_content = content;
    m_avatar.setAddress(content.avatarUrl);
    if (captionChanged)
        m_caption = QPixmap();
    setAccessibleName(content.caption);
    setMirror(content.mirrored);
    // Reconnects only when the renderer changes, dropping the old connection first, so repeated
    // calls with the same renderer do not stack connections.
    if (m_source != content.renderer) {
        QObject::disconnect(m_sourceConnection);
        m_source = content.renderer;
        if (m_source)
            m_sourceConnection = connect(m_source, &RTCVideoRenderer::srcObjectChanged, this,
                                         &ConferenceTile::updateVideo);
    }
    // Runs every time, since cameraOff can change while the renderer stays the same.
    updateVideo();
    update();
}

void ConferenceTile::updateVideo()
{
    // m_source is a QPointer, so a deleted renderer reads as null here and the avatar shows
    // instead.
    const bool video = !m_content.cameraOff && m_source && m_source->srcObject();
    setRenderer(video ? m_source.data() : nullptr);
}

void ConferenceTile::resizeEvent(QResizeEvent*)
{
    // The name is elided to the tile's width, so a resize rebuilds the caption at the next paint.
    m_caption = QPixmap();
}

void ConferenceTile::paintEvent(QPaintEvent* event)
{
    // The newest frame, cover-fitted and square (or the tile's colour), then what lies
    // over it: the avatar while there is no video, the corners and the caption.
    RTCVideoView::paintEvent(event);
    QPainter p(this);
    if (!showsVideo())
        paintAvatar(p);

    const qreal dpr = devicePixelRatioF();
    const auto& corners = cornerImages(radius, cornerColor, dpr);
    const int side = int(std::ceil(radius * dpr));
    // Each corner image is c logical pixels wide, so the far ones are placed c from the right and
    // bottom edges; at dpr 1.5, side 24 gives c 16.
    const double c = side / dpr;
    p.drawImage(QPointF(0, 0), corners[0]);
    p.drawImage(QPointF(width() - c, 0), corners[1]);
    p.drawImage(QPointF(0, height() - c), corners[2]);
    p.drawImage(QPointF(width() - c, height() - c), corners[3]);

    const QPixmap caption = captionPixmap();
    // The caption sits 8 px in from the left and bottom edges.
    p.drawPixmap(QPointF(8, height() - 8 - caption.deviceIndependentSize().height()), caption);
}

void ConferenceTile::paintAvatar(QPainter& p)
{
    // A 70 px circle centred in the tile.
    const QRectF circle((width() - 70) / 2.0, (height() - 70) / 2.0, 70, 70);
    p.save();
    p.setRenderHint(QPainter::Antialiasing);
    // With a usable address the letter is never drawn: a null image means the picture is still
    // loading and the circle stays empty.
    if (m_avatar.hasAddress() && !m_avatar.failed()) {
        const QImage image = m_avatar.image(QSize(70, 70));
        if (!image.isNull()) {
            QPainterPath clip;
            clip.addEllipse(circle);
            p.setClipPath(clip);
            p.setRenderHint(QPainter::SmoothPixmapTransform);
            // Cover-fits the picture into the circle's square; the clip path then cuts it round.
            p.drawImage(targetRect(image.deviceIndependentSize(), circle.size(), ObjectFit::Cover)
                            .translated(circle.topLeft()),
                        image);
        }
        p.restore();
        return; // nothing while it loads
    }
    // No address or a failed load: a faint circle holding the name's letter.
    p.setPen(Qt::NoPen);
    p.setBrush(withOpacity(white, 0.12));
    p.drawEllipse(circle);
    p.setFont(textFont(28, 600));
    p.setPen(color(white));
    p.drawText(circle, Qt::AlignCenter, ConferenceParts::avatarLetter(m_content.caption));
    p.restore();
}

QPixmap ConferenceTile::captionPixmap()
{
    if (!m_caption.isNull())
        return m_caption;
    const QFont font = textFont(12, 500);
    const QFontMetricsF fm(font);
    // A 14 px icon plus a 4 px gap when muted.
    const double iconW = m_content.muted ? 14 + 4 : 0;
    // Room left in the tile; a long name is cut short rather than spilling over.
    const double room = std::max(0.0, width() - 16.0 - 20.0 - iconW);
    const QString text = fm.elidedText(m_content.caption, Qt::ElideRight, room);
    const double w = 10 + iconW + fm.horizontalAdvance(text) + 10;
    // The taller of the 14 px icon and the font's line, plus 5 px above and below.
    const double h = 5 + std::max(14.0, fm.height()) + 5;
    const qreal dpr = devicePixelRatioF();
    // Sized in device pixels and marked with the ratio, so it draws at w by h logical pixels.
    QPixmap pm(int(std::ceil(w * dpr)), int(std::ceil(h * dpr)));
    pm.setDevicePixelRatio(dpr);
    pm.fill(Qt::transparent);
    QPainter p(&pm);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    p.setBrush(withOpacity(black, 0.55));
    p.drawRoundedRect(QRectF(0, 0, w, h), 10, 10);
    double x = 10;
    if (m_content.muted) {
        Icons::paint(p, QRectF(x, (h - 14) / 2, 14, 14), 0xF8BC, color(redAccent), 14);
        x += 18;
    }
    p.setFont(font);
    p.setPen(color(white));
    p.drawText(QRectF(x, 0, w - x, h), Qt::AlignLeft | Qt::AlignVCenter, text);
    m_caption = pm;
    return m_caption;
}
