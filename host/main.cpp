#include "app_delegate.h"
#include "main_window.h"
#include "single_instance.h"

#include <QApplication>
#include <core/paths.h>

int main(int argc, char** argv)
{
    QApplication app(argc, argv);
    AppDelegate delegate(app);
    // A second start on the same data folder brings the running window forward instead.
    SingleInstance instance(appDataDir());
    if (!instance.isPrimary())
        return instance.activateRunning() ? 0 : 1;
    MainWindow window;
    QObject::connect(&instance, &SingleInstance::activationRequested, &window,
                     &MainWindow::bringToFront);
    window.show();
    return QApplication::exec();
}
