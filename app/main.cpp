#include "main.h"

#include <QApplication>
#include <QWidget>

int runQuorraApp()
{
    QWidget window;
    window.setWindowTitle(QStringLiteral("岚讯"));
    window.resize(1280, 800);
    window.show();
    return QApplication::exec();
}
