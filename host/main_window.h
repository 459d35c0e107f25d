#pragma once

// The program's main window. Its set-up registers the platform plugins and then
// starts the application library inside it; the window itself keeps no state.

#include <QMainWindow>

class QScreen;

class MainWindow : public QMainWindow {
    Q_OBJECT
public:
    explicit MainWindow(QWidget* parent = nullptr);

    // 1280×800, shrunk to fit `available` when it is smaller, centred in it.
    static QRect initialGeometry(const QRect& available);
};
