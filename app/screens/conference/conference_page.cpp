/*
 * Drives a conference call page: it takes its widgets through setFrame, lays them out with
 * layoutFrame, and ties their buttons to a ConferenceService that it picks up in attach. Until
 * attach succeeds the service is null, so every button handler checks service() first. On attach,
 * and after each change signal from the service, _onStateChanged starts or finishes the page clock
 * and build either shows the ended view or refreshes the title, member count, lost-connection
 * overlay, mute state and members. Each clock tick rewrites the duration in both the top bar and
 * the ended view.
 */
#include "screens/conference/conference_page.h"

#include "core/logging.h"
#include "screens/call_common/call_controls.h"
#include "screens/call_common/call_page_clock.h"
#include "screens/conference/conference_parts.h"
#include "screens/service_scope.h"
#include "services/conference_service.h"
#include "services/run_detached.h"
#include "widgets/call_control_button.h"
#include "widgets/duration_text.h"

#include <QEvent>

QString formatConferenceDuration(int seconds, bool hours)
{
    // Hour form is used only when the frame asks for it and a full hour has passed; 3725 seconds
    // gives "01:02:05".
    if (hours && seconds >= 3600) {
        const auto two = [](int v) { return QStringLiteral("%1").arg(v, 2, 10, QLatin1Char('0')); };
        return two(seconds / 3600) + QLatin1Char(':') + two(seconds % 3600 / 60) +
               QLatin1Char(':') + two(seconds % 60);
    }
    return durationText(seconds);
}

ConferencePage::ConferencePage(ConferenceService* conference, QWidget* parent)
    : QWidget(parent), m_given(conference), m_clock(new CallPageClock(this))
{
    // Each tick rewrites both duration labels, so the ended view keeps the time the clock last
    // reported.
    connect(m_clock, &CallPageClock::ticked, this, &ConferencePage::durationChanged);
}

ConferencePage::~ConferencePage() = default;

ConferenceService* ConferencePage::service() const
{
    return m_service;
}

int ConferencePage::seconds() const
{
    return m_clock->seconds();
}

bool ConferencePage::showsEndedView() const
{
    return m_frame.ended && !m_frame.ended->isHidden();
}

LostConnectionOverlay* ConferencePage::makeLostConnectionOverlay(const QColor& rejoinBackground,
                                                                 const QColor& rejoinForeground)
{
    auto* overlay = new LostConnectionOverlay(rejoinBackground, rejoinForeground, this);
    // Starts hidden; build shows it only while the service reports all peers lost.
    overlay->hide();
    connect(overlay, &LostConnectionOverlay::rejoinRequested, this, [this] {
        if (service())
            runDetached(service()->rejoinConference(), lcConference());
    });
    connect(overlay, &LostConnectionOverlay::leaveRequested, this, [this] {
        if (service())
            service()->leaveConference();
    });
    return overlay;
}

CallControlButton* ConferencePage::makeMuteButton(const CallControlStyle& style, QWidget* parent)
{
    auto* mute = ::makeMuteButton(style, parent);
    connect(mute, &QAbstractButton::clicked, this, [this] {
        if (service())
            service()->toggleMute();
    });
    return mute;
}

void ConferencePage::setFrame(const Frame& frame)
{
    m_frame = frame;
    // The connection is made on the frame passed in, and the handler is harmless before attach
    // because it checks service() first.
    connect(frame.hangUp, &QAbstractButton::clicked, this, [this] {
        if (service())
            service()->leaveConference();
    });
    // The ended view stays hidden until build sees an ended or idle state.
    m_frame.ended->hide();
    // The overlay's choices come before the controls.
    setTabOrder(frame.overlay->rejoinButton(), frame.overlay->leaveButton());
    setTabOrder(frame.overlay->leaveButton(), frame.mute);
    frame.topBar->setTitle(frame.title);
    frame.topBar->setDuration(durationText());
}

void ConferencePage::layoutFrame()
{
    // The overlay and the ended view cover the whole page; the top bar and the control bar keep
    // their size hint heights at the top and bottom edges.
    m_frame.overlay->setGeometry(rect());
    m_frame.topBar->setGeometry(0, 0, width(), m_frame.topBar->sizeHint().height());
    const int barH = m_frame.controls->sizeHint().height();
    m_frame.controls->setGeometry(0, height() - barH, width(), barH);
    m_frame.ended->setGeometry(rect());
}

QList<const ConferenceParticipant*> ConferencePage::memberKeys() const
{
    // The list starts with one null entry and then holds one pointer per participant, in the order
    // the service returns them.
    QList<const ConferenceParticipant*> keys{nullptr};
    for (const auto& [id, member] : m_service->participants()) {
        Q_UNUSED(id);
        keys << member.get();
    }
    return keys;
}

QString ConferencePage::durationText() const
{
    return formatConferenceDuration(m_clock->seconds(), m_frame.hours);
}

void ConferencePage::build()
{
    ConferenceService* s = m_service;
    const ConferenceState state = s->state();
    // Idle counts as ended, so a page attached to a service with no call shows the ended view.
    const bool ended = state == ConferenceState::ended || state == ConferenceState::idle;
    m_frame.ended->setVisible(ended);
    m_frame.members->setVisible(!ended);
    m_frame.topBar->setVisible(!ended);
    m_frame.controls->setVisible(!ended);
    if (ended) {
        m_frame.overlay->hide();
        m_frame.ended->setDuration(durationText());
        m_frame.ended->raise();
        clearMembers();
        return;
    }

    m_frame.topBar->setTitle(s->groupName().value_or(m_frame.title));
    // The extra one matches the null first entry of memberKeys.
    m_frame.topBar->setCount(int(s->participants().size()) + 1);
    m_frame.topBar->setDuration(durationText());
    m_frame.overlay->setVisible(s->allPeersLost());
    // The voice page's cards lie over the overlay; its two buttons must still get the
    // clicks that land on them.
    m_frame.members->setAttribute(Qt::WA_TransparentForMouseEvents, s->allPeersLost());
    showMuted(m_frame.mute, s->isMuted());
    buildMembers();
}

void ConferencePage::durationChanged()
{
    m_frame.topBar->setDuration(durationText());
    m_frame.ended->setDuration(durationText());
}

void ConferencePage::attach()
{
    // Not before the page has handed over its parts.
    if (m_service || !m_frame.topBar)
        return;
    // A service given to the constructor wins over one looked up from the widget tree.
    ConferenceService* service = m_given ? m_given.data() : serviceOf<ConferenceService>(this);
    if (!service)
        return;
    m_service = service;
    // The clock is updated before build, so build writes the new state's duration.
    connect(service, &ConferenceService::changed, this, [this] {
        _onStateChanged();
        build();
    });
    if (service->state() == ConferenceState::active)
        m_clock->start();
    build();
}

bool ConferencePage::event(QEvent* event)
{
    // A new parent may make the service reachable, so attach is tried again; its own guard keeps
    // it from attaching twice.
    if (event->type() == QEvent::ParentChange)
        attach();
    return QWidget::event(event);
}

void ConferencePage::_onStateChanged()
{
    const ConferenceState state = m_service->state();
    if (state == ConferenceState::active)
        m_clock->start();
    else if (state == ConferenceState::ended || state == ConferenceState::idle)
        m_clock->finish(800);
}
