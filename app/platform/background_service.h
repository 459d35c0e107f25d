#pragma once

// Entry points of the mobile background service. The platform's background runtime
// starts onStart() or onIosBackground() by name in a separate instance of the
// application, handing it the service instance it runs in; the desktop program never
// starts them.

#include <QCoro/QCoroTask>
#include <QObject>
#include <QString>
#include <QVariantMap>
#include <functional>

// The running background service as the platform runtime presents it.
class BackgroundServiceInstance : public QObject {
    Q_OBJECT
public:
    enum class Kind { Android, Other };

    using Listener = std::function<void(const QVariantMap& event)>;

    using QObject::QObject;

    virtual Kind kind() const = 0;
    // Registers the plugins of the background instance (it has a registry of its own).
    virtual void registerPlugins() = 0;
    // Calls `listener` on every event named `event` that the application sends.
    virtual void on(const QString& event, Listener listener) = 0;

    virtual void setAsForegroundService() = 0;
    virtual void setAsBackgroundService() = 0;
    virtual void stopSelf() = 0;
};

// Hooks the service's control events to it and starts the heartbeat: every 30 s the
// debug console gets "Heartbeat...". The heartbeat timer lives as long as the service.
QCoro::Task<void> onStart(BackgroundServiceInstance* service);

// The iOS background mode: prepares the instance and asks to keep running (true).
QCoro::Task<bool> onIosBackground(BackgroundServiceInstance* service);
