#include "app_delegate.h"

#include <QApplication>

AppDelegate::AppDelegate(QApplication& app)
{
    QApplication::setOrganizationName(QStringLiteral("Quorra"));
    QApplication::setApplicationName(QStringLiteral("quorra"));
    QApplication::setApplicationDisplayName(QStringLiteral("岚讯"));
    // Ties the windows to quorra.desktop (its name and icon in docks and task bars).
    QGuiApplication::setDesktopFileName(QStringLiteral("quorra"));
    app.setQuitOnLastWindowClosed(applicationShouldTerminateAfterLastWindowClosed());
}
