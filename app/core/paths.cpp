#include "paths.h"

#include <QDir>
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
