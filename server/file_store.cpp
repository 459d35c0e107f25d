/*
 * Keeps uploaded files in one folder under names made here: save writes the bytes under a fresh
 * random name, pathFor turns a name back into a path only when it has the form save makes, and
 * mediaTypeFor derives the type from the uploaded name's ending.
 */
#include "file_store.h"

#include "secrets.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMimeDatabase>
#include <QRegularExpression>
#include <QSaveFile>
#include <algorithm>

FileStore::FileStore(const QString& dir) : m_dir(dir)
{
    QDir().mkpath(dir);
}

// Refuses a name holding any control character, NUL included, so no such name reaches the MIME
// lookup.
bool FileStore::isAcceptableName(const QString& uploadedName)
{
    return std::none_of(uploadedName.begin(), uploadedName.end(),
                        [](QChar c) { return c.category() == QChar::Other_Control; });
}

QString FileStore::mediaTypeFor(const QString& uploadedName)
{
    if (!isAcceptableName(uploadedName))
        return QStringLiteral("application/octet-stream");
    // A sealed file's type is that of what it holds, so a sealed image is still an image.
    QString name = uploadedName;
    // The ending is dropped before the lookup: "photo.png.enc" is looked up as "photo.png" and
    // gives image/png.
    if (name.endsWith(QStringLiteral(".enc")))
        name.chop(4);
    return QMimeDatabase().mimeTypeForFile(name, QMimeDatabase::MatchExtension).name();
}

std::optional<FileStore::Stored> FileStore::save(QByteArrayView data, const QString& uploadedName)
{
    QString name = QString::fromStdString(secrets::randomHex(16));
    if (uploadedName.endsWith(QStringLiteral(".enc")))
        name += QStringLiteral(".enc");
    // QSaveFile writes to a temporary file and puts it in place only on commit, so a failed or
    // short write leaves nothing under the new name.
    QSaveFile file(QDir(m_dir).filePath(name));
    if (!file.open(QIODevice::WriteOnly))
        return std::nullopt;
    if (file.write(data.data(), data.size()) != data.size() || !file.commit())
        return std::nullopt;
    return Stored{name, data.size(), mediaTypeFor(uploadedName)};
}

QString FileStore::pathFor(const QString& name) const
{
    static const QRegularExpression valid(QStringLiteral("^[0-9a-f]{32}(\\.enc)?$"));
    // Only the exact form save produces passes, so a name like "../x" or one with other characters
    // never reaches the file system; isFile then also refuses directories.
    if (!valid.match(name).hasMatch())
        return {};
    const QString path = QDir(m_dir).filePath(name);
    return QFileInfo(path).isFile() ? path : QString();
}
