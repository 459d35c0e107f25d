#pragma once

// A window like the root's for the conference page tests: a service scope that hands
// out the test's ConferenceService, a navigator with a blank home page, the theme, and
// helpers to look at what a page painted.

#include "screens/navigation/navigator.h"
#include "screens/service_scope.h"
#include "services/conference_service.h"
#include "widgets/appearance.h"

#include <QImage>
#include <QPointer>
#include <QVBoxLayout>
#include <QWidget>

struct PageWindow {
    QWidget window;
    Navigator* navigator = nullptr;

    explicit PageWindow(ConferenceService* service)
    {
        auto* scope = new ServiceScope(&window);
        QPointer<ConferenceService> shared(service);
        scope->provide<ConferenceService>([shared](QObject*) { return shared.data(); });
        auto* layout = new QVBoxLayout(&window);
        layout->setContentsMargins(0, 0, 0, 0);
        navigator = new Navigator(&window);
        layout->addWidget(navigator);
        Appearance::instance()->applyTo(&window);
        auto* home = new QWidget;
        home->setObjectName(QStringLiteral("home"));
        navigator->push(home);
        window.resize(1280, 800);
        window.show();
    }
};

// Share of the picture's pixels, sampled on a grid, that are not (nearly) black and
// not the tile's own fill.
inline double litShare(const QImage& image, QRgb ignore = 0xFF1A1A2E)
{
    if (image.isNull())
        return 0;
    int lit = 0;
    int total = 0;
    for (int y = image.height() / 8; y < image.height() * 7 / 8; y += 4) {
        for (int x = image.width() / 8; x < image.width() * 7 / 8; x += 4) {
            const QRgb px = image.pixel(x, y);
            ++total;
            if (qRed(px) + qGreen(px) + qBlue(px) > 60 && (px | 0xFF000000) != ignore)
                ++lit;
        }
    }
    return total ? double(lit) / total : 0;
}
