#pragma once

#include <QRect>

// Screen information (registered by the host, unused by the application).
class ScreenInfoPlugin {
public:
    virtual ~ScreenInfoPlugin() = default;
    virtual QRect primaryScreenGeometry() const = 0;
    virtual double devicePixelRatio() const = 0;
};
