#pragma once

// A rounded box the call screens draw over a dark page or the video, tapped like a
// button: the call banner's tile and the switch-camera pill. Return and Enter click it
// as Space does; the subclass draws its content over paintBox().

#include <QAbstractButton>

class RoundedCallButton : public QAbstractButton {
public:
    explicit RoundedCallButton(QWidget* parent);

protected:
    // The box over the whole button in `fill` with `radius` corners, darkened while
    // pressed and ringed while it has the focus; the painter is left antialiased.
    void paintBox(QPainter& p, const QColor& fill, double radius) const;

    void keyPressEvent(QKeyEvent* event) override;
};
