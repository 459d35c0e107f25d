#include "safe_files.h"

#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>

namespace {

const QString kFallbackName = QStringLiteral("file");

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
