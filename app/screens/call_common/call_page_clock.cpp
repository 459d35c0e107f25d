/*
 * Counts a call page's seconds on a one-second timer that starts once, and after the call ends
 * closes the page by taking its route off the navigator.
 */
#include "screens/call_common/call_page_clock.h"

#include "screens/navigation/navigator.h"

#include <QTimer>

CallPageClock::CallPageClock(QWidget* page) : QObject(page), m_page(page) {}

bool CallPageClock::isCounting() const
{
    return m_timer && m_timer->isActive();
}

void CallPageClock::start()
{
    if (m_timer)
        return;
    m_timer = new QTimer(this);
    m_timer->setInterval(1000);
    connect(m_timer, &QTimer::timeout, this, [this] {
        ++m_seconds;
        emit ticked();
    });
    m_timer->start();
}

void CallPageClock::finish(int closeDelayMs)
{
    if (m_timer)
        m_timer->stop();
    QTimer::singleShot(closeDelayMs, this, [this] { closeCallPage(m_page); });
}

void closeCallPage(QWidget* page)
{
    Navigator* navigator = Navigator::of(page);
    // With no navigator, or with this page the only one left in it, the page stays open.
    if (!navigator || !navigator->canPop())
        return;
    Route* route = Navigator::routeOf(page);
    // A route already removed is not removed again, so the second of two scheduled closes does
    // nothing.
    if (route && route->isActive())
        navigator->removeRoute(route);
}
