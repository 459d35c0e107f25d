#include "paths.h"

#include <QDir>
#include <QFile>
#include <QStandardPaths>

QString appDataDir()
{
    QString dir = qEnvironmentVariable("QUORRA_DATA_DIR");
    if (dir.isEmpty())
        dir = QStandardPaths::writableLocation(QStandardPaths::AppDataLocation);
    QDir().mkpath(dir);
    return dir;
}

QString appDataFile(const QString& name)
{
    return QDir(appDataDir()).filePath(name);
}

QString privateCacheDir(const QString& name)
{
    const QString dir =
        QDir(QStandardPaths::writableLocation(QStandardPaths::CacheLocation)).filePath(name);
    QDir().mkpath(dir);
    QFile::setPermissions(dir,
                          QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    return dir;
}
