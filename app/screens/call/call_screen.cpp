/*
 * Builds the call page's three faces (incoming, call, ended) as stacked transparent layers over
 * one painted background, and switches among them from the engine's state. The constructor creates
 * every widget once. build() then reads WebRTCService, picks the face, sets visibility and texts,
 * and calls layoutCallFace() to place the video views, the audio column and the bottom controls.
 * On each engine notification _onCallStateChanged() runs before build(), so the clock is started
 * or finished before its seconds are shown. The buttons only forward to engine calls; the page
 * changes when the engine's next notification arrives.
 */
#include "call_screen.h"

#include "core/logging.h"
#include "core/screen_palette.h"
#include "rtc/rtc_video_view.h"
#include "screens/call/rounded_call_button.h"
#include "screens/call_common/call_controls.h"
#include "screens/call_common/call_page_clock.h"
#include "screens/navigation/navigator.h"
#include "services/api_client.h"
#include "services/run_detached.h"
#include "services/webrtc_service.h"
#include "widgets/appearance.h"
#include "widgets/call_control_button.h"
#include "widgets/duration_text.h"
#include "widgets/icons.h"
#include "widgets/network_image.h"

#include <QCoro/QCoroTask>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QVBoxLayout>

using namespace ScreenPalette;

namespace {

// Shared by every call page. setCloseDelayMs clamps it at zero, and _onCallStateChanged hands it
// to the clock's finish().
int g_closeDelayMs = 800;

QColor whiteAt(double opacity)
{
    return withOpacity(white, opacity);
}

// A line of text over the video, which repaints it with every frame: drawn from a
// picture made again only when its text, size or font change, as laying the text out
// costs more than the copy.
class VideoTextLine : public QLabel {
public:
    // The colour is kept here because paintEvent draws the text itself with a QPainter; the style
    // sheet colour set by textLine does not reach that drawing.
    VideoTextLine(const QColor& color, QWidget* parent) : QLabel(parent), m_color(color) {}

protected:
    void paintEvent(QPaintEvent*) override
    {
        const qreal dpr = devicePixelRatioF();
        // The key joins everything the cached picture depends on: text, size, pixel ratio and
        // font. A clock tick that changes the text changes the key and redraws the picture, while
        // a repaint caused only by a new video frame keeps the key and just copies the pixmap.
        const QString look = QStringLiteral("%1/%2x%3/%4/%5")
                                 .arg(text())
                                 .arg(width())
                                 .arg(height())
                                 .arg(dpr)
                                 .arg(font().key());
        if (look != m_look) {
            m_look = look;
            // The pixmap is sized in device pixels with the matching ratio, so on a 2x screen a
            // 200x20 label gets a 400x40 pixmap that is drawn back at 200x20 with sharp text.
            m_picture = QPixmap(size() * dpr);
            m_picture.setDevicePixelRatio(dpr);
            // Cleared to transparent so the video shows through around the glyphs.
            m_picture.fill(Qt::transparent);
            QPainter p(&m_picture);
            p.setFont(font());
            p.setPen(m_color);
            p.drawText(rect(), int(alignment()), text());
        }
        QPainter p(this);
        p.drawPixmap(0, 0, m_picture);
    }

private:
    QColor m_color;
    QString m_look;
    QPixmap m_picture;
};

// One line (or a wrapped paragraph) of plain white text.
QLabel* textLine(QWidget* parent, const char* objectName, double size, int weight,
                 const QColor& color, bool monospace = false, bool overVideo = false)
{
    // Only lines drawn over the video get the cached-picture label; the others are plain QLabels.
    auto* label = overVideo ? new VideoTextLine(color, parent) : new QLabel(parent);
    label->setObjectName(QLatin1String(objectName));
    label->setTextFormat(Qt::PlainText); // peer names come from outside
    label->setAlignment(Qt::AlignHCenter | Qt::AlignVCenter);
    // HexArgb keeps the alpha channel, so a colour such as whiteAt(0.6) stays translucent in the
    // style sheet.
    label->setStyleSheet(QStringLiteral("QLabel { color: %1; background: transparent; }")
                             .arg(color.name(QColor::HexArgb)));
    QFont f = label->font();
    if (monospace) {
        f.setFamilies({QStringLiteral("monospace")});
        f.setStyleHint(QFont::TypeWriter);
    }
    // Rounds to the nearest whole pixel with a floor of 1: 14.4 gives 14, 14.5 gives 15, and 0.2
    // gives 1.
    f.setPixelSize(qMax(1, int(size + 0.5)));
    f.setWeight(QFont::Weight(weight));
    label->setFont(f);
    return label;
}

QWidget* gap(QWidget* parent, int height)
{
    auto* w = new QWidget(parent);
    // A 1-pixel-wide widget is used instead of layout spacing so build() can hide it together with
    // the row it separates; a hidden widget takes no room in its layout, so the gap disappears
    // with the row.
    w->setFixedSize(1, height);
    w->setAttribute(Qt::WA_TransparentForMouseEvents);
    return w;
}

// A transparent layer of the page.
QWidget* layer(QWidget* parent, const char* objectName)
{
    auto* w = new QWidget(parent);
    w->setObjectName(QLatin1String(objectName));
    // The page paints the background itself, and only one face is visible at a time, so each layer
    // must not paint over it.
    w->setAttribute(Qt::WA_TranslucentBackground);
    return w;
}

// The look of the translucent buttons on the call face: 12 % white fill, rising to 30 % while a
// button is active.
CallControlStyle controlStyle()
{
    CallControlStyle s;
    s.boxSize = 56;
    s.cornerRadius = 18;
    s.fill = whiteAt(0.12);
    s.activeFill = whiteAt(0.3);
    s.iconSize = 24;
    s.labelGap = 8;
    s.labelSize = 11;
    s.labelColor = whiteAt(0.6);
    return s;
}

} // namespace

// The peer's picture: the network image when there is an address, the letter tile
// when there is none or it cannot be loaded; empty while it loads.
class CallAvatar : public QWidget {
public:
    explicit CallAvatar(QWidget* parent) : QWidget(parent), m_loader(new NetworkImageLoader(this))
    {
        setObjectName(QStringLiteral("avatar"));
        setFixedSize(100, 100);
        setAttribute(Qt::WA_TranslucentBackground);
        // A null image marks the load as failed, which makes showsFallback() true so the letter
        // tile is drawn instead of an empty place.
        QObject::connect(m_loader, &NetworkImageLoader::finished, this, [this](const QImage& img) {
            m_image = img;
            m_failed = img.isNull();
            update();
        });
    }

    // The name and the address are handled separately. A new name only repaints. A new address
    // clears the image and the failure flag, then either starts a load or cancels the running one
    // when the address is empty. The same address again returns early, so build() calling this on
    // every clock tick does not reload the picture.
    void set(const QString& name, const std::optional<QString>& avatarUrl)
    {
        if (name != m_name) {
            m_name = name;
            update();
        }
        const QString url = ApiClient::serverFileAddress(avatarUrl.value_or(QString()));
        if (url == m_url)
            return;
        m_url = url;
        m_image = QImage();
        m_failed = false;
        if (url.isEmpty())
            m_loader->cancel();
        else
            m_loader->load(QUrl(url), size(), devicePixelRatioF());
        update();
    }

    bool showsFallback() const { return m_url.isEmpty() || m_failed; }
    bool showsImage() const { return !m_image.isNull(); }
    // The letter of the fallback tile.
    QString letter() const
    {
        if (m_name.isEmpty())
            return QStringLiteral("?");
        // Takes the first code point rather than the first UTF-16 unit, so a name starting with a
        // character outside the BMP yields the whole character and not half a surrogate pair.
        const QList<uint> ucs4 = m_name.toUcs4();
        const char32_t first = ucs4.first();
        return QString::fromUcs4(&first, 1).toUpper();
    }

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        QPainterPath shape;
        shape.addRoundedRect(QRectF(rect()), 30, 30);
        // The loaded image is stretched over the 100x100 box and clipped to the rounded square
        // with 30 px corners.
        if (!m_image.isNull()) {
            p.setClipPath(shape);
            p.drawImage(QRectF(rect()), m_image);
            return;
        }
        // The order is: image if loaded, otherwise nothing while a load is pending, otherwise the
        // letter tile.
        if (!showsFallback())
            return; // still loading: the place stays empty
        p.fillPath(shape, whiteAt(0.15));
        QFont f = font();
        f.setPixelSize(40);
        f.setWeight(QFont::DemiBold);
        p.setFont(f);
        p.setPen(color(white));
        p.drawText(rect(), Qt::AlignCenter, letter());
    }

private:
    NetworkImageLoader* m_loader;
    QString m_name;
    QString m_url;
    QImage m_image;
    bool m_failed = false;
};

namespace {

// The switch-camera button: a translucent pill with the icon and its text.
class SwitchCameraButton : public RoundedCallButton {
public:
    explicit SwitchCameraButton(QWidget* parent) : RoundedCallButton(parent)
    {
        setObjectName(QStringLiteral("switchCameraButton"));
        setText(QStringLiteral("切换摄像头"));
        setAccessibleName(text());
        setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    }

    QSize sizeHint() const override
    {
        const QFontMetrics fm(labelFont());
        // Width is 20 padding + 18 icon + 8 gap + text width + 20 padding; height is 10 + the
        // larger of 18 and the font height + 10. A 52 px text with a 17 px font gives 118x38.
        return {20 + 18 + 8 + fm.horizontalAdvance(text()) + 20, 10 + qMax(18, fm.height()) + 10};
    }
    // With a fixed size policy, making the minimum equal to the hint keeps layouts from squeezing
    // the pill below its content.
    QSize minimumSizeHint() const override { return sizeHint(); }

protected:
    QFont labelFont() const
    {
        QFont f = font();
        f.setPixelSize(13);
        return f;
    }

    // Drawn over the video, so from a picture made again only when its look changes.
    void paintEvent(QPaintEvent*) override
    {
        // The pressed and focus states are part of the key because paintBox darkens and rings the
        // box for them; a change in either redraws the picture.
        const QString look = QStringLiteral("%1/%2/%3x%4/%5/%6")
                                 .arg(isDown())
                                 .arg(hasFocus())
                                 .arg(width())
                                 .arg(height())
                                 .arg(devicePixelRatioF())
                                 .arg(font().key());
        if (look != m_look) {
            m_look = look;
            m_picture = QPixmap(size() * devicePixelRatioF());
            m_picture.setDevicePixelRatio(devicePixelRatioF());
            m_picture.fill(Qt::transparent);
            QPainter p(&m_picture);
            paintLook(p);
        }
        QPainter p(this);
        p.drawPixmap(0, 0, m_picture);
    }

    void paintLook(QPainter& p) const
    {
        paintBox(p, color(0x1AFFFFFF), 20);
        // An 18 px icon placed 20 px from the left edge and centred vertically.
        const QRectF icon(20, (height() - 18) / 2.0, 18, 18);
        Icons::paint(p, icon, CallIcons::flipCamera, color(white), 18);
        p.setFont(labelFont());
        p.setPen(color(white));
        // The text box starts 8 px after the icon and stops 20 px before the right edge, matching
        // the padding in sizeHint.
        p.drawText(QRectF(icon.right() + 8, 0, width() - icon.right() - 8 - 20, height()),
                   Qt::AlignLeft | Qt::AlignVCenter, text());
    }

private:
    QString m_look;
    QPixmap m_picture;
};

} // namespace

const QString CallScreen::routeName = QStringLiteral("/call");

int CallScreen::closeDelayMs()
{
    return g_closeDelayMs;
}

void CallScreen::setCloseDelayMs(int ms)
{
    // A negative delay is stored as 0.
    g_closeDelayMs = qMax(0, ms);
}

Navigator* CallScreen::rootNavigator(const QWidget* context)
{
    Navigator* root = nullptr;
    // Walks every ancestor and keeps the last navigator found, so the outermost one wins over any
    // nested navigator; returns null when there is none.
    for (const QWidget* w = context; w; w = w->parentWidget()) {
        if (auto* nav = qobject_cast<Navigator*>(const_cast<QWidget*>(w)))
            root = nav;
    }
    return root;
}

Route* CallScreen::open(QWidget* context, WebRTCService* engine)
{
    Navigator* navigator = rootNavigator(context);
    // With no navigator, no page is constructed and null is returned.
    if (!navigator)
        return nullptr;
    return navigator->push(new CallScreen(engine), RouteSettings{routeName});
}

CallScreen::CallScreen(WebRTCService* engine, QWidget* parent) : QWidget(parent), m_engine(engine)
{
    setObjectName(QStringLiteral("callScreen"));
    // The paint event fills everything the remote video does not cover, so Qt need not clear the
    // page first.
    setAttribute(Qt::WA_OpaquePaintEvent);
    // Holds the focus when no control has it, so Escape reaches the page.
    setFocusPolicy(Qt::ClickFocus);
    setAccessibleName(QStringLiteral("通话"));

    m_clock = new CallPageClock(this);
    // Each tick rebuilds the page so the duration labels advance.
    connect(m_clock, &CallPageClock::ticked, this, &CallScreen::build);

    // The faces must exist before the first build() and before any engine notification, since
    // build() touches their widgets.
    buildIncomingFace();
    buildCallFace();
    buildEndedFace();

    connect(Appearance::instance(), &Appearance::changed, this, [this] { update(); });
    if (m_engine) {
        // The listener first, then the rebuild, as every notification does.
        connect(m_engine, &WebRTCService::changed, this, [this] {
            _onCallStateChanged();
            build();
        });
        // A page opened on a call that is already connected gets no notification that would start
        // the clock, so it is started here.
        if (m_engine->callState() == CallState::connected)
            m_clock->start();
    }
    // Picks the first face straight away instead of waiting for a notification.
    build();
}

CallScreen::~CallScreen() = default;

int CallScreen::seconds() const
{
    return m_clock->seconds();
}

bool CallScreen::isCounting() const
{
    return m_clock->isCounting();
}

void CallScreen::buildIncomingFace()
{
    m_incoming = layer(this, "incomingFace");
    auto* column = new QVBoxLayout(m_incoming);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    m_incomingAvatar = new CallAvatar(m_incoming);
    auto* caption = textLine(m_incoming, "incomingCaption", 16, 400, whiteAt(0.6));
    caption->setText(QStringLiteral("来电"));
    m_incomingName = textLine(m_incoming, "peerName", 24, 700, color(white));
    m_incomingName->setWordWrap(true);

    m_reject = new CallControlButton(CallIcons::callEnd, QString(),
                                     solidControlStyle(72, 36, red, 32), m_incoming);
    m_reject->setObjectName(QStringLiteral("rejectButton"));
    m_reject->setAccessibleName(QStringLiteral("拒绝"));
    m_accept = new CallControlButton(CallIcons::call, QString(),
                                     solidControlStyle(72, 36, green, 32), m_incoming);
    m_accept->setObjectName(QStringLiteral("acceptButton"));
    m_accept->setAccessibleName(QStringLiteral("接听"));
    connect(m_reject, &QAbstractButton::clicked, this, [this] {
        if (m_engine)
            m_engine->rejectCall();
    });
    connect(m_accept, &QAbstractButton::clicked, this, [this] {
        // Without a peer id there is nothing to answer. The video flag of the answer follows the
        // call's type.
        if (!m_engine || !m_engine->peerId())
            return;
        // Not awaited: the engine's notifications drive the page from here.
        runDetached(
            m_engine->answerCall(*m_engine->peerId(), m_engine->callType() == CallType::video),
            lcCall());
    });

    // Stretches of 2 above and 3 below put the block above the centre: 500 px of free space splits
    // into 200 above and 300 below.
    column->addStretch(2);
    column->addWidget(m_incomingAvatar, 0, Qt::AlignHCenter);
    column->addSpacing(24);
    column->addWidget(caption);
    column->addSpacing(8);
    column->addWidget(m_incomingName);
    column->addStretch(3);
    auto* row = new QHBoxLayout;
    row->setSpacing(0);
    row->addStretch(1);
    row->addWidget(m_reject);
    row->addStretch(1);
    row->addWidget(m_accept);
    row->addStretch(1);
    column->addLayout(row);
    column->addSpacing(80);
    setTabOrder(m_reject, m_accept);
}

void CallScreen::buildCallFace()
{
    m_call = layer(this, "callFace");

    // Video layers: the remote picture filling the page, the local preview over it.
    m_remoteView = new RTCVideoView(m_engine ? m_engine->remoteRenderer() : nullptr, m_call);
    m_remoteView->setObjectName(QStringLiteral("remoteVideo"));
    m_remoteView->setObjectFit(RTCVideoView::ObjectFit::Cover);
    // Nearest-pixel scaling for the page-filling picture: Qt's bilinear path spreads
    // every frame over its thread pool and costs about three times as much, more than a
    // call page may spend.
    m_remoteView->setSmoothScaling(false);
    m_localView = new RTCVideoView(m_engine ? m_engine->localRenderer() : nullptr, m_call);
    m_localView->setObjectName(QStringLiteral("localVideo"));
    m_localView->setObjectFit(RTCVideoView::ObjectFit::Cover);
    m_localView->setCornerRadius(16);
    m_localView->setBorder(1.5, color(0x3DFFFFFF));

    // Audio call: the peer in the middle of the page.
    m_audioColumn = layer(m_call, "audioColumn");
    auto* column = new QVBoxLayout(m_audioColumn);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    m_audioAvatar = new CallAvatar(m_audioColumn);
    m_audioName = textLine(m_audioColumn, "peerName", 22, 600, color(white));
    m_audioName->setWordWrap(true);
    m_status = textLine(m_audioColumn, "statusText", 15, 400, whiteAt(0.6));
    // The gap and the duration are shown and hidden together, only while connected.
    m_audioDurationGap = gap(m_audioColumn, 4);
    m_audioDuration = textLine(m_audioColumn, "durationText", 14, 400, whiteAt(0.5), true);
    column->addStretch(2);
    column->addWidget(m_audioAvatar, 0, Qt::AlignHCenter);
    column->addSpacing(24);
    column->addWidget(m_audioName);
    column->addSpacing(8);
    column->addWidget(m_status);
    column->addWidget(m_audioDurationGap, 0, Qt::AlignHCenter);
    column->addWidget(m_audioDuration);
    column->addStretch(3);

    // The controls along the bottom.
    m_controls = layer(m_call, "controls");
    auto* controls = new QVBoxLayout(m_controls);
    controls->setContentsMargins(0, 0, 0, 0);
    controls->setSpacing(0);
    m_videoDuration = textLine(m_controls, "videoDurationText", 14, 400, whiteAt(0.7), true, true);
    m_videoDurationGap = gap(m_controls, 24);
    m_mute = makeMuteButton(controlStyle(), m_controls);
    m_hangUp = makeHangUpButton(68, 22, 30, m_controls);
    m_camera = makeCameraButton(controlStyle(), m_controls);
    m_speaker = new CallControlButton(CallIcons::volumeDown, QStringLiteral("扬声器"),
                                      controlStyle(), m_controls);
    m_speaker->setObjectName(QStringLiteral("speakerButton"));
    m_speaker->setCheckable(true); // its caption stays; the state is its checked flag
    m_switchGap = gap(m_controls, 20);
    m_switchCamera = new SwitchCameraButton(m_controls);

    connect(m_mute, &QAbstractButton::clicked, this, [this] {
        if (m_engine)
            m_engine->toggleMute();
    });
    connect(m_camera, &QAbstractButton::clicked, this, [this] {
        if (m_engine)
            m_engine->toggleCamera();
    });
    connect(m_speaker, &QAbstractButton::clicked, this, [this] {
        if (m_engine)
            m_engine->toggleSpeaker();
    });
    connect(m_hangUp, &QAbstractButton::clicked, this, [this] {
        if (m_engine)
            m_engine->endCall();
    });
    // m_switchCamera is stored as a QWidget*, and connect needs the button type to find clicked();
    // the cast holds because it is created as a SwitchCameraButton.
    connect(static_cast<QAbstractButton*>(m_switchCamera), &QAbstractButton::clicked, this, [this] {
        if (m_engine)
            runDetached(m_engine->switchCamera(), lcCall());
    });

    controls->addWidget(m_videoDuration);
    controls->addWidget(m_videoDurationGap, 0, Qt::AlignHCenter);
    auto* row = new QHBoxLayout;
    row->setSpacing(0);
    row->addStretch(1);
    row->addWidget(m_mute, 0, Qt::AlignVCenter);
    row->addSpacing(24);
    row->addWidget(m_hangUp, 0, Qt::AlignVCenter);
    row->addSpacing(24);
    row->addWidget(m_camera, 0, Qt::AlignVCenter);
    // The camera and speaker buttons share the slot after the 24 px spacing: build() shows the
    // camera only in video calls and the speaker only in audio calls.
    row->addWidget(m_speaker, 0, Qt::AlignVCenter);
    row->addStretch(1);
    controls->addLayout(row);
    controls->addWidget(m_switchGap, 0, Qt::AlignHCenter);
    controls->addWidget(m_switchCamera, 0, Qt::AlignHCenter);

    setTabOrder(m_mute, m_hangUp);
    setTabOrder(m_hangUp, m_camera);
    setTabOrder(m_camera, m_speaker);
    setTabOrder(m_speaker, m_switchCamera);
}

void CallScreen::buildEndedFace()
{
    m_ended = layer(this, "endedFace");
    auto* column = new QVBoxLayout(m_ended);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    m_endedName = textLine(m_ended, "peerName", 22, 700, color(white));
    m_endedName->setWordWrap(true);
    auto* text = textLine(m_ended, "endedText", 16, 400, color(0xB3FFFFFF));
    text->setText(QStringLiteral("通话已结束"));
    column->addStretch(1);
    column->addWidget(m_endedName);
    column->addSpacing(12);
    column->addWidget(text);
    column->addStretch(1);
}

void CallScreen::_onCallStateChanged()
{
    if (!m_engine)
        return;
    // Connected starts the clock. Ended and idle hand the close delay to the clock's finish().
    // Ringing and connecting leave the clock alone.
    switch (m_engine->callState()) {
    case CallState::connected:
        m_clock->start();
        break;
    case CallState::ended:
    case CallState::idle:
        m_clock->finish(g_closeDelayMs);
        break;
    case CallState::ringing:
    case CallState::connecting:
        break;
    }
}

void CallScreen::keyPressEvent(QKeyEvent* event)
{
    // Escape goes back to the page below and leaves the call running (the call banner
    // leads back here); it never ends or rejects the call.
    if (event->key() == Qt::Key_Escape && m_face != Face::ended) {
        closeCallPage(this);
        return;
    }
    QWidget::keyPressEvent(event);
}

QColor CallScreen::background() const
{
    // The incoming face is ink, a video call is black, and an audio call or the ended face follows
    // the appearance: night when dark, ink otherwise.
    switch (m_face) {
    case Face::incoming:
        return color(ink);
    case Face::call:
        if (m_videoFace)
            return color(black);
        [[fallthrough]];
    case Face::ended:
        break;
    }
    return color(Appearance::instance()->isDark() ? night : ink);
}

void CallScreen::paintEvent(QPaintEvent* event)
{
    // Nothing to fill under the page-filling picture of a video call.
    QRegion region = event->region();
    // The remote view's rectangle is mapped into page coordinates and removed from the region. In
    // a video call the view fills the whole face, so the region usually ends up empty and nothing
    // is painted.
    if (m_call->isVisible() && m_remoteView->isVisible())
        region -= QRect(m_remoteView->mapTo(this, QPoint(0, 0)), m_remoteView->size());
    if (region.isEmpty())
        return;
    QPainter p(this);
    // Each rectangle of the region is filled separately so the area under the video is left
    // untouched.
    for (const QRect& r : region)
        p.fillRect(r, background());
}

void CallScreen::resizeEvent(QResizeEvent*)
{
    // Every face gets the full page rectangle even while hidden, so switching faces needs no new
    // geometry.
    for (QWidget* face : {m_incoming, m_call, m_ended})
        face->setGeometry(rect());
    layoutCallFace();
}

void CallScreen::layoutCallFace()
{
    const QRect area = m_call->rect();
    m_remoteView->setGeometry(area);
    // The local preview is 120x170, 16 px from the top and right edges; on a 400 px wide page its
    // x is 264.
    m_localView->setGeometry(area.width() - 16 - 120, 16, 120, 170);
    m_audioColumn->setGeometry(area);
    // build() shows and hides the duration and switch-camera rows, so the cached layout must be
    // invalidated or sizeHint may report the old height.
    m_controls->layout()->invalidate(); // rows may have been shown or hidden
    const int h = m_controls->sizeHint().height();
    // The controls sit 40 px above the bottom at their hinted height: on an 800 px page with a 200
    // px hint, y is 560.
    m_controls->setGeometry(0, area.height() - 40 - h, area.width(), h);
}

void CallScreen::build()
{
    if (!m_engine)
        return;
    const WebRTCService& e = *m_engine;
    const CallState state = e.callState();
    const bool isVideo = e.callType() == CallType::video;
    const bool connected = state == CallState::connected;

    // Ended or idle chooses the ended face, and ringing on the callee's side chooses incoming.
    // Everything else, including ringing on the caller's side and connecting, shows the call face.
    Face face = Face::call;
    if (state == CallState::ended || state == CallState::idle)
        face = Face::ended;
    else if (state == CallState::ringing && !e.isCaller())
        face = Face::incoming;
    // Face and video flag are the only inputs of background(), so the page repaints only when one
    // of them changes.
    if (face != m_face || isVideo != m_videoFace) {
        m_face = face;
        m_videoFace = isVideo;
        update();
    }
    m_incoming->setVisible(face == Face::incoming);
    m_call->setVisible(face == Face::call);
    m_ended->setVisible(face == Face::ended);

    switch (face) {
    case Face::incoming:
        m_incomingAvatar->set(e.peerName(), e.remoteAvatarUrl());
        m_incomingName->setText(e.peerName());
        break;
    case Face::ended:
        m_endedName->setText(e.peerName());
        break;
    case Face::call: {
        m_remoteView->setVisible(isVideo);
        m_localView->setVisible(isVideo);
        m_localView->setMirror(e.isFrontCamera());
        m_audioColumn->setVisible(!isVideo);
        if (!isVideo) {
            m_audioAvatar->set(e.peerName(), e.remoteAvatarUrl());
            m_audioName->setText(e.peerName());
            QString status;
            switch (state) {
            case CallState::ringing:
                status = QStringLiteral("呼叫中...");
                break;
            case CallState::connecting:
                status = QStringLiteral("连接中...");
                break;
            case CallState::connected:
                status = QStringLiteral("通话中");
                break;
            case CallState::ended:
                status = QStringLiteral("通话结束");
                break;
            case CallState::idle:
                break;
            }
            m_status->setText(status);
            m_audioDurationGap->setVisible(connected);
            m_audioDuration->setVisible(connected);
            // The text is set even while hidden, so it is current the moment the label shows.
            m_audioDuration->setText(durationText(m_clock->seconds()));
        }
        const bool videoDuration = isVideo && connected;
        m_videoDuration->setVisible(videoDuration);
        m_videoDurationGap->setVisible(videoDuration);
        m_videoDuration->setText(durationText(m_clock->seconds()));

        showMuted(m_mute, e.isMuted());
        m_camera->setVisible(isVideo);
        showCameraOff(m_camera, e.isCameraOff());
        m_speaker->setVisible(!isVideo);
        // Both the icon and the active fill follow the speaker flag.
        m_speaker->setIcon(e.isSpeakerOn() ? CallIcons::volumeUp : CallIcons::volumeDown);
        m_speaker->setActive(e.isSpeakerOn());
        m_switchGap->setVisible(isVideo);
        m_switchCamera->setVisible(isVideo);
        // Relayout because the visibility changes above alter the height of the controls.
        layoutCallFace();
        break;
    }
    }
}
