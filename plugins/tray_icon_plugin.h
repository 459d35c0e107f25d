#pragma once

#include <QString>

// Tray icon (registered by the host, unused by the application).
class TrayIconPlugin {
public:
    virtual ~TrayIconPlugin() = default;
    virtual bool isAvailable() const = 0;
    virtual void setToolTip(const QString& text) = 0;
};
