#pragma once

// Entry point of the application library and its root object. The host calls
// runQuorraApp() with its main window after registering its plugins.

#include <QWidget>
#include <memory>

class BoolNotifier;
class QMainWindow;
class Navigator;
class NavigatorObserver;
class Route;
class ServiceScope;

// Prepares the UI (fonts) and makes a new QuorraApp the content of `window`, which
// keeps its size and position. The host shows the window and runs the event loop.
class QuorraApp;
QuorraApp* runQuorraApp(QMainWindow* window);

// The root: the main window titled "岚讯" with the root navigator, the shared services
// and the switch between the login and home screens.
class QuorraApp : public QWidget {
    Q_OBJECT
public:
    explicit QuorraApp(QWidget* parent = nullptr);
    ~QuorraApp() override;

    // True while the page on top of the root navigator is the call screen ("/call").
    BoolNotifier* const callScreenVisible;

    Navigator* navigator() const { return m_navigator; }
    ServiceScope* services() const { return m_services; }

    // Keeps `callScreenVisible` in step with the root navigator.
    class CallScreenObserver;

private:
    void initState();

    std::unique_ptr<CallScreenObserver> _observer;
    ServiceScope* m_services;
    Navigator* m_navigator;
};
