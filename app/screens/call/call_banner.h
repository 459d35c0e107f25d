#pragma once

// The strip that reminds the user of a running one-to-one call: it sits at the top of
// the root navigator's home page (its child, which moves down below it while it shows)
// and slides in from the top edge while a call rings, connects or runs and the call
// page is not on top; a tap opens the call page again. The root hands it the "call page
// on top" flag.

#include "services/call_types.h"

#include <QEasingCurve>
#include <QPointer>
#include <QWidget>

class QAbstractButton;
class QTimer;
class QVariantAnimation;
class WebRTCService;

class CallBanner : public QWidget {
    Q_OBJECT
public:
    CallBanner(WebRTCService* engine, QWidget* child, QWidget* parent = nullptr);
    ~CallBanner() override;

    void setCallScreenVisible(bool visible);
    bool callScreenVisible() const { return m_callScreenVisible; }
    QWidget* child() const { return m_child; }

    // State, read by the tests.
    bool isShown() const { return _visible; }
    // The slide controller's value: 0 hidden, 1 in place.
    double slideValue() const { return m_value; }
    bool isSliding() const;
    int seconds() const { return _seconds; }
    QAbstractButton* tile() const;

    // The tile's second line for a call state and a count of seconds.
    static QString stateLabel(CallState state, int seconds);

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    class Tile;
    class Shadow;

    bool _shouldShow() const;
    void _syncAnimation(bool show);
    void build();
    void layoutTile();
    void openCallScreen();

    QPointer<WebRTCService> m_engine;
    QWidget* m_child;
    bool m_callScreenVisible = false;
    Tile* m_tile;
    Shadow* m_shadow;
    QVariantAnimation* _animCtrl;
    QEasingCurve m_curve;
    double m_value = 0;
    QTimer* _timer = nullptr;
    int _seconds = 0;
    bool _visible = false;
};
