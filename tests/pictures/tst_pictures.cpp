// The picture decoder shared by avatars, image bubbles and the preview: what it makes
// of ordinary pictures (cover, within, turned photos), what it refuses (too many
// pixels, absurd shapes, no picture at all), animations, and what a picture bomb
// served to the avatars costs the program.

#include "core/pictures.h"
#include "fake_http_server.h"
#include "picture_samples.h"
#include "widgets/avatar_cache.h"
#include "widgets/avatar_view.h"

#include <QtTest>

using Pictures::Fit;

namespace {

bool near(QColor a, QColor b)
{
    return std::abs(a.red() - b.red()) < 40 && std::abs(a.green() - b.green()) < 40 &&
           std::abs(a.blue() - b.blue()) < 40;
}

const QColor red(220, 30, 30);
const QColor blue(30, 60, 220);

} // namespace

class TestPictures : public QObject {
    Q_OBJECT

private slots:
    void shapes_data()
    {
        QTest::addColumn<QByteArray>("data");
        QTest::addColumn<QSize>("box");
        QTest::addColumn<int>("fit");
        QTest::addColumn<QSize>("expected");
        // Where red and blue must be, in the result's coordinates.
        QTest::addColumn<QPoint>("redAt");
        QTest::addColumn<QPoint>("blueAt");
        const int cover = int(Fit::cover);
        const int within = int(Fit::within);
        const QByteArray large = samples::encode(samples::halves(), "PNG");
        const QByteArray small = samples::encode(samples::halves(QSize(40, 30)), "PNG");
        QTest::newRow("cover, shrinks") << large << QSize(200, 150) << cover << QSize(200, 150)
                                        << QPoint(20, 75) << QPoint(180, 75);
        QTest::newRow("cover, a small picture is cut then grown")
            << small << QSize(200, 150) << cover << QSize(200, 150) << QPoint(20, 75)
            << QPoint(180, 75);
        // 640 × 480 into a tall box: the middle is kept, red and blue either side.
        QTest::newRow("cover, other shape keeps the middle")
            << large << QSize(60, 200) << cover << QSize(60, 200) << QPoint(5, 100)
            << QPoint(55, 100);
        QTest::newRow("jpeg, scaled decode")
            << samples::encode(samples::halves(QSize(4000, 3000)), "JPEG", 90) << QSize(40, 40)
            << cover << QSize(40, 40) << QPoint(3, 20) << QPoint(37, 20);
        QTest::newRow("within, shrinks") << large << QSize(320, 320) << within << QSize(320, 240)
                                         << QPoint(20, 120) << QPoint(300, 120);
        QTest::newRow("within, never grows") << small << QSize(400, 400) << within << QSize(40, 30)
                                             << QPoint(5, 15) << QPoint(35, 15);
        // Stored 400 × 300 on its side (EXIF): shown 300 × 400, the left (red) on top.
        QTest::newRow("turned photo")
            << samples::encode(samples::halves(QSize(400, 300)), "JPEG", 90,
                               QImageIOHandler::TransformationRotate90)
            << QSize(150, 200) << cover << QSize(150, 200) << QPoint(75, 20) << QPoint(75, 180);
        QTest::newRow("aspect at the bound")
            << samples::encode(samples::halves(QSize(500, 10)), "PNG") << QSize(100, 10) << cover
            << QSize(100, 10) << QPoint(5, 5) << QPoint(95, 5);
    }

    void shapes()
    {
        QFETCH(QByteArray, data);
        QFETCH(QSize, box);
        QFETCH(int, fit);
        QFETCH(QSize, expected);
        QFETCH(QPoint, redAt);
        QFETCH(QPoint, blueAt);
        QVERIFY(!data.isEmpty());
        const QImage image = Pictures::decode(data, box, Fit(fit));
        QCOMPARE(image.size(), expected);
        QVERIFY2(near(image.pixelColor(redAt), red), qPrintable(image.pixelColor(redAt).name()));
        QVERIFY2(near(image.pixelColor(blueAt), blue), qPrintable(image.pixelColor(blueAt).name()));
        // Still pictures are one frame, the same.
        const Pictures::Frames frames = Pictures::decodeFrames(data, box, Fit(fit));
        QCOMPARE(frames.images.size(), 1);
        QCOMPARE(frames.images.first().size(), expected);
        QVERIFY(!frames.animated());
    }

    void refusals_data()
    {
        QTest::addColumn<QByteArray>("data");
        QTest::newRow("one pixel wide, tall") << samples::bomb(QSize(1, 30000));
        QTest::newRow("one pixel high, wide") << samples::bomb(QSize(30000, 1));
        QTest::newRow("aspect past the bound") << samples::bomb(QSize(510, 10));
        QTest::newRow("pixels past the budget") << samples::bomb(QSize(10000, 6000));
        // A format decoded whole: more than may be held at once.
        QTest::newRow("whole decode past its budget") << samples::bomb(QSize(5000, 4000), "WEBP");
        QTest::newRow("no picture") << QByteArray(5000, 'x');
        QTest::newRow("nothing") << QByteArray();
    }

    void refusals()
    {
        QFETCH(QByteArray, data);
        QVERIFY(data.isEmpty() || data.size() < 200000);
        for (Fit fit : {Fit::cover, Fit::within}) {
            QVERIFY(Pictures::decode(data, QSize(200, 150), fit).isNull());
            QVERIFY(Pictures::decodeFrames(data, QSize(200, 150), fit).images.isEmpty());
        }
    }

    // Every frame of a GIF or an animated WebP, shaped for the box, with its delay; a
    // GIF past the frame budget is its first frame, still.
    void animation_data()
    {
        QTest::addColumn<QByteArray>("data");
        QTest::newRow("gif") << samples::animatedGif();
        QTest::newRow("webp") << samples::animatedWebp();
    }

    void animation()
    {
        QFETCH(QByteArray, data);
        QVERIFY(!data.isEmpty());
        const Pictures::Frames frames = Pictures::decodeFrames(data, QSize(200, 150), Fit::cover);
        QCOMPARE(frames.images.size(), 4);
        QCOMPARE(frames.delaysMs, (QList<int>{100, 100, 100, 100}));
        for (int i = 0; i < 4; ++i) {
            QCOMPARE(frames.images[i].size(), QSize(200, 150));
            QVERIFY2(near(frames.images[i].pixelColor(100, 75), samples::frameColours()[i]),
                     qPrintable(QString::number(i)));
        }
    }

    void animationBounds()
    {
        // Delays of zero mean the usual pace.
        QCOMPARE(
            Pictures::decodeFrames(samples::animatedGif(QSize(8, 8), 0), QSize(8, 8), Fit::cover)
                .delaysMs.first(),
            Pictures::defaultFrameDelayMs);

        const Pictures::Frames tooMany =
            Pictures::decodeFrames(samples::animatedGif(QSize(8, 8), 10, Pictures::maxFrames + 1),
                                   QSize(8, 8), Fit::cover);
        QCOMPARE(tooMany.images.size(), 1);
        QVERIFY(tooMany.delaysMs.isEmpty());
        QVERIFY(near(tooMany.images.first().pixelColor(4, 4), samples::frameColours()[0]));
    }

    // An avatar that is a one-pixel line tens of thousands of pixels long (a few hundred
    // bytes) fails like any broken picture, in the shared cache and in a header's
    // avatar, and costs the program next to nothing.
    void bombAvatar()
    {
        FakeHttpServer server;
        QVERIFY(server.port());
        server.reply(QStringLiteral("/bomb.png"),
                     {200, "image/png", samples::bomb(QSize(1, 60000))});
        server.reply(QStringLiteral("/wide.png"),
                     {200, "image/png", samples::bomb(QSize(60000, 1))});
        const QString bomb = server.origin().toString() + QStringLiteral("/bomb.png");
        const QString wide = server.origin().toString() + QStringLiteral("/wide.png");

        QVERIFY(samples::resetPeak());
        const qint64 before = samples::statusKiB("VmRSS:");
        AvatarCache* cache = AvatarCache::instance();
        for (int pixels : {40, 48, 96}) {
            QVERIFY(cache->picture(bomb, pixels).isNull());
            QVERIFY(cache->picture(wide, pixels).isNull());
        }
        AvatarView header(40, 13);
        header.setPictureUrl(bomb);
        QTRY_COMPARE_WITH_TIMEOUT(cache->status(bomb, 96), AvatarCache::Status::failed, 10000);
        QTRY_COMPARE_WITH_TIMEOUT(cache->status(wide, 96), AvatarCache::Status::failed, 10000);
        QTRY_VERIFY(QThreadPool::globalInstance()->activeThreadCount() == 0);
        QCoreApplication::processEvents();
        const qint64 grown = samples::statusKiB("VmHWM:") - before;
        QVERIFY2(grown < 100 * 1024, qPrintable(QStringLiteral("%1 KiB").arg(grown)));
        QVERIFY(header.grab().toImage().pixelColor(20, 20).alpha() > 0); // its fallback
    }
};

QTEST_MAIN(TestPictures)
#include "tst_pictures.moc"
