#include "main_window.h"

#include "plugins/register_plugins.h"

#include <QGuiApplication>
#include <QScreen>
#include <QStyle>
#include <main.h>

MainWindow::MainWindow(QWidget* parent) : QMainWindow(parent)
{
    setWindowTitle(QStringLiteral("岚讯"));
    setMinimumSize(minimumWindowSize);
    const QScreen* screen = QGuiApplication::primaryScreen();
    setGeometry(initialGeometry(screen ? screen->availableGeometry() : QRect()));

    // The application reaches every platform facility through the registry, from its
    // first moment on: the plugins come first.
    registerHostPlugins();
    runQuorraApp(this);
}

void MainWindow::bringToFront()
{
    if (isMinimized())
        showNormal();
    show();
    raise();
    activateWindow();
}

QRect MainWindow::initialGeometry(const QRect& available)
{
    const QSize preferred(1280, 800);
    if (available.isEmpty())
        return QRect(QPoint(0, 0), preferred);
    const QSize size = preferred.boundedTo(available.size()).expandedTo(minimumWindowSize);
    QRect placed = QStyle::alignedRect(Qt::LeftToRight, Qt::AlignCenter, size, available);
    // Larger than the screen (never smaller than the minimum): from its top left corner.
    if (placed.width() > available.width())
        placed.moveLeft(available.left());
    if (placed.height() > available.height())
        placed.moveTop(available.top());
    return placed;
}
