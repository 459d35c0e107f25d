#pragma once

// Pictures for tests, made in memory: plain ones easy to recognise once scaled, the
// hostile ones a peer could send, and animations of coloured frames.

#include <QBuffer>
#include <QColor>
#include <QFile>
#include <QImage>
#include <QImageWriter>
#include <QList>
#include <QPainter>
#include <QTextStream>

namespace samples {

// Red left half, blue right half.
inline QImage halves(QSize size = QSize(640, 480))
{
    QImage picture(size, QImage::Format_RGB32);
    picture.fill(QColor(220, 30, 30));
    QPainter p(&picture);
    p.fillRect(size.width() / 2, 0, size.width() - size.width() / 2, size.height(),
               QColor(30, 60, 220));
    return picture;
}

inline QByteArray
encode(const QImage& image, const char* format, int quality = -1,
       QImageIOHandler::Transformations turn = QImageIOHandler::TransformationNone)
{
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    QImageWriter writer(&buffer, format);
    writer.setQuality(quality);
    if (turn != QImageIOHandler::TransformationNone)
        writer.setTransformation(turn);
    if (!writer.write(image))
        return {};
    return bytes;
}

// A one-bit picture of `size`: a few hundred bytes for any size of one colour.
inline QByteArray bomb(QSize size, const char* format = "PNG")
{
    QImage picture(size, QImage::Format_Mono);
    picture.fill(0);
    return encode(picture, format);
}

inline const QList<QColor>& frameColours()
{
    static const QList<QColor> colours{QColor(230, 30, 30), QColor(30, 200, 40),
                                       QColor(30, 60, 230), QColor(240, 220, 20)};
    return colours;
}

// An animated GIF of `frames` frames, each of one colour in turn, `delayCs` hundredths of a second
// each, looping for ever. Written by hand: Qt reads GIF but does not write it.
inline QByteArray animatedGif(QSize size = QSize(64, 48), int delayCs = 10, int frames = 4)
{
    QByteArray out("GIF89a");
    auto u16 = [&out](int v) {
        out.append(char(v & 0xff));
        out.append(char((v >> 8) & 0xff));
    };
    u16(size.width());
    u16(size.height());
    out.append(char(0xF1)); // global colour table of 4 entries
    out.append(char(0));
    out.append(char(0));
    for (const QColor& c : frameColours()) {
        out.append(char(c.red()));
        out.append(char(c.green()));
        out.append(char(c.blue()));
    }
    out.append("\x21\xFF\x0BNETSCAPE2.0\x03\x01\x00\x00\x00", 19);
    const int pixels = size.width() * size.height();
    for (int frame = 0; frame < frames; ++frame) {
        const int index = frame % int(frameColours().size());
        out.append("\x21\xF9\x04\x00", 4);
        u16(delayCs);
        out.append("\x00\x00", 2);
        out.append(char(0x2C));
        u16(0);
        u16(0);
        u16(size.width());
        u16(size.height());
        out.append(char(0));
        // LZW with a minimum code size of 2: codes of 3 bits, a clear before every
        // few pixels so the code size never grows.
        out.append(char(2));
        QByteArray data;
        quint32 acc = 0;
        int bits = 0;
        auto put = [&](int code) {
            acc |= quint32(code) << bits;
            bits += 3;
            while (bits >= 8) {
                data.append(char(acc & 0xff));
                acc >>= 8;
                bits -= 8;
            }
        };
        for (int i = 0; i < pixels; ++i) {
            if (i % 2 == 0)
                put(4); // clear
            put(index);
        }
        put(5); // end
        if (bits > 0)
            data.append(char(acc & 0xff));
        for (qsizetype at = 0; at < data.size(); at += 255) {
            const QByteArray block = data.mid(at, 255);
            out.append(char(block.size()));
            out.append(block);
        }
        out.append(char(0));
    }
    out.append(char(0x3B));
    return out;
}

// An animated WebP of one frame of each colour, `delayMs` each, looping for ever: the
// frames are lossless stills from Qt's writer, put in animation frames by hand.
inline QByteArray animatedWebp(QSize size = QSize(64, 48), int delayMs = 100)
{
    auto u24 = [](QByteArray& out, int v) {
        out.append(char(v & 0xff));
        out.append(char((v >> 8) & 0xff));
        out.append(char((v >> 16) & 0xff));
    };
    auto chunk = [](const char* tag, const QByteArray& payload) {
        QByteArray out(tag, 4);
        const quint32 n = quint32(payload.size());
        for (int i = 0; i < 4; ++i)
            out.append(char((n >> (8 * i)) & 0xff));
        out.append(payload);
        if (payload.size() % 2)
            out.append(char(0));
        return out;
    };
    QByteArray body("WEBP");
    QByteArray vp8x(1, char(0x02 | 0x10)); // animation, alpha
    vp8x.append(QByteArray(3, 0));
    u24(vp8x, size.width() - 1);
    u24(vp8x, size.height() - 1);
    body.append(chunk("VP8X", vp8x));
    body.append(chunk("ANIM", QByteArray("\0\0\0\0\0\0", 6)));
    for (const QColor& colour : frameColours()) {
        QImage frame(size, QImage::Format_ARGB32);
        frame.fill(colour);
        const QByteArray still = encode(frame, "WEBP", 100);
        // RIFF, size, WEBP, then the one image chunk (VP8L or VP8 with its header).
        if (still.size() < 20 || still.mid(8, 4) != "WEBP")
            return {};
        QByteArray anmf;
        u24(anmf, 0);
        u24(anmf, 0);
        u24(anmf, size.width() - 1);
        u24(anmf, size.height() - 1);
        u24(anmf, delayMs);
        anmf.append(char(0x02)); // no blending, no disposal
        anmf.append(still.mid(12));
        body.append(chunk("ANMF", anmf));
    }
    return chunk("RIFF", body);
}

// Resident memory of this process, and its peak since the last reset, in KiB.
inline qint64 statusKiB(const char* field)
{
    QFile file(QStringLiteral("/proc/self/status"));
    if (!file.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray& line : file.readAll().split('\n')) {
        if (line.startsWith(field))
            return line.mid(qstrlen(field)).trimmed().split(' ').value(0).toLongLong();
    }
    return -1;
}
inline bool resetPeak()
{
    QFile file(QStringLiteral("/proc/self/clear_refs"));
    return file.open(QIODevice::WriteOnly) && file.write("5") == 1;
}

} // namespace samples
