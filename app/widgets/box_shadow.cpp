/*
 * Paints soft shadows under rounded boxes. paintBoxShadow grows and moves the box by spread and
 * offset and turns the blur radius into a sigma. It then asks shadowMask for a blurred black
 * rounded rectangle with room for the blur around it. Masks are cached by size, corner radius and
 * sigma, so the same shape in another colour or place reuses one. Each paint tints the mask with
 * the colour and draws it shifted back by the margin.
 */
#include "box_shadow.h"

#include <QCache>
#include <QImage>
#include <QPainter>
#include <QPainterPath>
#include <cmath>
#include <vector>

namespace {

// One pass of a box blur over the alpha channel, along rows or columns.
void boxBlurAlpha(QImage& img, int radius, bool horizontal)
{
    if (radius <= 0)
        return;
    const int w = img.width();
    const int h = img.height();
    const int lines = horizontal ? h : w;
    const int len = horizontal ? w : h;
    // The line's alpha is copied out first because the pass overwrites pixels the sliding window
    // still needs.
    std::vector<int> src(len);
    const int window = 2 * radius + 1;
    for (int line = 0; line < lines; ++line) {
        for (int i = 0; i < len; ++i) {
            const int x = horizontal ? i : line;
            const int y = horizontal ? line : i;
            src[i] = qAlpha(reinterpret_cast<const QRgb*>(img.constScanLine(y))[x]);
        }
        int sum = 0;
        // Samples outside the line count as zero, so edges fade: radius 1 over alphas 0, 255, 255
        // gives 85, 170, 170.
        for (int i = -radius; i <= radius; ++i)
            sum += (i >= 0 && i < len) ? src[i] : 0;
        for (int i = 0; i < len; ++i) {
            const int x = horizontal ? i : line;
            const int y = horizontal ? line : i;
            const int a = sum / window;
            // Colour is dropped; only the alpha matters to the later tint.
            reinterpret_cast<QRgb*>(img.scanLine(y))[x] = qRgba(0, 0, 0, a);
            const int out = i - radius;
            const int in = i + radius + 1;
            sum -= (out >= 0 && out < len) ? src[out] : 0;
            sum += (in >= 0 && in < len) ? src[in] : 0;
        }
    }
}

// A blurred opaque rounded rectangle as an alpha mask, with `margin` of room around it.
QImage shadowMask(QSize size, double cornerRadius, double sigma, int margin)
{
    // Non-premultiplied, so qAlpha reads the coverage directly.
    QImage img(size + QSize(2 * margin, 2 * margin), QImage::Format_ARGB32);
    img.fill(Qt::transparent);
    {
        QPainter p(&img);
        p.setRenderHint(QPainter::Antialiasing);
        p.setPen(Qt::NoPen);
        p.setBrush(Qt::black);
        p.drawRoundedRect(QRectF(margin, margin, size.width(), size.height()), cornerRadius,
                          cornerRadius);
    }
    // Three box blurs approximate a Gaussian of the given sigma.
    const int r = qMax(0, int(std::lround((std::sqrt(4.0 * sigma * sigma + 1.0) - 1.0) / 2.0)));
    // For sigma 5.12 the box radius is lround((sqrt(105.86) - 1) / 2) = lround(4.64) = 5.
    for (int pass = 0; pass < 3; ++pass) {
        boxBlurAlpha(img, r, true);
        boxBlurAlpha(img, r, false);
    }
    return img;
}

} // namespace

void paintBoxShadow(QPainter& painter, const QRectF& box, double cornerRadius,
                    const BoxShadow& shadow)
{
    if (shadow.color.alpha() == 0)
        return;
    const QRectF shape = box.adjusted(-shadow.spreadRadius, -shadow.spreadRadius,
                                      shadow.spreadRadius, shadow.spreadRadius)
                             .translated(shadow.offset);
    const double radius = qMax(0.0, cornerRadius + shadow.spreadRadius);
    // The same conversion from blur radius to sigma as Flutter's BoxShadow.
    const double sigma = shadow.blurRadius > 0 ? shadow.blurRadius * 0.57735 + 0.5 : 0;
    // Three sigmas of room keep the blur from being cut off: blur radius 8 gives sigma 5.12 and a
    // margin of 16 pixels.
    const int margin = int(std::ceil(sigma * 3));
    const QSize size(qMax(1, int(std::lround(shape.width()))),
                     qMax(1, int(std::lround(shape.height()))));

    static QCache<QString, QImage> cache(64);
    const QString key =
        QStringLiteral("%1x%2/%3/%4").arg(size.width()).arg(size.height()).arg(radius).arg(sigma);
    QImage* mask = cache.object(key);
    if (!mask) {
        mask = new QImage(shadowMask(size, radius, sigma, margin));
        cache.insert(key, mask); // the cache owns it
    }

    // Colour the mask.
    QImage tinted(mask->size(), QImage::Format_ARGB32_Premultiplied);
    tinted.fill(Qt::transparent);
    {
        QPainter tp(&tinted);
        tp.drawImage(0, 0, *mask);
        // SourceIn keeps the mask's alpha and replaces its colour with the shadow's, scaled by
        // that colour's own alpha.
        tp.setCompositionMode(QPainter::CompositionMode_SourceIn);
        tp.fillRect(tinted.rect(), shadow.color);
    }
    // The mask starts margin pixels before the shape on each side.
    painter.drawImage(QPointF(shape.left() - margin, shape.top() - margin), tinted);
}
