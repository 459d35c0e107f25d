/*
 * Resolves where the application keeps its files: a data folder (from QUORRA_DATA_DIR, else the
 * platform's app-data location), one subfolder per account beneath it, and named folders under the
 * cache location. Each of these folders is created when missing and set owner-only on every call
 * that names it. A file-level variable holds the open account, so accountDataFile() answers from
 * that account's folder only after setOpenAccount() has been given an id, and from the shared data
 * folder otherwise. makeFilePrivate() readies a database path and SQLite's side files for
 * owner-only access before they are opened.
 */
#include "paths.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QStandardPaths>
#include <fcntl.h>
#include <unistd.h>

namespace {

constexpr QFileDevice::Permissions kOwnerFolder =
    QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner;
constexpr QFileDevice::Permissions kOwnerFile = QFileDevice::ReadOwner | QFileDevice::WriteOwner;

std::optional<QString> currentAccount;

QString privateFolder(const QString& dir)
{
    // Permissions are set again on every call, so a folder that already exists with a wider mode
    // is narrowed too.
    QDir().mkpath(dir);
    QFile::setPermissions(dir, kOwnerFolder);
    return dir;
}

} // namespace

QString appDataDir()
{
    QString dir = qEnvironmentVariable("QUORRA_DATA_DIR");
    if (dir.isEmpty())
        dir = QStandardPaths::writableLocation(QStandardPaths::AppDataLocation);
    return privateFolder(dir);
}

QString appDataFile(const QString& name)
{
    return QDir(appDataDir()).filePath(name);
}

QString accountDataDir(const QString& userId)
{
    static const QRegularExpression plain(QStringLiteral("^[A-Za-z0-9_-]{1,64}$"));
    // An id outside the pattern, such as one containing a slash or longer than 64 characters,
    // becomes its SHA-256 digest in hex, itself 64 plain characters.
    const QString key =
        plain.match(userId).hasMatch()
            ? userId
            : QString::fromLatin1(
                  QCryptographicHash::hash(userId.toUtf8(), QCryptographicHash::Sha256).toHex());
    const QString accounts = privateFolder(QDir(appDataDir()).filePath(QStringLiteral("accounts")));
    return privateFolder(QDir(accounts).filePath(key));
}

void setOpenAccount(const std::optional<QString>& userId)
{
    currentAccount = userId;
}

std::optional<QString> openAccount()
{
    return currentAccount;
}

QString accountDataFile(const QString& name)
{
    if (!currentAccount)
        return appDataFile(name);
    return QDir(accountDataDir(*currentAccount)).filePath(name);
}

void makeFilePrivate(const QString& path)
{
    const QByteArray native = QFile::encodeName(path);
    // Opened only to create the file, then closed at once; O_NOFOLLOW makes the open fail on a
    // symbolic link.
    const int fd = ::open(native.constData(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0)
        ::close(fd);
    // The empty suffix stands for the database file itself.
    for (const char* suffix : {"", "-wal", "-shm", "-journal"}) {
        const QString file = path + QLatin1String(suffix);
        if (QFile::exists(file))
            QFile::setPermissions(file, kOwnerFile);
    }
}

QString privateCacheDir(const QString& name)
{
    return privateFolder(
        QDir(QStandardPaths::writableLocation(QStandardPaths::CacheLocation)).filePath(name));
}
