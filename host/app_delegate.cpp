#include "app_delegate.h"

#include <QApplication>
#include <QIcon>

AppDelegate::AppDelegate(QApplication& app)
{
    QApplication::setOrganizationName(QStringLiteral("Quorra"));
    QApplication::setApplicationName(QStringLiteral("quorra"));
    QApplication::setApplicationDisplayName(QStringLiteral("岚讯"));
    // Ties the windows to quorra.desktop (its name and icon in docks and task bars).
    QGuiApplication::setDesktopFileName(QStringLiteral("quorra"));
    // The program's own icon on its windows, also when run from the build folder where
    // no icon theme knows "quorra".
    QApplication::setWindowIcon(QIcon(QStringLiteral(":/assets/icon/app_icon_login.png")));
    app.setQuitOnLastWindowClosed(applicationShouldTerminateAfterLastWindowClosed());
}
