#pragma once

#include <QSize>
#include <QString>

// Window manager (registered by the host, unused by the application).
class WindowManagerPlugin {
public:
    virtual ~WindowManagerPlugin() = default;
    virtual void setTitle(const QString& title) = 0;
    virtual void setMinimumSize(const QSize& size) = 0;
};
