#include "safe_files.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>

namespace {

const QString kFallbackName = QStringLiteral("file");

[[noreturn]] void fail(const QString& path, int error)
{
    throw std::runtime_error(
        (path + QStringLiteral(": ") + QString::fromLocal8Bit(strerror(error))).toStdString());
}

// Writes all of `bytes` to `fd`; false with errno set on failure.
bool writeAll(int fd, const QByteArray& bytes)
{
    const char* data = bytes.constData();
    qsizetype left = bytes.size();
    while (left > 0) {
        const ssize_t written = ::write(fd, data, size_t(left));
        if (written < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        data += written;
        left -= written;
    }
    return true;
}

// Writes `bytes` to the freshly created `fd` for `path` and closes it; on failure the
// file is removed and the error thrown.
void fillNewFile(int fd, const QString& path, const QByteArray& bytes)
{
    const QByteArray native = QFile::encodeName(path);
    if (!writeAll(fd, bytes) || ::fsync(fd) != 0) {
        const int error = errno;
        ::close(fd);
        ::unlink(native.constData());
        fail(path, error);
    }
    if (::close(fd) != 0) {
        const int error = errno;
        ::unlink(native.constData());
        fail(path, error);
    }
}

// Calls `keep(codePoint, text)` for each code point of `name` (a surrogate pair as one
// code point, so that format characters beyond the first plane, the tag characters
// among them, are seen) and joins what it answers.
template <class Keep> QString mapCodePoints(const QString& name, Keep keep)
{
    QString out;
    out.reserve(name.size());
    for (qsizetype i = 0; i < name.size(); ++i) {
        const QChar c = name.at(i);
        if (c.isHighSurrogate() && i + 1 < name.size() && name.at(i + 1).isLowSurrogate()) {
            out += keep(QChar::surrogateToUcs4(c, name.at(i + 1)), name.mid(i, 2));
            ++i;
        } else {
            out += keep(c.unicode(), QString(c));
        }
    }
    return out;
}

bool isFormat(char32_t codePoint)
{
    return QChar::category(codePoint) == QChar::Other_Format;
}

} // namespace

QString safeFileName(const QString& peerGivenName)
{
    QString name = peerGivenName;
    const qsizetype cut =
        qMax(name.lastIndexOf(QLatin1Char('/')), name.lastIndexOf(QLatin1Char('\\')));
    if (cut >= 0)
        name = name.mid(cut + 1);
    // Control characters (a newline, NUL, ...) and the line and paragraph separators
    // would break the name wherever it is shown or written; format characters reorder
    // or hide what is shown.
    name = mapCodePoints(name, [](char32_t codePoint, const QString& text) {
        const bool unsafe = QChar::category(codePoint) == QChar::Other_Control ||
                            isFormat(codePoint) || codePoint == QChar::LineSeparator ||
                            codePoint == QChar::ParagraphSeparator;
        return unsafe ? QStringLiteral("_") : text;
    });
    // A leading dot would hide the file, or with ".." climb out of the folder.
    for (qsizetype i = 0; i < name.size() && name.at(i) == QLatin1Char('.'); ++i)
        name[i] = QLatin1Char('_');
    if (name.trimmed().isEmpty())
        return kFallbackName;
    return name;
}

QString withoutFormatCharacters(const QString& name)
{
    return mapCodePoints(name, [](char32_t codePoint, const QString& text) {
        return isFormat(codePoint) ? QString() : text;
    });
}

bool pathTaken(const QString& path)
{
    struct stat info;
    return ::lstat(QFile::encodeName(path).constData(), &info) == 0;
}

QString numberedSavePath(const QString& folder, const QString& name, int n)
{
    if (n == 0)
        return folder + QLatin1Char('/') + name;
    const qsizetype dot = name.lastIndexOf(QLatin1Char('.'));
    const QString base = dot > 0 ? name.left(dot) : name;
    const QString extension = dot > 0 ? name.mid(dot) : QString();
    return folder + QLatin1Char('/') + base + QLatin1Char('(') + QString::number(n) +
           QLatin1Char(')') + extension;
}

QString hiddenTemporaryPath(const QString& folder)
{
    return folder + QStringLiteral("/.tmp-") +
           QString::number(QRandomGenerator::system()->generate64(), 36);
}

QString uniqueSavePath(const QString& folder, const QString& displayName)
{
    for (int n = 0;; ++n) {
        const QString path = numberedSavePath(folder, displayName, n);
        if (!pathTaken(path))
            return path;
    }
}

void replaceFilePrivately(const QString& path, const QByteArray& bytes)
{
    const QString folder = QFileInfo(path).absolutePath();
    QString temporary;
    int fd = -1;
    for (int attempt = 0; fd < 0; ++attempt) {
        temporary = hiddenTemporaryPath(folder);
        fd = ::open(QFile::encodeName(temporary).constData(),
                    O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0 && (errno != EEXIST || attempt > 16))
            fail(path, errno);
    }
    fillNewFile(fd, temporary, bytes);
    if (::rename(QFile::encodeName(temporary).constData(), QFile::encodeName(path).constData()) !=
        0) {
        const int error = errno;
        ::unlink(QFile::encodeName(temporary).constData());
        fail(path, error);
    }
}
