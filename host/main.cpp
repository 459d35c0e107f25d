#include "plugins/register_plugins.h"

#include <main.h>

#include <QApplication>

int main(int argc, char** argv)
{
    QApplication app(argc, argv);
    QApplication::setOrganizationName(QStringLiteral("Quorra"));
    QApplication::setApplicationName(QStringLiteral("quorra"));
    QApplication::setApplicationDisplayName(QStringLiteral("岚讯"));
    // Closing the main window ends the program.
    QApplication::setQuitOnLastWindowClosed(true);

    registerHostPlugins();
    return runQuorraApp();
}
