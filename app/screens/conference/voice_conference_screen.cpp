/*
 * Builds the audio-only conference page on top of ConferencePage. The constructor sets up a
 * transparent scroll area holding m_cardHost, the top bar, a control bar with mute, speaker and
 * hang-up, the lost-connection overlay and the ended view, hands them to setFrame, and starts the
 * pulse clock before attach. The buildMembers override turns the service's state into one
 * VoiceMemberCard::Content per member, has m_cards match memberKeys, places the cards with
 * cardRects and starts or stops the shared ring timer. Cards are laid out again on page resizes
 * and, through the event filter, on viewport resizes; the radial background is cached in a pixmap
 * and drawn in bands.
 */
#include "screens/conference/voice_conference_screen.h"

#include "core/screen_palette.h"
#include "screens/call_common/call_controls.h"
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
#include <QTimer>
#include <cmath>

using namespace ScreenPalette;

namespace {

// The scroll area runs from 80 px below the top to 140 px above the bottom; an 800 px tall page
// gives it 580 px.
constexpr int areaTop = 80;
constexpr int areaBottom = 140;
constexpr QRgb voiceRed = 0xFFFF5252; // red accent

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
    // paintEvent covers every exposed pixel with the background, so Qt need not clear first.
    setAttribute(Qt::WA_OpaquePaintEvent);

    // Bottom to top: the overlay, the cards, the top bar, the controls.
    auto* overlay = makeLostConnectionOverlay(color(sky), color(night));

    m_area = new QScrollArea(this);
    m_area->setObjectName(QStringLiteral("participantArea"));
    m_area->setFrameShape(QFrame::NoFrame);
    m_area->setFocusPolicy(Qt::NoFocus);
    m_area->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    m_area->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    // Not resizable: layoutCards sizes m_cardHost itself, taller than the viewport when the cards
    // need to scroll.
    m_area->setWidgetResizable(false);
    // Every layer of the area is transparent so the page's gradient shows behind the cards.
    m_area->setAttribute(Qt::WA_TranslucentBackground);
    m_area->viewport()->setAutoFillBackground(false);
    m_area->viewport()->setAttribute(Qt::WA_TranslucentBackground);
    // The filter lays the cards out again when the viewport resizes, such as when the vertical
    // scroll bar appears or goes and changes its width.
    m_area->viewport()->installEventFilter(this);
    // Made without a parent; setWidget gives the area ownership of it.
    m_cardHost = new QWidget;
    m_cardHost->setAttribute(Qt::WA_TranslucentBackground);
    m_cardHost->setAutoFillBackground(false);
    m_area->setWidget(m_cardHost);
    m_cardHost->setAutoFillBackground(false);

    auto* topBar = new ConferenceTopBar({.padH = 20,
                                         .padV = 14,
                                         .gradientOpacity = 0.6,
                                         .chipPadV = 5,
                                         .titlePadH = 12,
                                         .titleFill = 0.12,
                                         .titleRadius = 14,
                                         .titleIcon = CallIcons::mic,
                                         .titleIconColor = color(sky),
                                         .infoFill = 0.08,
                                         .infoRadius = 12,
                                         .countColor = color(0x8AFFFFFF)},
                                        this);

    auto* controls = new ConferenceControlBar(QMargins(24, 20, 24, 32), 24, 0.85, this);
    CallControlButton* mute = makeMuteButton(controlStyle(), controls);
    auto* speaker = new CallControlButton(CallIcons::volumeUp, QStringLiteral("扬声器"),
                                          controlStyle(), controls);
    speaker->setObjectName(QStringLiteral("speakerButton"));
    CallControlButton* hangUp = makeHangUpButton(68, 22, 30, controls);
    controls->addButton(mute);
    controls->addButton(speaker);
    controls->addButton(hangUp, 22);
    // The speaker button changes no state here; it only shows a snack bar.
    connect(speaker, &QAbstractButton::clicked, this,
            [this] { showSnackBar(this, QStringLiteral("扬声器模式已开启"), 1000, true); });

    auto* ended = new ConferenceEndedView(
        ConferenceEndedView::Style{.icon = CallIcons::callEnd,
                                   .iconSize = 38,
                                   .circle = 80,
                                   .gap = 20,
                                   .title = QStringLiteral("语音会议已结束"),
                                   .durationColor = color(0x62FFFFFF)},
        this);

    setFrame(Frame{.topBar = topBar,
                   .controls = controls,
                   .mute = mute,
                   .hangUp = hangUp,
                   .overlay = overlay,
                   .ended = ended,
                   .members = m_area,
                   .title = QStringLiteral("语音会议"),
                   .hours = true});
    setTabOrder(mute, speaker);
    setTabOrder(speaker, hangUp);

    // One timer moves the rings of every card, at 25 frames a second: the rings grow
    // slowly enough for it to look smooth, and each frame repaints every speaking card.
    m_pulse = new QTimer(this);
    m_pulse->setInterval(40);
    m_pulse->setTimerType(Qt::PreciseTimer);
    // Every tick passes the same elapsed time to each pulsing card, so rings stay in step across
    // cards; cards that do not pulse get no repaint.
    connect(m_pulse, &QTimer::timeout, this, [this] {
        const qint64 ms = m_pulseClock.elapsed();
        for (VoiceMemberCard* card : m_cards.widgets()) {
            if (card->pulses())
                card->setPulseTime(ms);
        }
    });
    // The clock starts with the page, so ring phases count from construction.
    m_pulseClock.start();
    attach();
}

VoiceConferenceScreen::~VoiceConferenceScreen() = default;

bool VoiceConferenceScreen::isPulsing() const
{
    return m_pulse->isActive();
}

std::pair<QList<QRect>, int> VoiceConferenceScreen::cardRects(int count, QSize viewport)
{
    QList<QRect> rects;
    const int w = viewport.width();
    const int h = viewport.height();
    if (count <= 0)
        return {rects, h};
    if (count == 1) {
        // A single card is 160 x 200, centred in both directions.
        rects << QRect((w - 160) / 2, (h - 200) / 2, 160, 200);
        return {rects, h};
    }
    if (count == 2) {
        // Two 140 px cards with equal gaps left, between and right, at full height: w 400 gives
        // gaps of 40 and cards at x 40 and 220.
        const double gap = (w - 280) / 3.0;
        rects << QRect(int(std::lround(gap)), 0, 140, h)
              << QRect(int(std::lround(2 * gap + 140)), 0, 140, h);
        return {rects, h};
    }
    const int columns = count <= 4 ? 2 : 3;
    const int rows = (count + columns - 1) / columns;
    const double naturalW = (w - 48 - 12.0 * (columns - 1)) / columns;
    const double fitW = (h - 24 - 12.0 * (rows - 1)) / rows * 0.75;
    // Example for six cards: in 600 x 400 the natural width is 176 and the fitting width 136.5, so
    // cells are 136.5 x 182 and every row fits. In 600 x 300 the fitting width of 99 is below 130,
    // so cells stay 130 wide and the area scrolls. The 1 px floor guards tiny viewports.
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
    // Rows plus 12 px top and bottom and 12 px gaps; six cards of height 173.33 in two rows need
    // 383, so in a 300 px viewport the host becomes 383 tall.
    const int needed = int(std::ceil(24 + rows * cellH + 12.0 * (rows - 1)));
    return {rects, std::max(h, needed)};
}

void VoiceConferenceScreen::buildMembers()
{
    ConferenceService* s = service();
    QList<VoiceMemberCard::Content> contents;
    // The local card speaks exactly when the service reports it unmuted.
    contents << VoiceMemberCard::Content{.name = QStringLiteral("我"),
                                         .avatarUrl = std::nullopt,
                                         .speaking = !s->isMuted(),
                                         .muted = s->isMuted()};
    for (const auto& [id, member] : s->participants()) {
        Q_UNUSED(id);
        // Remote members always show the speaking look.
        contents << VoiceMemberCard::Content{.name = member->displayName,
                                             .avatarUrl = member->avatarUrl,
                                             .speaking = true,
                                             .muted = false};
    }
    // Cards are made under m_cardHost, which is already shown, so each new child needs an explicit
    // show() to appear.
    m_cards.update(memberKeys(), [this] {
        auto* card = new VoiceMemberCard(m_cardHost);
        card->show();
        return card;
    });
    for (int i = 0; i < contents.size(); ++i)
        m_cards.widgets()[i]->setContent(contents[i]);
    // Pulse is rechecked last, since whether any card pulses depends on the new contents.
    layoutCards();
    updatePulse();
}

void VoiceConferenceScreen::clearMembers()
{
    m_cards.clear();
    // With no cards nothing pulses, so this stops the timer.
    updatePulse();
}

void VoiceConferenceScreen::layoutCards()
{
    // The viewport's size, which excludes the vertical scroll bar while it shows.
    const QSize viewport = m_area->viewport()->size();
    const QList<VoiceMemberCard*>& cards = m_cards.widgets();
    const auto [rects, height] = cardRects(int(cards.size()), viewport);
    // The host matches the viewport's width and is as tall as the cards need, at least the
    // viewport's height; anything taller scrolls.
    m_cardHost->setGeometry(0, 0, viewport.width(), height);
    for (int i = 0; i < cards.size(); ++i)
        cards[i]->setGeometry(rects.value(i));
}

void VoiceConferenceScreen::layoutChildren()
{
    // Height clamps at 0 on a page shorter than the two fixed strips.
    m_area->setGeometry(0, areaTop, width(), std::max(0, height() - areaTop - areaBottom));
    layoutFrame();
    // Cards come after the area's geometry is set, since layoutCards reads its viewport size.
    layoutCards();
}

bool VoiceConferenceScreen::eventFilter(QObject* watched, QEvent* event)
{
    if (watched == m_area->viewport() && event->type() == QEvent::Resize)
        layoutCards();
    // The event still goes on to the base after the cards are laid out.
    return ConferencePage::eventFilter(watched, event);
}

void VoiceConferenceScreen::resizeEvent(QResizeEvent*)
{
    // The background depends on the page size, so it is dropped here and rebuilt at the next
    // paint.
    m_background = QPixmap();
    layoutChildren();
}

void VoiceConferenceScreen::showEvent(QShowEvent* event)
{
    ConferencePage::showEvent(event);
    // Showing or hiding the page starts or stops the ring timer.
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
        wanted = std::any_of(m_cards.widgets().cbegin(), m_cards.widgets().cend(),
                             [](const VoiceMemberCard* card) { return card->pulses(); });
    }
    // Starts or stops only on a change, so a running timer is not restarted and keeps its rhythm.
    if (wanted && !m_pulse->isActive())
        m_pulse->start();
    else if (!wanted && m_pulse->isActive())
        m_pulse->stop();
}

void VoiceConferenceScreen::paintEvent(QPaintEvent* event)
{
    // Rebuilt when missing or when its size no longer matches the page.
    if (m_background.isNull() || m_background.deviceIndependentSize() != QSizeF(size())) {
        const qreal dpr = devicePixelRatioF();
        m_background = QPixmap(size() * dpr);
        m_background.setDevicePixelRatio(dpr);
        QPainter bp(&m_background);
        // Centred at (0, -0.3) in alignment terms, radius 1.2 times the shorter side.
        const QPointF centre(width() / 2.0, height() / 2.0 * (1 - 0.3));
        // The shorter side sets the radius: a 400 x 800 page gives 480.
        const double radius = 1.2 * std::min(width(), height());
        QRadialGradient glow(centre, radius);
        glow.setColorAt(0, color(0xFF1A1A3E));
        glow.setColorAt(1, color(night));
        bp.fillRect(rect(), glow);
    }
    QPainter p(this);
    // In bands: see VoiceMemberCard::drawInBands.
    const QRect r = event->rect();
    const qreal dpr = m_background.devicePixelRatio();
    // Draws the exposed rect in strips of bandRows rows, each taken from the matching device-pixel
    // area of the cached background.
    for (int y = r.top(); y <= r.bottom(); y += VoiceMemberCard::bandRows) {
        // The last strip is shorter when the rect's height is not a multiple of bandRows.
        const QRect band(r.left(), y, r.width(), std::min(VoiceMemberCard::bandRows, r.bottom() + 1 - y));
        p.drawPixmap(band, m_background,
                     QRectF(QPointF(band.topLeft()) * dpr, QSizeF(band.size()) * dpr));
    }
}
