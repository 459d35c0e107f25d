#include "screens/conference/voice_conference_screen.h"

#include "core/screen_palette.h"
#include "screens/conference/conference_parts.h"
#include "screens/conference/voice_member_card.h"
#include "screens/navigation/snack_bar.h"
#include "services/conference_service.h"
#include "widgets/call_control_button.h"

#include <QEvent>
#include <QPaintEvent>
#include <QPainter>
#include <QRadialGradient>
#include <QScrollArea>
#include <QScrollBar>
#include <QVariantAnimation>
#include <cmath>

using namespace ScreenPalette;

namespace {

constexpr int areaTop = 80;
constexpr int areaBottom = 140;
constexpr QRgb voiceRed = 0xFFFF5252; // red accent

ConferenceTopBar::Style topBarStyle()
{
    ConferenceTopBar::Style s;
    s.padH = 20;
    s.padV = 14;
    s.gradientOpacity = 0.6;
    s.chipPadV = 5;
    s.titlePadH = 12;
    s.titleFill = 0.12;
    s.titleRadius = 14;
    s.titleIcon = 0xF8BD;
    s.titleIconColor = color(sky);
    s.infoFill = 0.08;
    s.infoRadius = 12;
    s.countColor = color(0x8AFFFFFF);
    return s;
}

// Only the mute control ever becomes active: red accent at 22 %, its icon in red accent.
CallControlStyle controlStyle()
{
    return conferenceControlStyle(56, 18, 24, 11, withOpacity(voiceRed, 0.22), color(voiceRed),
                                  200);
}

} // namespace

VoiceConferenceScreen::VoiceConferenceScreen(ConferenceService* conference, QWidget* parent)
    : ConferencePage(conference, parent)
{
    setObjectName(QStringLiteral("voiceConferenceScreen"));
    setAttribute(Qt::WA_OpaquePaintEvent);

    // Bottom to top: the overlay, the cards, the top bar, the controls.
    m_overlay = new LostConnectionOverlay(color(sky), color(night), this);
    m_overlay->hide();
    connect(m_overlay, &LostConnectionOverlay::rejoinRequested, this, [this] {
        if (service())
            runConferenceAction(service()->rejoinConference());
    });
    connect(m_overlay, &LostConnectionOverlay::leaveRequested, this, [this] {
        if (service())
            service()->leaveConference();
    });

    m_area = new QScrollArea(this);
    m_area->setObjectName(QStringLiteral("participantArea"));
    m_area->setFrameShape(QFrame::NoFrame);
    m_area->setFocusPolicy(Qt::NoFocus);
    m_area->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    m_area->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    m_area->setWidgetResizable(false);
    m_area->setAttribute(Qt::WA_TranslucentBackground);
    m_area->viewport()->setAutoFillBackground(false);
    m_area->viewport()->setAttribute(Qt::WA_TranslucentBackground);
    m_area->viewport()->installEventFilter(this);
    m_cardHost = new QWidget;
    m_cardHost->setAttribute(Qt::WA_TranslucentBackground);
    m_cardHost->setAutoFillBackground(false);
    m_area->setWidget(m_cardHost);
    m_cardHost->setAutoFillBackground(false);

    m_topBar = new ConferenceTopBar(topBarStyle(), this);
    m_topBar->setObjectName(QStringLiteral("topBar"));

    m_controls = new ConferenceControlBar(QMargins(24, 20, 24, 32), 24, 0.85, this);
    m_controls->setObjectName(QStringLiteral("controlBar"));
    m_mute = new CallControlButton(0xF8BD, QStringLiteral("静音"), controlStyle(), m_controls);
    m_mute->setObjectName(QStringLiteral("muteButton"));
    m_speaker =
        new CallControlButton(0xF029A, QStringLiteral("扬声器"), controlStyle(), m_controls);
    m_speaker->setObjectName(QStringLiteral("speakerButton"));
    m_hangUp = makeHangUpButton(68, 22, 30, m_controls);
    m_controls->addButton(m_mute);
    m_controls->addButton(m_speaker);
    m_controls->addButton(m_hangUp, 22);
    connect(m_mute, &QAbstractButton::clicked, this, [this] {
        if (service())
            service()->toggleMute();
    });
    connect(m_speaker, &QAbstractButton::clicked, this,
            [this] { showSnackBar(this, QStringLiteral("扬声器模式已开启"), 1000, true); });
    connect(m_hangUp, &QAbstractButton::clicked, this, [this] {
        if (service())
            service()->leaveConference();
    });

    m_ended = new ConferenceEndedView(
        ConferenceEndedView::Style{.icon = 0xF602,
                                   .iconSize = 38,
                                   .circle = 80,
                                   .gap = 20,
                                   .title = QStringLiteral("语音会议已结束"),
                                   .durationColor = color(0x62FFFFFF)},
        this);
    m_ended->hide();

    setTabOrder(m_overlay->rejoinButton(), m_overlay->leaveButton());
    setTabOrder(m_overlay->leaveButton(), m_mute);
    setTabOrder(m_mute, m_speaker);
    setTabOrder(m_speaker, m_hangUp);

    m_pulse = new QVariantAnimation(this);
    m_pulse->setStartValue(0.0);
    m_pulse->setEndValue(1.0);
    m_pulse->setDuration(1000);
    m_pulse->setLoopCount(-1);
    connect(m_pulse, &QVariantAnimation::valueChanged, this, [this] {
        const qint64 ms = m_pulseClock.elapsed();
        for (VoiceMemberCard* card : std::as_const(m_cards)) {
            if (card->pulses())
                card->setPulseTime(ms);
        }
    });
    m_pulseClock.start();

    m_topBar->setTitle(QStringLiteral("语音会议"));
    m_topBar->setDuration(formatConferenceDuration(0, true));
    attach();
}

VoiceConferenceScreen::~VoiceConferenceScreen() = default;

bool VoiceConferenceScreen::showsEndedView() const
{
    return !m_ended->isHidden();
}

bool VoiceConferenceScreen::isPulsing() const
{
    return m_pulse->state() == QAbstractAnimation::Running;
}

std::pair<QList<QRect>, int> VoiceConferenceScreen::cardRects(int count, QSize viewport)
{
    QList<QRect> rects;
    const int w = viewport.width();
    const int h = viewport.height();
    if (count <= 0)
        return {rects, h};
    if (count == 1) {
        rects << QRect((w - 160) / 2, (h - 200) / 2, 160, 200);
        return {rects, h};
    }
    if (count == 2) {
        const double gap = (w - 280) / 3.0;
        rects << QRect(int(std::lround(gap)), 0, 140, h)
              << QRect(int(std::lround(2 * gap + 140)), 0, 140, h);
        return {rects, h};
    }
    const int columns = count <= 4 ? 2 : 3;
    const int rows = (count + columns - 1) / columns;
    const double naturalW = (w - 48 - 12.0 * (columns - 1)) / columns;
    const double fitW = (h - 24 - 12.0 * (rows - 1)) / rows * 0.75;
    const double cellW = std::max(1.0, std::min(naturalW, std::max(fitW, 130.0)));
    const double cellH = cellW / 0.75;
    const double gridW = columns * cellW + 12.0 * (columns - 1);
    const double left = (w - gridW) / 2;
    for (int i = 0; i < count; ++i) {
        const int column = i % columns;
        const int row = i / columns;
        const int x0 = int(std::lround(left + column * (cellW + 12)));
        const int y0 = int(std::lround(12 + row * (cellH + 12)));
        rects << QRect(x0, y0, int(std::lround(cellW)), int(std::lround(cellH)));
    }
    const int needed = int(std::ceil(24 + rows * cellH + 12.0 * (rows - 1)));
    return {rects, std::max(h, needed)};
}

void VoiceConferenceScreen::build()
{
    ConferenceService* s = service();
    if (!s)
        return;
    const ConferenceState state = s->state();
    const bool ended = state == ConferenceState::ended || state == ConferenceState::idle;
    m_ended->setVisible(ended);
    m_area->setVisible(!ended);
    m_topBar->setVisible(!ended);
    m_controls->setVisible(!ended);
    if (ended) {
        m_overlay->hide();
        m_ended->setDuration(formatConferenceDuration(seconds(), true));
        m_ended->raise();
        clearCards();
        updatePulse();
        return;
    }

    m_topBar->setTitle(s->groupName().value_or(QStringLiteral("语音会议")));
    m_topBar->setCount(int(s->participants().size()) + 1);
    m_topBar->setDuration(formatConferenceDuration(seconds(), true));
    m_overlay->setVisible(s->allPeersLost());
    _buildParticipantGrid();

    const bool muted = s->isMuted();
    m_mute->setIcon(muted ? 0xF8BC : 0xF8BD);
    m_mute->setLabel(muted ? QStringLiteral("取消静音") : QStringLiteral("静音"));
    m_mute->setActive(muted);
    updatePulse();
}

void VoiceConferenceScreen::durationChanged()
{
    m_topBar->setDuration(formatConferenceDuration(seconds(), true));
    m_ended->setDuration(formatConferenceDuration(seconds(), true));
}

void VoiceConferenceScreen::_buildParticipantGrid()
{
    ConferenceService* s = service();
    struct Wanted {
        const ConferenceParticipant* key;
        VoiceMemberCard::Content content;
    };
    QList<Wanted> wanted;
    wanted << Wanted{nullptr,
                     {.name = QStringLiteral("我"),
                      .avatarUrl = std::nullopt,
                      .speaking = !s->isMuted(),
                      .muted = s->isMuted()}};
    for (const auto& [id, member] : s->participants()) {
        Q_UNUSED(id);
        // Remote members always show the speaking look.
        wanted << Wanted{member.get(),
                         {.name = member->displayName,
                          .avatarUrl = member->avatarUrl,
                          .speaking = true,
                          .muted = false}};
    }
    QList<VoiceMemberCard*> cards;
    QList<const ConferenceParticipant*> keys;
    for (const Wanted& w : wanted) {
        const qsizetype at = m_cardKeys.indexOf(w.key);
        VoiceMemberCard* card = nullptr;
        if (at >= 0) {
            card = m_cards.takeAt(at);
            m_cardKeys.removeAt(at);
        } else {
            card = new VoiceMemberCard(m_cardHost);
            card->show();
        }
        card->setContent(w.content);
        cards << card;
        keys << w.key;
    }
    clearCards();
    m_cards = cards;
    m_cardKeys = keys;
    layoutCards();
}

void VoiceConferenceScreen::clearCards()
{
    for (VoiceMemberCard* card : std::as_const(m_cards))
        delete card;
    m_cards.clear();
    m_cardKeys.clear();
}

void VoiceConferenceScreen::layoutCards()
{
    const QSize viewport = m_area->viewport()->size();
    const auto [rects, height] = cardRects(int(m_cards.size()), viewport);
    m_cardHost->setGeometry(0, 0, viewport.width(), height);
    for (int i = 0; i < m_cards.size(); ++i)
        m_cards[i]->setGeometry(rects.value(i));
}

void VoiceConferenceScreen::layoutChildren()
{
    m_overlay->setGeometry(rect());
    m_area->setGeometry(0, areaTop, width(), std::max(0, height() - areaTop - areaBottom));
    m_topBar->setGeometry(0, 0, width(), m_topBar->sizeHint().height());
    const int barH = m_controls->sizeHint().height();
    m_controls->setGeometry(0, height() - barH, width(), barH);
    m_ended->setGeometry(rect());
    layoutCards();
}

bool VoiceConferenceScreen::eventFilter(QObject* watched, QEvent* event)
{
    if (watched == m_area->viewport() && event->type() == QEvent::Resize)
        layoutCards();
    return ConferencePage::eventFilter(watched, event);
}

void VoiceConferenceScreen::resizeEvent(QResizeEvent*)
{
    m_background = QPixmap();
    layoutChildren();
}

void VoiceConferenceScreen::showEvent(QShowEvent* event)
{
    ConferencePage::showEvent(event);
    updatePulse();
}

void VoiceConferenceScreen::hideEvent(QHideEvent* event)
{
    ConferencePage::hideEvent(event);
    updatePulse();
}

void VoiceConferenceScreen::updatePulse()
{
    // The rings move only while somebody is shown speaking on a page that is shown.
    bool wanted = isVisible() && !showsEndedView();
    if (wanted) {
        wanted = std::any_of(m_cards.cbegin(), m_cards.cend(),
                             [](const VoiceMemberCard* card) { return card->pulses(); });
    }
    if (wanted && m_pulse->state() != QAbstractAnimation::Running)
        m_pulse->start();
    else if (!wanted && m_pulse->state() == QAbstractAnimation::Running)
        m_pulse->stop();
}

void VoiceConferenceScreen::paintEvent(QPaintEvent* event)
{
    if (m_background.isNull() || m_background.deviceIndependentSize() != QSizeF(size())) {
        const qreal dpr = devicePixelRatioF();
        m_background = QPixmap(size() * dpr);
        m_background.setDevicePixelRatio(dpr);
        QPainter bp(&m_background);
        // Centred at (0, -0.3) in alignment terms, radius 1.2 times the shorter side.
        const QPointF centre(width() / 2.0, height() / 2.0 * (1 - 0.3));
        const double radius = 1.2 * std::min(width(), height());
        QRadialGradient glow(centre, radius);
        glow.setColorAt(0, color(0xFF1A1A3E));
        glow.setColorAt(1, color(night));
        bp.fillRect(rect(), glow);
    }
    QPainter p(this);
    p.drawPixmap(event->rect(), m_background,
                 QRectF(QPointF(event->rect().topLeft()) * m_background.devicePixelRatio(),
                        QSizeF(event->rect().size()) * m_background.devicePixelRatio()));
}
