#pragma once

// Material-style box shadows painted by hand, so they can spread and sit outside a
// widget's own rectangle (QGraphicsDropShadowEffect can do neither).

#include <QColor>
#include <QPointF>
#include <QRectF>

class QPainter;

struct BoxShadow {
    QColor color;
    double blurRadius = 0;
    double spreadRadius = 0;
    QPointF offset;
};

// Paints `shadow` of a rounded box occupying `box` (in painter coordinates).
void paintBoxShadow(QPainter& painter, const QRectF& box, double cornerRadius,
                    const BoxShadow& shadow);
