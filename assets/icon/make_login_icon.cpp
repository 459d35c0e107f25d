// Draws the login logo, assets/icon/app_icon_login.png: a speech bubble holding a
// padlock on the application's ink-to-indigo gradient. Run once; the PNG is committed.
//
//   make_login_icon <output.png>

#include <QGuiApplication>
#include <QImage>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <cstdio>

int main(int argc, char** argv)
{
    QGuiApplication app(argc, argv);
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s <output.png>\n", argv[0]);
        return 2;
    }

    const int side = 512;
    QImage image(side, side, QImage::Format_ARGB32_Premultiplied);
    // The white fill shows in the corners that the rounded tile leaves uncovered, so the image has
    // no transparency there.
    image.fill(Qt::white);

    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);

    // Gradient tile.
    const QRectF tile(48, 48, side - 96, side - 96);
    QLinearGradient bg(tile.topLeft(), tile.bottomRight());
    bg.setColorAt(0.0, QColor(0xFF1A1A2E));
    bg.setColorAt(0.55, QColor(0xFF533483));
    bg.setColorAt(1.0, QColor(0xFF818CF8));
    QPainterPath tilePath;
    tilePath.addRoundedRect(tile, 104, 104);
    p.fillPath(tilePath, bg);

    // Soft highlight across the upper half.
    QLinearGradient gloss(tile.topLeft(), QPointF(tile.left(), tile.center().y()));
    gloss.setColorAt(0.0, QColor(255, 255, 255, 46));
    gloss.setColorAt(1.0, QColor(255, 255, 255, 0));
    p.fillPath(tilePath, gloss);

    // Speech bubble with a tail at the lower left.
    const QRectF bubble(118, 130, 276, 206);
    QPainterPath bubblePath;
    bubblePath.addRoundedRect(bubble, 70, 70);
    QPainterPath tail;
    tail.moveTo(160, 310);
    tail.lineTo(136, 392);
    tail.lineTo(232, 326);
    tail.closeSubpath();
    // Uniting the tail with the bubble makes one path, filled in one pass with no seam.
    bubblePath = bubblePath.united(tail);
    p.fillPath(bubblePath, Qt::white);

    // Padlock inside the bubble.
    const QColor ink(0xFF1A1A2E);
    QPen shackle(ink, 20, Qt::SolidLine, Qt::RoundCap);
    p.setPen(shackle);
    p.setBrush(Qt::NoBrush);
    // This draws the upper half of an ellipse centred at y 203. The legs run from there down to
    // 226, just past the body's top at 222, so they meet the body.
    p.drawArc(QRectF(218, 160, 76, 86), 0, 180 * 16);
    p.drawLine(QPointF(218, 203), QPointF(218, 226));
    p.drawLine(QPointF(294, 203), QPointF(294, 226));
    p.setPen(Qt::NoPen);
    QLinearGradient body(QPointF(0, 222), QPointF(0, 312));
    body.setColorAt(0.0, QColor(0xFF533483));
    body.setColorAt(1.0, ink);
    p.setBrush(body);
    // The body and the keyhole are centred on x 256, half of side.
    p.drawRoundedRect(QRectF(196, 222, 120, 92), 20, 20);
    // Keyhole.
    p.setBrush(Qt::white);
    p.drawEllipse(QPointF(256, 256), 12, 12);
    p.drawRoundedRect(QRectF(250, 258, 12, 32), 5, 5);
    p.end();

    // The exit code is 1 for a failed write and 2 for a missing argument.
    if (!image.save(QString::fromLocal8Bit(argv[1]), "PNG")) {
        std::fprintf(stderr, "cannot write %s\n", argv[1]);
        return 1;
    }
    return 0;
}
