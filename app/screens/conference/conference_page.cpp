#include "screens/conference/conference_page.h"

#include "screens/navigation/navigator.h"
#include "screens/service_scope.h"
#include "services/conference_service.h"
#include "widgets/duration_text.h"

#include <QEvent>
#include <QTimer>

QString formatConferenceDuration(int seconds, bool hours)
{
    if (hours && seconds >= 3600) {
        const auto two = [](int v) { return QStringLiteral("%1").arg(v, 2, 10, QLatin1Char('0')); };
        return two(seconds / 3600) + QLatin1Char(':') + two(seconds % 3600 / 60) +
               QLatin1Char(':') + two(seconds % 60);
    }
    return durationText(seconds);
}

ConferencePage::ConferencePage(ConferenceService* conference, QWidget* parent)
    : QWidget(parent), m_given(conference)
{
}

ConferencePage::~ConferencePage() = default;

ConferenceService* ConferencePage::service() const
{
    return m_service;
}

void ConferencePage::attach()
{
    if (m_service)
        return;
    ConferenceService* service = m_given ? m_given.data() : serviceOf<ConferenceService>(this);
    if (!service)
        return;
    m_service = service;
    connect(service, &ConferenceService::changed, this, [this] {
        _onStateChanged();
        build();
    });
    if (service->state() == ConferenceState::active)
        _startTimer();
    build();
}

bool ConferencePage::event(QEvent* event)
{
    if (event->type() == QEvent::ParentChange)
        attach();
    return QWidget::event(event);
}

void ConferencePage::_onStateChanged()
{
    const ConferenceState state = m_service->state();
    if (state == ConferenceState::active && !_timer) {
        _startTimer();
    } else if (state == ConferenceState::ended || state == ConferenceState::idle) {
        if (_timer)
            _timer->stop();
        // Every such notification schedules its own close; the first one that finds the
        // page still in its navigator takes it away.
        QTimer::singleShot(800, this, &ConferencePage::closeSelf);
    }
}

void ConferencePage::_startTimer()
{
    _timer = new QTimer(this);
    _timer->setInterval(1000);
    connect(_timer, &QTimer::timeout, this, [this] {
        ++_seconds;
        durationChanged();
    });
    _timer->start();
}

void ConferencePage::closeSelf()
{
    Navigator* navigator = Navigator::of(this);
    if (!navigator || !navigator->canPop())
        return;
    for (Route* route : navigator->routes()) {
        if (route->widget() == this && route->isActive()) {
            navigator->removeRoute(route);
            return;
        }
    }
}
