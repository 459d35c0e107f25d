#pragma once

// Where tests write the pages' pictures for people to look at:
// <build>/test/screenshots (the build folder from QUORRA_BUILD_DIR, else the working
// folder), created on first use.

#include <QDir>
#include <QString>

inline QString screenshotDir()
{
    const QString base = qEnvironmentVariable("QUORRA_BUILD_DIR", QDir::currentPath());
    const QString dir = base + QStringLiteral("/test/screenshots");
    QDir().mkpath(dir);
    return dir;
}
