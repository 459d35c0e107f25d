// Writes the application icon at the hicolor theme's sizes:
//   quorra_render_icon <source.png> <output folder> <size>...
// makes <output folder>/<size>x<size>/apps/quorra.png for each size.

#include <QDir>
#include <QImage>
#include <cstdio>

// Scales one source image to every size named on the command line and writes each as a PNG into
// its own hicolor-style folder, stopping at the first failure. Usage mistakes (too few arguments,
// a bad size) exit with 2; an unreadable source or a failed write exits with 1. Sizes already
// written before a failure stay on disk.
int main(int argc, char** argv)
{
    if (argc < 4) {
        std::fprintf(stderr, "usage: %s <source.png> <output folder> <size>...\n", argv[0]);
        return 2;
    }
    const QImage source(QString::fromLocal8Bit(argv[1]));
    if (source.isNull()) {
        std::fprintf(stderr, "cannot read %s\n", argv[1]);
        return 1;
    }
    const QDir out(QString::fromLocal8Bit(argv[2]));
    for (int i = 3; i < argc; ++i) {
        // toInt gives 0 for text that is not a whole number, so "48px" or "abc" is rejected as a
        // bad size.
        const int size = QString::fromLatin1(argv[i]).toInt();
        if (size <= 0) {
            std::fprintf(stderr, "bad size %s\n", argv[i]);
            return 2;
        }
        const QString dir = QStringLiteral("%1x%1/apps").arg(size);
        if (!out.mkpath(dir))
            return 1;
        // A non-square source keeps its shape: a 512×256 image at size 48 becomes 48×24, not
        // padded to a square.
        const QImage icon =
            source.scaled(size, size, Qt::KeepAspectRatio, Qt::SmoothTransformation);
        if (!icon.save(out.filePath(dir + QStringLiteral("/quorra.png")), "PNG")) {
            std::fprintf(stderr, "cannot write the %d px icon\n", size);
            return 1;
        }
    }
    return 0;
}
