#pragma once

// The program's main window. Its set-up registers the platform plugins and then
// starts the application library inside it; the window itself keeps no state.

#include <QMainWindow>
#include <QSize>

class QScreen;

class MainWindow : public QMainWindow {
    Q_OBJECT
public:
    explicit MainWindow(QWidget* parent = nullptr);

    // Every page still lays out at this size; the window shrinks no further.
    static constexpr QSize minimumWindowSize{900, 600};

    // Shows the window over the others (a later start of the program asked for it).
    void bringToFront();

    // 1280×800, shrunk to fit `available` when it is smaller (but not below the
    // minimum size), centred in it.
    static QRect initialGeometry(const QRect& available);
};
