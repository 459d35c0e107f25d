#pragma once

// Every picture the program shows from received bytes (avatars, image bubbles, the
// full-screen preview) is decoded here, on a worker thread, under one set of bounds:
// the picture's size is read from its header first, and a picture with more pixels
// than the budget or an absurd aspect ratio is refused before any pixel is decoded.
// Decoding only ever shrinks (the format's own scaled decode where it has one); the
// part that is shown is cut out before anything is scaled up, so a tiny file cannot
// grow into gigabytes on its way to a small box.

#include <QImage>
#include <QList>
#include <QSize>

class QByteArray;

namespace Pictures {

// Pixels a picture may have: a 48-megapixel photo passes. Formats that can decode at
// a smaller size (JPEG) only ever hold the reduced picture.
inline constexpr qint64 maxPixels = 50'000'000;
// Pixels decoded whole at once for formats that cannot decode reduced (PNG, GIF, WebP
// ...), 64 MiB: 4096 × 4096. An animation's frames count together (frames × pixels).
inline constexpr qint64 maxFullPixels = 4096 * 4096;
// Longest side over shortest side: a scrolled phone screenshot passes, a one-pixel
// line does not.
inline constexpr int maxAspect = 50;
// Frames kept of an animation.
inline constexpr int maxFrames = 500;
// Shortest delay between frames; shorter ones (0 and 10 ms are common) mean "default".
inline constexpr int minFrameDelayMs = 20;
inline constexpr int defaultFrameDelayMs = 100;

enum class Fit {
    cover,  // fills the box; what falls outside is cut off (centred)
    within, // fits inside the box; never larger than the picture itself
};

// The picture in `data` for a box of `box` device pixels; null when it is no picture
// or is refused by the bounds.
QImage decode(const QByteArray& data, const QSize& box, Fit fit);

// An animation's frames, each for the box as decode() gives it, with the time each is
// shown. A still picture, or an animation past the budget, has one frame (and no
// delay); a refused picture none.
struct Frames {
    QList<QImage> images;
    QList<int> delaysMs;
    bool animated() const { return images.size() > 1; }
    qint64 bytes() const;
};
Frames decodeFrames(const QByteArray& data, const QSize& box, Fit fit);

} // namespace Pictures
