// The full-screen preview of a 12-megapixel photo, offscreen at 1280 × 800: the longest
// time the UI thread is held (a 1 ms timer's longest gap) from opening the page until
// the photo is drawn, then the time of one paint unzoomed and zoomed twice. Build in
// Release for meaningful figures.
//
//   bench_pictures [rounds=5]

#include "screens/chat/image_preview_screen.h"

#include <QApplication>
#include <QBuffer>
#include <QElapsedTimer>
#include <QImage>
#include <QPainter>
#include <QTest>
#include <QTextStream>
#include <QTimer>
#include <algorithm>
#include <vector>

namespace {

QByteArray photo()
{
    // Smooth colour with detail, as a photo has: not a flat picture a codec skips over.
    QImage image(4000, 3000, QImage::Format_RGB32);
    for (int y = 0; y < image.height(); ++y) {
        auto* line = reinterpret_cast<QRgb*>(image.scanLine(y));
        for (int x = 0; x < image.width(); ++x)
            line[x] = qRgb((x * 255) / 4000, (y * 255) / 3000, ((x ^ y) & 0x3f) * 4);
    }
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "JPEG", 90);
    return bytes;
}

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

} // namespace

int main(int argc, char** argv)
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    const int rounds = argc > 1 ? std::max(1, atoi(argv[1])) : 5;
    const QByteArray bytes = photo();
    QTextStream out(stdout);
    out << "12 MP JPEG, " << bytes.size() / 1024 << " KiB, page 1280x800\n";

    std::vector<double> stalls, opened, paint1, paint2;
    for (int round = 0; round < rounds; ++round) {
        QElapsedTimer clock;
        qint64 last = 0;
        double longest = 0;
        QTimer tick;
        tick.setInterval(1);
        QObject::connect(&tick, &QTimer::timeout, [&] {
            const qint64 now = clock.nsecsElapsed();
            longest = std::max(longest, (now - last) / 1e6);
            last = now;
        });
        clock.start();
        tick.start();
        auto* preview = new ImagePreviewScreen(bytes);
        preview->resize(1280, 800);
        preview->show();
        if (!QTest::qWaitFor(
                [&] { return preview->status() != ImagePreviewScreen::Status::loading; }, 30000)) {
            out << "the preview did not open\n";
            return 1;
        }
        const double shownAt = clock.nsecsElapsed() / 1e6;
        QTest::qWait(50); // the paints that follow
        // Close, as the page does, and let the timer see what that holds.
        delete preview;
        QTest::qWait(50);
        tick.stop();
        stalls.push_back(longest);
        opened.push_back(shownAt);

        // Paint times, on a fresh page once the photo is there.
        ImagePreviewScreen page(bytes);
        page.resize(1280, 800);
        page.show();
        (void)QTest::qWaitFor([&] { return page.status() != ImagePreviewScreen::Status::loading; },
                              30000);
        QImage target(1280, 800, QImage::Format_ARGB32_Premultiplied);
        for (double zoom : {1.0, 2.0}) {
            if (zoom > 1)
                page.zoomBy(zoom, QPointF(640, 400));
            QElapsedTimer paint;
            paint.start();
            page.render(&target);
            (zoom > 1 ? paint2 : paint1).push_back(paint.nsecsElapsed() / 1e6);
        }
    }
    out << "longest UI-thread stall, open to close: median " << median(stalls) << " ms, max "
        << *std::max_element(stalls.begin(), stalls.end()) << " ms\n";
    out << "shown after: median " << median(opened) << " ms\n";
    out << "one paint, unzoomed: median " << median(paint1) << " ms; zoomed 2x: median "
        << median(paint2) << " ms\n";
    return 0;
}
