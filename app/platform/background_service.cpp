/*
 * Sets up the background service instance when the platform runtime starts it. Plugins are
 * registered before any event handler, control events are wired to the service's own methods, and
 * a heartbeat timer is started.
 */
#include "background_service.h"

#include <QDebug>
#include <QTimer>

QCoro::Task<void> onStart(BackgroundServiceInstance* service)
{
    service->registerPlugins();

    // Only Android instances answer the foreground and background switches; every kind can be
    // stopped.
    if (service->kind() == BackgroundServiceInstance::Kind::Android) {
        service->on(QStringLiteral("setAsForeground"),
                    [service](const QVariantMap&) { service->setAsForegroundService(); });
        service->on(QStringLiteral("setAsBackground"),
                    [service](const QVariantMap&) { service->setAsBackgroundService(); });
    }
    service->on(QStringLiteral("stopService"),
                [service](const QVariantMap&) { service->stopSelf(); });

    // Never stopped: it ends with the service instance that owns it.
    auto* heartbeat = new QTimer(service);
    heartbeat->setObjectName(QStringLiteral("heartbeat"));
    heartbeat->setInterval(30000);
    QObject::connect(heartbeat, &QTimer::timeout,
                     [] { qDebug().noquote() << QStringLiteral("Heartbeat..."); });
    heartbeat->start();
    co_return;
}

QCoro::Task<bool> onIosBackground(BackgroundServiceInstance* service)
{
    service->registerPlugins();
    co_return true;
}
