/*
 * Paints one member of the voice page: an avatar circle coloured from the name's first character,
 * up to three expanding rings while the member pulses, then the name and a mute or talking status
 * row. Caches keep each frame to pixmap copies: ringPixmap shares ring images across all cards by
 * colour, step and pixel ratio, avatarPixmap keeps this card's circle until its content or load
 * state changes, and drawInBands copies both in strips. The page's timer calls setPulseTime, which
 * repaints only the square the rings can reach, and paintEvent skips the text when the exposed
 * area ends above it.
 */
#include "screens/conference/voice_member_card.h"

#include "core/screen_palette.h"
#include "rtc/rtc_video_renderer.h"
#include "rtc/rtc_video_view.h"
#include "widgets/box_shadow.h"
#include "widgets/icons.h"

#include <QEasingCurve>
#include <QFontMetricsF>
#include <QPaintEvent>
#include <QPainter>
#include <QPainterPath>
#include <cmath>

using namespace ScreenPalette;
using ConferenceParts::textFont;

namespace {

constexpr QRgb greenAccent = 0xFF69F0AE;

// HSL to an opaque colour, each channel x 255 rounded.
QColor fromHsl(double hue, double saturation, double lightness)
{
    // Example: hue 200, saturation 0.6, lightness 0.35 give c 0.42, h 3.33 and x 0.28, so the
    // fourth sector sets g = x and b = c; with m 0.14 the colour is (36, 107, 143).
    const double c = (1 - std::abs(2 * lightness - 1)) * saturation;
    const double h = hue / 60.0;
    const double x = c * (1 - std::abs(std::fmod(h, 2.0) - 1));
    double r = 0, g = 0, b = 0;
    if (h < 1) {
        r = c, g = x;
    } else if (h < 2) {
        r = x, g = c;
    } else if (h < 3) {
        g = c, b = x;
    } else if (h < 4) {
        g = x, b = c;
    } else if (h < 5) {
        r = x, b = c;
    } else {
        r = c, b = x;
    }
    const double m = lightness - c / 2;
    const auto channel = [m](double v) { return int(std::lround((v + m) * 255)); };
    return QColor(channel(r), channel(g), channel(b));
}

double hueOf(const QString& name)
{
    // First UTF-16 unit times 37, modulo 360, so names starting with the same character share
    // colours: 'A' (65) gives 245. An empty name gets hue 200.
    return name.isEmpty() ? 200 : double((name.at(0).unicode() * 37) % 360);
}

// Ring sizes drawn ahead, from scale 0.85 to 1.4: a step is under a pixel of radius.
constexpr int ringSteps = 32;

double nameHeight()
{
    return QFontMetricsF(textFont(13, 500)).height();
}

double statusHeight()
{
    // The status font's line height, but never under the 12 px icon.
    return std::max(12.0, QFontMetricsF(textFont(11)).height());
}

} // namespace

VoiceMemberCard::VoiceMemberCard(QWidget* parent) : QWidget(parent), m_avatar(this)
{
    setObjectName(QStringLiteral("voiceMemberCard"));
    setAttribute(Qt::WA_TranslucentBackground);
}

QColor VoiceMemberCard::circleColor(const QString& name)
{
    return fromHsl(hueOf(name), 0.6, 0.35);
}

QColor VoiceMemberCard::accentColor(const QString& name)
{
    return fromHsl(hueOf(name), 0.7, 0.55);
}

double VoiceMemberCard::ringScale(int index, qint64 ms)
{
    // Built once on first call; the curve rises fast and slows as the ring nears its largest size.
    static const QEasingCurve easeOut = [] {
        QEasingCurve curve(QEasingCurve::BezierSpline);
        curve.addCubicBezierSegment(QPointF(0, 0), QPointF(0.58, 1), QPointF(1, 1));
        return curve;
    }();
    // Rings 0, 1 and 2 have periods of 1400, 1800 and 2200 ms, so they drift apart; each grows
    // from 0.85 to 1.4 and jumps back to 0.85 when its period wraps.
    const int period = 1400 + 400 * index;
    const double t = double(ms % period) / period;
    return 0.85 + (1.4 - 0.85) * easeOut.valueForProgress(t);
}

double VoiceMemberCard::contentHeight()
{
    // The avatar's row keeps the rings' 88 px whether they show or not, so the names
    // of a row of cards line up.
    return 88 + 10 + nameHeight() + 4 + statusHeight();
}

void VoiceMemberCard::setContent(const Content& content)
{
    // pulses() is read before m_content is replaced, so it reports the old state. Name, address
    // and glow all change the avatar pixmap, so any of them drops it.
    const bool avatarChanged = content.name != m_content.name ||
                               content.avatarUrl != m_content.avatarUrl ||
                               (content.speaking && !content.muted) != pulses();
    m_content = content;
    m_avatar.setAddress(content.avatarUrl);
    if (avatarChanged)
        m_avatarCache = QPixmap();
    setAccessibleName(content.name);
    update();
}

void VoiceMemberCard::setPulseTime(qint64 ms)
{
    m_pulseMs = ms;
    // Only the rings move: repaint the square they can reach.
    const double h = contentHeight();
    // The avatar row's 88 px sits centred with the text, so the ring centre is 44 px below the
    // content's top.
    const double top = (height() - h) / 2;
    const QPointF centre(width() / 2.0, top + 44);
    // The largest ring reaches 44 x 1.4 plus 2 px of pen, 63.6 px, from the centre; the rect is
    // rounded outward and grown 1 px for antialiasing.
    const double reach = 44 * 1.4 + 2;
    update(QRectF(centre.x() - reach, centre.y() - reach, 2 * reach, 2 * reach)
               .toAlignedRect()
               .adjusted(-1, -1, 1, 1));
}

void VoiceMemberCard::drawInBands(QPainter& p, QPoint at, const QPixmap& pixmap)
{
    const qreal dpr = pixmap.devicePixelRatio();
    // Copies bandRows device rows at a time, each placed at its logical offset: at dpr 2, device
    // row 64 lands 32 px below at.
    for (int y = 0; y < pixmap.height(); y += bandRows) {
        const int rows = std::min(bandRows, pixmap.height() - y);
        p.drawPixmap(QPointF(at.x(), at.y() + y / dpr), pixmap,
                     QRectF(0, y, pixmap.width(), rows));
    }
}

QPixmap VoiceMemberCard::ringPixmap(QColor accent, int step, qreal dpr)
{
    // Every card of a colour shares its rings (about 1.3 MB a colour); a page shows a
    // few colours at once.
    struct Key {
        QRgb rgb;
        int step;
        qreal dpr;
        bool operator==(const Key&) const = default;
    };
    // Searched linearly and emptied entirely once it holds 12 x ringSteps entries, 384 with 32
    // steps, rather than evicting one entry.
    static std::vector<std::pair<Key, QPixmap>> cache;
    const Key key{accent.rgb(), step, dpr};
    for (const auto& [k, pm] : cache)
        if (k == key)
            return pm;
    if (cache.size() >= 12 * ringSteps)
        cache.clear();

    // Step to scale: step 0 is 0.85 and step 31 is 1.4.
    const double s = 0.85 + (1.4 - 0.85) * step / (ringSteps - 1);
    // Fits the ring of radius 43 and its 2 px pen, both scaled, plus 2 px: at scale 1.4 that is
    // ceil(2 x 61.6) + 2 = 126.
    const int side = int(std::ceil(2 * (43 * s + s))) + 2;
    QPixmap pm(QSize(side, side) * dpr);
    pm.setDevicePixelRatio(dpr);
    pm.fill(Qt::transparent);
    QPainter p(&pm);
    p.setRenderHint(QPainter::Antialiasing);
    QColor c = accent;
    // Alpha fades from 0.45 at the smallest ring to 0 at the largest.
    c.setAlphaF(std::clamp(0.45 * (1 - (s - 0.85) / (1.4 - 0.85)), 0.0, 1.0));
    p.translate(side / 2.0, side / 2.0);
    // Scaling the painter scales the 2 px pen with the ring.
    p.scale(s, s);
    p.setPen(QPen(c, 2));
    p.setBrush(Qt::NoBrush);
    p.drawEllipse(QRectF(-43, -43, 86, 86));
    p.end();
    cache.emplace_back(key, pm);
    return pm;
}

QPixmap VoiceMemberCard::avatarPixmap()
{
    // What sits inside the circle: the letter, nothing while the picture loads, or it.
    QImage image;
    if (m_avatar.hasAddress() && !m_avatar.failed())
        image = m_avatar.image(QSize(80, 80));
    // 0 is no usable picture (letter drawn), 1 is still loading (circle left empty), 2 is a loaded
    // picture; a change of this state alone rebuilds the cache.
    const int inside = !m_avatar.hasAddress() || m_avatar.failed() ? 0 : image.isNull() ? 1 : 2;
    if (!m_avatarCache.isNull() && m_cacheInside == inside)
        return m_avatarCache;

    // Room for the glow around the 80 px circle.
    const int margin = 32;
    const int side = 80 + 2 * margin;
    const qreal dpr = devicePixelRatioF();
    QPixmap pm(QSize(side, side) * dpr);
    pm.setDevicePixelRatio(dpr);
    pm.fill(Qt::transparent);
    QPainter p(&pm);
    p.setRenderHint(QPainter::Antialiasing);
    p.setRenderHint(QPainter::SmoothPixmapTransform);
    const QRectF circle(margin, margin, 80, 80);
    const QColor fill = circleColor(m_content.name);
    const QColor accent = accentColor(m_content.name);
    const bool glowing = pulses();
    if (glowing) {
        QColor glow = accent;
        glow.setAlphaF(0.35);
        // The glow needs the 32 px margin around the circle so it is not cut off.
        paintBoxShadow(p, circle, 40, BoxShadow{glow, 16, 2, QPointF(0, 0)});
    }
    p.setPen(Qt::NoPen);
    p.setBrush(fill);
    p.drawEllipse(circle);

    // The border is drawn inside the circle; the picture or the letter sits within it.
    const double border = glowing ? 2.5 : 1.5;
    const QRectF inner = circle.adjusted(border, border, -border, -border);
    if (!image.isNull()) {
        p.save();
        QPainterPath clip;
        clip.addEllipse(inner);
        p.setClipPath(clip);
        p.drawImage(RTCVideoView::targetRect(image.deviceIndependentSize(), inner.size(),
                                             RTCVideoView::ObjectFit::Cover)
                        .translated(inner.topLeft()),
                    image);
        p.restore();
    } else if (inside == 0) {
        p.setFont(textFont(30, 600));
        p.setPen(color(white));
        p.drawText(inner, Qt::AlignCenter, ConferenceParts::avatarLetter(m_content.name));
    }
    // A strong accent edge while glowing, a faint white one otherwise; the pen is centred half a
    // border inside the circle so it stays within it.
    QColor edge = glowing ? accent : QColor(white);
    edge.setAlphaF(glowing ? 0.9 : 0.08);
    p.setPen(QPen(edge, border));
    p.setBrush(Qt::NoBrush);
    p.drawEllipse(circle.adjusted(border / 2, border / 2, -border / 2, -border / 2));
    p.end();

    m_avatarCache = pm;
    m_cacheInside = inside;
    return m_avatarCache;
}

void VoiceMemberCard::paintEvent(QPaintEvent* event)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const bool rings = pulses();
    const double stack = 88;
    const double top = (height() - contentHeight()) / 2;
    const QPointF centre(width() / 2.0, top + stack / 2);
    // Whole pixels, so that the pictures below are copied rather than resampled.
    const auto centredAt = [&centre](const QPixmap& pm) {
        const QSizeF size = pm.deviceIndependentSize();
        return QPoint(int(std::floor(centre.x() - size.width() / 2)),
                      int(std::floor(centre.y() - size.height() / 2)));
    };

    if (rings) {
        const QColor accent = accentColor(m_content.name);
        for (int i = 0; i < 3; ++i) {
            const double s = ringScale(i, m_pulseMs);
            // Maps the scale to the nearest precomputed step, clamped to 0 through 31.
            const int step = int(std::lround((s - 0.85) / (1.4 - 0.85) * (ringSteps - 1)));
            const QPixmap ring = ringPixmap(accent, std::clamp(step, 0, ringSteps - 1),
                                            devicePixelRatioF());
            drawInBands(p, centredAt(ring), ring);
        }
    }

    const QPixmap avatar = avatarPixmap();
    drawInBands(p, centredAt(avatar), avatar);

    // The name row starts 10 px below the 88 px avatar row.
    double y = top + stack + 10;
    // When the exposed area ends above the name row, the text is not drawn again.
    if (event->rect().bottom() < y)
        return; // a frame of the rings: the name and status are untouched
    const QFont nameFont = textFont(13, 500);
    const QFontMetricsF nameFm(nameFont);
    p.setFont(nameFont);
    p.setPen(color(white));
    p.drawText(QRectF(0, y, width(), nameFm.height()), Qt::AlignHCenter | Qt::AlignTop,
               nameFm.elidedText(m_content.name, Qt::ElideRight, width()));
    y += nameFm.height() + 4;

    const QFont statusFont = textFont(11);
    const QFontMetricsF statusFm(statusFont);
    const bool muted = m_content.muted;
    const QString status = muted ? QStringLiteral("已静音") : QStringLiteral("正在通话");
    // A 12 px icon, a 3 px gap, then the text, centred as one row.
    const double rowW = 12 + 3 + statusFm.horizontalAdvance(status);
    const double rowH = statusHeight();
    double x = (width() - rowW) / 2;
    Icons::paint(p, QRectF(x, y + (rowH - 12) / 2, 12, 12), muted ? 0xF8BC : 0xF8BD,
                 muted ? color(redAccent) : withOpacity(greenAccent, 0.8), 12);
    // Moves past the 12 px icon and the 3 px gap.
    x += 15;
    p.setFont(statusFont);
    p.setPen(muted ? color(redAccent) : withOpacity(greenAccent, 0.7));
    p.drawText(QRectF(x, y, rowW, rowH), Qt::AlignLeft | Qt::AlignVCenter, status);
}
