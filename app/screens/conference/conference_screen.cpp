#include "screens/conference/conference_screen.h"

#include "core/screen_palette.h"
#include "screens/conference/conference_parts.h"
#include "screens/conference/conference_tile.h"
#include "services/conference_service.h"
#include "widgets/call_control_button.h"

#include <QPaintEvent>
#include <QPainter>
#include <cmath>

using namespace ScreenPalette;

namespace {

constexpr int gridBottomMargin = 120;

ConferenceTopBar::Style topBarStyle()
{
    ConferenceTopBar::Style s;
    s.padH = 20;
    s.padV = 12;
    s.gradientOpacity = 0.7;
    s.chipPadV = 4;
    s.titlePadH = 10;
    s.titleFill = 0.15;
    s.titleRadius = 12;
    s.titleIcon = 0xF027E;
    s.titleIconColor = color(white);
    s.infoFill = 0.1;
    s.infoRadius = 12;
    s.countColor = withOpacity(white, 0.7);
    return s;
}

CallControlStyle controlStyle()
{
    return conferenceControlStyle(52, 16, 22, 10, withOpacity(white, 0.3), color(white), 0);
}

} // namespace

ConferenceScreen::ConferenceScreen(ConferenceService* conference, QWidget* parent)
    : ConferencePage(conference, parent)
{
    setObjectName(QStringLiteral("conferenceScreen"));
    setAttribute(Qt::WA_OpaquePaintEvent);

    m_grid = new QWidget(this);
    m_grid->setObjectName(QStringLiteral("videoGrid"));
    m_grid->setAttribute(Qt::WA_TranslucentBackground);

    m_overlay = makeLostConnectionOverlay(color(ink), color(white));

    m_topBar = new ConferenceTopBar(topBarStyle(), this);
    m_topBar->setObjectName(QStringLiteral("topBar"));

    m_controls = new ConferenceControlBar(QMargins(24, 16, 24, 24), 20, 0.8, this);
    m_controls->setObjectName(QStringLiteral("controlBar"));
    m_mute = makeMuteButton(controlStyle(), m_controls);
    m_camera =
        new CallControlButton(0xF027E, QStringLiteral("关闭摄像头"), controlStyle(), m_controls);
    m_camera->setObjectName(QStringLiteral("cameraButton"));
    m_hangUp = makeHangUpButton(64, 20, 28, m_controls);
    m_switch =
        new CallControlButton(0xF775, QStringLiteral("切换摄像头"), controlStyle(), m_controls);
    m_switch->setObjectName(QStringLiteral("switchCameraButton"));
    for (QAbstractButton* button :
         {static_cast<QAbstractButton*>(m_mute), static_cast<QAbstractButton*>(m_camera), m_hangUp,
          static_cast<QAbstractButton*>(m_switch)})
        m_controls->addButton(button);
    connect(m_camera, &QAbstractButton::clicked, this, [this] {
        if (service())
            service()->toggleCamera();
    });
    connect(m_switch, &QAbstractButton::clicked, this, [this] {
        if (service())
            runConferenceAction(service()->switchCamera());
    });

    m_ended = new ConferenceEndedView(
        ConferenceEndedView::Style{.icon = 0xF027D,
                                   .iconSize = 48,
                                   .circle = 0,
                                   .gap = 16,
                                   .title = QStringLiteral("会议已结束"),
                                   .durationColor = withOpacity(white, 0.38)},
        this);

    setFrame(Frame{.topBar = m_topBar,
                   .controls = m_controls,
                   .mute = m_mute,
                   .hangUp = m_hangUp,
                   .overlay = m_overlay,
                   .ended = m_ended,
                   .members = m_grid,
                   .title = QStringLiteral("视频会议"),
                   .hours = false});
    setTabOrder(m_mute, m_camera);
    setTabOrder(m_camera, m_hangUp);
    setTabOrder(m_hangUp, m_switch);
    attach();
}

ConferenceScreen::~ConferenceScreen() = default;

QList<QRect> ConferenceScreen::tileRects(int count, QSize area)
{
    QList<QRect> rects;
    const int w = area.width();
    const int h = area.height();
    if (count <= 0)
        return rects;
    if (count == 1) {
        rects << QRect(0, 0, w, h);
        return rects;
    }
    if (count == 2) {
        rects << QRect(0, 0, w, h / 2) << QRect(0, h / 2, w, h - h / 2);
        return rects;
    }
    const int columns = count <= 4 ? 2 : 3;
    const double aspect = count <= 4 ? 0.75 : 0.65;
    const int rows = (count + columns - 1) / columns;
    double cellW = double(w) / columns;
    double cellH = cellW / aspect;
    if (rows * cellH > h) {
        cellH = double(h) / rows;
        cellW = cellH * aspect;
    }
    const double left = (w - columns * cellW) / 2;
    for (int i = 0; i < count; ++i) {
        const int column = i % columns;
        const int row = i / columns;
        const int x0 = int(std::lround(left + column * cellW));
        const int x1 = int(std::lround(left + (column + 1) * cellW));
        const int y0 = int(std::lround(row * cellH));
        const int y1 = int(std::lround((row + 1) * cellH));
        rects << QRect(x0, y0, x1 - x0, y1 - y0);
    }
    return rects;
}

void ConferenceScreen::buildMembers()
{
    ConferenceService* s = service();
    QList<ConferenceTile::Content> contents;
    contents << ConferenceTile::Content{.renderer = s->localRenderer(),
                                        .caption = QStringLiteral("我"),
                                        .avatarUrl = std::nullopt,
                                        .muted = s->isMuted(),
                                        .cameraOff = s->isCameraOff(),
                                        .mirrored = s->isFrontCamera()};
    for (const auto& [id, member] : s->participants()) {
        Q_UNUSED(id);
        contents << ConferenceTile::Content{.renderer = member->renderer.get(),
                                            .caption = member->displayName,
                                            .avatarUrl = member->avatarUrl,
                                            .muted = false,
                                            .cameraOff = false,
                                            .mirrored = false};
    }
    m_tiles.update(memberKeys(), [this] { return new ConferenceTile(m_grid); });
    for (int i = 0; i < contents.size(); ++i)
        m_tiles.widgets()[i]->setContent(contents[i]);
    layoutTiles();

    const bool cameraOff = s->isCameraOff();
    m_camera->setIcon(cameraOff ? 0xF027D : 0xF027E);
    m_camera->setLabel(cameraOff ? QStringLiteral("开启摄像头") : QStringLiteral("关闭摄像头"));
    m_camera->setActive(cameraOff);
}

void ConferenceScreen::clearMembers()
{
    m_tiles.clear();
}

void ConferenceScreen::layoutTiles()
{
    const QList<ConferenceTile*>& tiles = m_tiles.widgets();
    const QList<QRect> rects = tileRects(int(tiles.size()), m_grid->size());
    for (int i = 0; i < tiles.size(); ++i) {
        const QRect cell = rects.value(i);
        const bool inside = m_grid->rect().intersects(cell);
        tiles[i]->setGeometry(cell.adjusted(3, 3, -3, -3));
        tiles[i]->setVisible(inside);
    }
}

void ConferenceScreen::layoutChildren()
{
    m_grid->setGeometry(0, 0, width(), std::max(0, height() - gridBottomMargin));
    m_overlay->setGeometry(rect());
    m_topBar->setGeometry(0, 0, width(), m_topBar->sizeHint().height());
    const int barH = m_controls->sizeHint().height();
    m_controls->setGeometry(0, height() - barH, width(), barH);
    m_ended->setGeometry(rect());
    layoutTiles();
}

void ConferenceScreen::resizeEvent(QResizeEvent*)
{
    layoutChildren();
}

void ConferenceScreen::paintEvent(QPaintEvent* event)
{
    QPainter p(this);
    p.fillRect(event->rect(), color(night));
}
