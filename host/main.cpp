#include "app_delegate.h"
#include "main_window.h"

#include <QApplication>

int main(int argc, char** argv)
{
    QApplication app(argc, argv);
    AppDelegate delegate(app);
    MainWindow window;
    window.show();
    return QApplication::exec();
}
