#pragma once

// Application-level answers of the desktop program: its names (the settings folder,
// the desktop entry that identifies its windows) and that closing the main window
// ends it. Holds no state; the program saves and restores nothing.

class QApplication;

class AppDelegate {
public:
    explicit AppDelegate(QApplication& app);

    // Closing the main window ends the program; there is no tray mode.
    static bool applicationShouldTerminateAfterLastWindowClosed() { return true; }
};
