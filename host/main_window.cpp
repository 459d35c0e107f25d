#include "main_window.h"

#include "plugins/register_plugins.h"

#include <QGuiApplication>
#include <QScreen>
#include <QStyle>
#include <main.h>

MainWindow::MainWindow(QWidget* parent) : QMainWindow(parent)
{
    setWindowTitle(QStringLiteral("岚讯"));
    const QScreen* screen = QGuiApplication::primaryScreen();
    setGeometry(initialGeometry(screen ? screen->availableGeometry() : QRect()));

    // The application reaches every platform facility through the registry, from its
    // first moment on: the plugins come first.
    registerHostPlugins();
    runQuorraApp(this);
}

QRect MainWindow::initialGeometry(const QRect& available)
{
    const QSize preferred(1280, 800);
    if (available.isEmpty())
        return QRect(QPoint(0, 0), preferred);
    return QStyle::alignedRect(Qt::LeftToRight, Qt::AlignCenter,
                               preferred.boundedTo(available.size()), available);
}
