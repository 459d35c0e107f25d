#include "core/pictures.h"

#include <QBuffer>
#include <QImageReader>
#include <QSemaphore>
#include <cmath>
#include <optional>

namespace Pictures {

namespace {

// Whole-picture decodes running at once share one budget of pixels, so several large
// pictures arriving together take turns instead of adding up.
constexpr int unitPixels = 4096;
QSemaphore& decodeBudget()
{
    static QSemaphore budget(int(maxFullPixels / unitPixels));
    return budget;
}

class BudgetShare {
public:
    explicit BudgetShare(qint64 pixels)
        : m_units(int(
              std::min<qint64>((pixels + unitPixels - 1) / unitPixels, maxFullPixels / unitPixels)))
    {
        decodeBudget().acquire(m_units);
    }
    ~BudgetShare() { decodeBudget().release(m_units); }
    BudgetShare(const BudgetShare&) = delete;
    BudgetShare& operator=(const BudgetShare&) = delete;

private:
    int m_units;
};

qint64 pixelsOf(const QSize& size)
{
    return qint64(size.width()) * size.height();
}

bool withinBounds(const QSize& size)
{
    if (!size.isValid() || size.isEmpty())
        return false;
    const qint64 shorter = std::min(size.width(), size.height());
    const qint64 longer = std::max(size.width(), size.height());
    return pixelsOf(size) <= maxPixels && longer <= shorter * maxAspect;
}

// What a reader is about to decode: the stored size, the size it will decode at
// (shrink only) and the box in the stored orientation.
struct Plan {
    QSize stored;
    QSize decoded;
};

std::optional<Plan> plan(QImageReader& reader, const QSize& box, Fit fit)
{
    if (box.isEmpty())
        return std::nullopt;
    const QSize stored = reader.size();
    if (!withinBounds(stored))
        return std::nullopt;
    // A picture stored on its side (EXIF) is turned after decoding: size it turned.
    const bool turned = reader.transformation() & QImageIOHandler::TransformationRotate90;
    const QSize target = turned ? box.transposed() : box;
    const double sx = double(target.width()) / stored.width();
    const double sy = double(target.height()) / stored.height();
    const double factor = std::min(1.0, fit == Fit::cover ? std::max(sx, sy) : std::min(sx, sy));
    QSize decoded(std::max(1, int(std::lround(stored.width() * factor))),
                  std::max(1, int(std::lround(stored.height() * factor))));
    decoded = decoded.boundedTo(stored);
    return Plan{stored, decoded};
}

// Pixels held while decoding: the reduced picture where the format decodes reduced,
// else the whole of it.
qint64 decodingPixels(QImageReader& reader, const Plan& p)
{
    const bool reduces =
        p.decoded != p.stored && reader.supportsOption(QImageIOHandler::ScaledSize);
    return pixelsOf(reduces ? p.decoded : p.stored);
}

// The decoded picture made what the box shows: cut to the box's shape first, then
// scaled (cover); or shrunk into the box (within).
QImage shape(QImage image, const QSize& box, Fit fit)
{
    if (image.isNull())
        return {};
    if (fit == Fit::cover) {
        const double scale =
            std::max(double(box.width()) / image.width(), double(box.height()) / image.height());
        QSize visible(int(std::lround(box.width() / scale)),
                      int(std::lround(box.height() / scale)));
        visible = visible.expandedTo(QSize(1, 1)).boundedTo(image.size());
        if (visible != image.size())
            image = image.copy((image.width() - visible.width()) / 2,
                               (image.height() - visible.height()) / 2, visible.width(),
                               visible.height());
        if (image.size() != box)
            image = image.scaled(box, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
        return image.convertToFormat(QImage::Format_ARGB32_Premultiplied);
    }
    if (image.width() > box.width() || image.height() > box.height())
        image = image.scaled(box, Qt::KeepAspectRatio, Qt::SmoothTransformation);
    // The forms a pixmap takes without converting again on the UI thread.
    return image.convertToFormat(image.hasAlphaChannel() ? QImage::Format_ARGB32_Premultiplied
                                                         : QImage::Format_RGB32);
}

// `reader` reads `data` through `buffer` (both the caller's, so they outlive the
// reading), turned upright as the picture's orientation tag says.
void openReader(QImageReader& reader, QBuffer& buffer, const QByteArray& data)
{
    buffer.setData(data);
    buffer.open(QIODevice::ReadOnly);
    reader.setDevice(&buffer);
    reader.setAutoTransform(true);
}

QImage readOne(QImageReader& reader, const QSize& box, Fit fit)
{
    const std::optional<Plan> p = plan(reader, box, fit);
    if (!p)
        return {};
    const qint64 held = decodingPixels(reader, *p);
    if (held > maxFullPixels)
        return {};
    if (p->decoded != p->stored)
        reader.setScaledSize(p->decoded);
    QImage image;
    {
        BudgetShare share(held);
        image = reader.read();
    }
    return shape(std::move(image), box, fit);
}

int frameDelay(int delayMs)
{
    return delayMs < minFrameDelayMs ? defaultFrameDelayMs : delayMs;
}

} // namespace

qint64 Frames::bytes() const
{
    qint64 total = 0;
    for (const QImage& image : images)
        total += image.sizeInBytes();
    return total;
}

QImage decode(const QByteArray& data, const QSize& box, Fit fit)
{
    QBuffer buffer;
    QImageReader reader;
    openReader(reader, buffer, data);
    return readOne(reader, box, fit);
}

Frames decodeFrames(const QByteArray& data, const QSize& box, Fit fit)
{
    QBuffer buffer;
    QImageReader reader;
    openReader(reader, buffer, data);
    const int count = reader.supportsAnimation() ? reader.imageCount() : 1;
    const QSize stored = reader.size();
    // Frames × pixels within the budget of a still picture, or the first frame alone.
    const bool animate = count > 1 && count <= maxFrames && withinBounds(stored) &&
                         pixelsOf(stored) <= maxFullPixels &&
                         qint64(count) * pixelsOf(stored) <= maxPixels;
    Frames frames;
    if (!animate) {
        QImage still = readOne(reader, box, fit);
        if (!still.isNull())
            frames.images.append(std::move(still));
        return frames;
    }
    // The frames kept together stay within a quarter of the whole-decode budget; past
    // it each is kept smaller (it is drawn scaled to its box).
    QSize kept = box;
    const qint64 keep = maxFullPixels / 4;
    if (qint64(count) * pixelsOf(box) > keep) {
        const double shrink = std::sqrt(double(keep) / (double(count) * pixelsOf(box)));
        kept =
            QSize(std::max(1, int(box.width() * shrink)), std::max(1, int(box.height() * shrink)));
    }
    BudgetShare share(pixelsOf(stored));
    for (int i = 0; i < count; ++i) {
        QImage frame = reader.read();
        if (frame.isNull())
            break;
        frames.images.append(shape(std::move(frame), kept, fit));
        frames.delaysMs.append(frameDelay(reader.nextImageDelay()));
    }
    if (frames.images.size() < 2)
        frames.delaysMs.clear();
    return frames;
}

} // namespace Pictures
