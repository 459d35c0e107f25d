/*
 * Builds the video conference page on top of ConferencePage. The constructor creates the tile
 * grid, the top bar, a control bar with mute, camera, hang-up and flip buttons, the
 * lost-connection overlay and the ended view, hands them all to setFrame and then calls attach.
 * The buildMembers override turns the service's local state and participants into one Content per
 * member, has m_tiles match memberKeys, fills the tiles by index and places them with tileRects.
 * Each resize sets the grid above a fixed bottom strip, then lays out the frame and the tiles, and
 * painting fills the exposed area in one colour.
 */
#include "screens/conference/conference_screen.h"

#include "core/logging.h"
#include "core/screen_palette.h"
#include "screens/call_common/call_controls.h"
#include "screens/conference/conference_parts.h"
#include "screens/conference/conference_tile.h"
#include "services/conference_service.h"
#include "services/run_detached.h"
#include "widgets/call_control_button.h"

#include <QPaintEvent>
#include <QPainter>
#include <cmath>

using namespace ScreenPalette;

namespace {

// Strip at the bottom of the page left out of the grid, where the controls sit; a 600 px tall page
// gets a 480 px grid.
constexpr int gridBottomMargin = 120;

// One style for the mute, camera and flip buttons; each call builds a new value.
CallControlStyle controlStyle()
{
    return conferenceControlStyle(52, 16, 22, 10, withOpacity(white, 0.3), color(white), 0);
}

} // namespace

ConferenceScreen::ConferenceScreen(ConferenceService* conference, QWidget* parent)
    : ConferencePage(conference, parent)
{
    setObjectName(QStringLiteral("conferenceScreen"));
    // paintEvent fills every exposed pixel, so Qt need not clear the background before painting.
    setAttribute(Qt::WA_OpaquePaintEvent);

    m_grid = new QWidget(this);
    m_grid->setObjectName(QStringLiteral("videoGrid"));
    // The grid paints nothing itself, so the page's fill shows through the gaps between tiles.
    m_grid->setAttribute(Qt::WA_TranslucentBackground);

    auto* overlay = makeLostConnectionOverlay(color(ink), color(white));

    auto* topBar = new ConferenceTopBar({.padH = 20,
                                         .padV = 12,
                                         .gradientOpacity = 0.7,
                                         .chipPadV = 4,
                                         .titlePadH = 10,
                                         .titleFill = 0.15,
                                         .titleRadius = 12,
                                         .titleIcon = CallIcons::videocam,
                                         .titleIconColor = color(white),
                                         .infoFill = 0.1,
                                         .infoRadius = 12,
                                         .countColor = withOpacity(white, 0.7)},
                                        this);

    auto* controls = new ConferenceControlBar(QMargins(24, 16, 24, 24), 20, 0.8, this);
    CallControlButton* mute = makeMuteButton(controlStyle(), controls);
    m_camera = makeCameraButton(controlStyle(), controls);
    CallControlButton* hangUp = makeHangUpButton(64, 20, 28, controls);
    auto* flip = new CallControlButton(CallIcons::flipCamera, QStringLiteral("切换摄像头"),
                                       controlStyle(), controls);
    flip->setObjectName(QStringLiteral("switchCameraButton"));
    // Buttons are added in this order, and the tab chain set below follows the same order.
    for (CallControlButton* button : {mute, m_camera, hangUp, flip})
        controls->addButton(button);
    // The click only asks the service to toggle; the button's camera-off look is set from the
    // service's state in buildMembers. With no service the click does nothing.
    connect(m_camera, &QAbstractButton::clicked, this, [this] {
        if (service())
            service()->toggleCamera();
    });
    // The result of switchCamera goes to runDetached with the conference log category instead of
    // being awaited in the handler; with no service the click does nothing.
    connect(flip, &QAbstractButton::clicked, this, [this] {
        if (service())
            runDetached(service()->switchCamera(), lcConference());
    });

    auto* ended = new ConferenceEndedView(
        ConferenceEndedView::Style{.icon = CallIcons::videocamOff,
                                   .iconSize = 48,
                                   .circle = 0,
                                   .gap = 16,
                                   .title = QStringLiteral("会议已结束"),
                                   .durationColor = withOpacity(white, 0.38)},
        this);

    // The base class receives every shared part in one Frame; here the members widget is the grid,
    // and hours is false where the voice page passes true.
    setFrame(Frame{.topBar = topBar,
                   .controls = controls,
                   .mute = mute,
                   .hangUp = hangUp,
                   .overlay = overlay,
                   .ended = ended,
                   .members = m_grid,
                   .title = QStringLiteral("视频会议"),
                   .hours = false});
    // Tab moves mute, camera, hang-up, flip, the same order the buttons were added to the bar.
    setTabOrder(mute, m_camera);
    setTabOrder(m_camera, hangUp);
    setTabOrder(hangUp, flip);
    // Called last, once m_grid, m_camera and the frame exist, since buildMembers and the layout
    // methods use them.
    attach();
}

ConferenceScreen::~ConferenceScreen() = default;

QList<QRect> ConferenceScreen::tileRects(int count, QSize area)
{
    QList<QRect> rects;
    const int w = area.width();
    const int h = area.height();
    // No members gives an empty list, so layoutTiles has nothing to place.
    if (count <= 0)
        return rects;
    if (count == 1) {
        rects << QRect(0, 0, w, h);
        return rects;
    }
    if (count == 2) {
        // Two members split the height and the lower one takes the odd pixel: h 601 gives 300 and
        // 301.
        rects << QRect(0, 0, w, h / 2) << QRect(0, h / 2, w, h - h / 2);
        return rects;
    }
    // Example: five members in 390 x 600 give 3 columns, 2 rows and cells 130 x 200, which fit
    // (400 <= 600). Six members in 390 x 300 need 400 px, so cells become 97.5 x 150 and left is
    // 48.75.
    const int columns = count <= 4 ? 2 : 3;
    const double aspect = count <= 4 ? 0.75 : 0.65;
    // Ceiling division: 5 members in 3 columns need 2 rows.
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
        // Each edge is rounded on its own and the size taken as the difference, so neighbouring
        // tiles share an edge with no gap or overlap from rounding.
        const int x0 = int(std::lround(left + column * cellW));
        const int x1 = int(std::lround(left + (column + 1) * cellW));
        // Rows start at the top; only the horizontal leftover is centred.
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
    // Index 0 is always the local member, with its mute, camera and mirror state read from the
    // service.
    contents << ConferenceTile::Content{.renderer = s->localRenderer(),
                                        .caption = QStringLiteral("我"),
                                        .avatarUrl = std::nullopt,
                                        .muted = s->isMuted(),
                                        .cameraOff = s->isCameraOff(),
                                        .mirrored = s->isFrontCamera()};
    for (const auto& [id, member] : s->participants()) {
        Q_UNUSED(id);
        // Remote members are always shown unmuted, camera on and unmirrored, so only their
        // renderer's stream decides whether video shows.
        contents << ConferenceTile::Content{.renderer = member->renderer.get(),
                                            .caption = member->displayName,
                                            .avatarUrl = member->avatarUrl,
                                            .muted = false,
                                            .cameraOff = false,
                                            .mirrored = false};
    }
    // The factory makes each new tile as a child of m_grid. The loop below fills tiles by index,
    // so the i-th widget must belong to the i-th content: local first, then participants in order.
    m_tiles.update(memberKeys(), [this] { return new ConferenceTile(m_grid); });
    for (int i = 0; i < contents.size(); ++i)
        m_tiles.widgets()[i]->setContent(contents[i]);
    layoutTiles();

    // The camera button is brought in line with the service every time the members are rebuilt.
    showCameraOff(m_camera, s->isCameraOff());
}

void ConferenceScreen::clearMembers()
{
    // Empties m_tiles; the grid widget itself is kept.
    m_tiles.clear();
}

void ConferenceScreen::layoutTiles()
{
    const QList<ConferenceTile*>& tiles = m_tiles.widgets();
    // tileRects returns one rect per tile, and each tile is inset 3 px on every side, leaving 6 px
    // between neighbours.
    const QList<QRect> rects = tileRects(int(tiles.size()), m_grid->size());
    for (int i = 0; i < tiles.size(); ++i) {
        const QRect cell = rects.value(i);
        // A cell that misses the grid is hidden: a zero-sized grid makes every cell empty, so
        // every tile is hidden.
        const bool inside = m_grid->rect().intersects(cell);
        tiles[i]->setGeometry(cell.adjusted(3, 3, -3, -3));
        tiles[i]->setVisible(inside);
    }
}

void ConferenceScreen::layoutChildren()
{
    // Height clamps at 0, so a page shorter than the bottom strip gives an empty grid rather than
    // a negative size.
    m_grid->setGeometry(0, 0, width(), std::max(0, height() - gridBottomMargin));
    layoutFrame();
    // Tiles come after the grid's geometry is set, since tileRects reads m_grid->size().
    layoutTiles();
}

void ConferenceScreen::resizeEvent(QResizeEvent*)
{
    layoutChildren();
}

void ConferenceScreen::paintEvent(QPaintEvent* event)
{
    QPainter p(this);
    // Fills only the exposed rect, which must be fully covered because of WA_OpaquePaintEvent.
    p.fillRect(event->rect(), color(night));
}
