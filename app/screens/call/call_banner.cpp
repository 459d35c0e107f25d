#include "call_banner.h"

#include "core/screen_palette.h"
#include "screens/call/call_screen.h"
#include "screens/call/rounded_call_button.h"
#include "screens/call_common/call_controls.h"
#include "services/webrtc_service.h"
#include "widgets/box_shadow.h"
#include "widgets/duration_text.h"
#include "widgets/icons.h"

#include <QAbstractButton>
#include <QPainter>
#include <QPainterPath>
#include <QTimer>
#include <QVariantAnimation>
#include <cmath>

using namespace ScreenPalette;

namespace {

constexpr QRgb kTileGreen = 0xFF1DB954;
constexpr int kSlideMs = 300;

// Margins of the tile around its box, and its inner spacing.
constexpr int kMarginX = 16;
constexpr int kMarginY = 10;
constexpr int kPadX = 12;
constexpr int kPadY = 6;

const BoxShadow kShadow{QColor(0, 0, 0, 64), 12, 0, QPointF(0, 4)}; // black 25 %

QFont sized(const QFont& base, int px, QFont::Weight weight)
{
    QFont f = base;
    f.setPixelSize(px);
    f.setWeight(weight);
    return f;
}

} // namespace

// The green box: the call's icon, the peer's name over the state, and "返回通话".
class CallBanner::Tile : public RoundedCallButton {
public:
    explicit Tile(QWidget* parent) : RoundedCallButton(parent)
    {
        setObjectName(QStringLiteral("callBannerTile"));
        setAccessibleName(QStringLiteral("返回通话"));
    }

    void set(const QString& name, CallType type, const QString& label)
    {
        const QString shownName = name.isEmpty() ? QStringLiteral("通话中") : name;
        if (shownName == m_name && type == m_type && label == m_label)
            return;
        m_name = shownName;
        m_type = type;
        m_label = label;
        setAccessibleDescription(label.isEmpty() ? m_name : m_name + QLatin1Char(' ') + label);
        update();
    }

    QString name() const { return m_name; }
    QString label() const { return m_label; }
    char32_t icon() const
    {
        return m_type == CallType::video ? CallIcons::videocam : CallIcons::call;
    }

    QFont nameFont() const { return sized(font(), 14, QFont::DemiBold); }
    QFont labelFont() const { return sized(font(), 11, QFont::Normal); }
    QFont pillFont() const { return sized(font(), 12, QFont::Medium); }

    QSize pillSize() const
    {
        const QFontMetrics fm(pillFont());
        return {12 + fm.horizontalAdvance(QStringLiteral("返回通话")) + 12, 4 + fm.height() + 4};
    }

    // Height of the box (without the outer margins).
    int boxHeight() const
    {
        const int text = QFontMetrics(nameFont()).height() + QFontMetrics(labelFont()).height();
        return kPadY + qMax(qMax(22, text), pillSize().height()) + kPadY;
    }

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter p(this);
        paintBox(p, color(kTileGreen), 14);

        const QRect inner = rect().adjusted(kPadX, kPadY, -kPadX, -kPadY);
        const QRectF iconBox(inner.left(), inner.center().y() - 11 + 0.5, 22, 22);
        Icons::paint(p, iconBox, icon(), color(white), 22);

        const QSize pill = pillSize();
        const QRectF pillBox(inner.right() + 1 - pill.width(),
                             inner.top() + (inner.height() - pill.height()) / 2.0, pill.width(),
                             pill.height());
        QPainterPath pillShape;
        pillShape.addRoundedRect(pillBox, 20, 20);
        p.fillPath(pillShape, withOpacity(white, 0.2));
        p.setFont(pillFont());
        p.setPen(color(white));
        p.drawText(pillBox, Qt::AlignCenter, QStringLiteral("返回通话"));

        // The text column takes the width between the icon and the pill.
        const double left = iconBox.right() + 10;
        const double width = qMax(0.0, pillBox.left() - left);
        const QFontMetrics nameMetrics(nameFont());
        const QFontMetrics labelMetrics(labelFont());
        const int textHeight = nameMetrics.height() + labelMetrics.height();
        const double top = inner.top() + (inner.height() - textHeight) / 2.0;
        p.setFont(nameFont());
        p.drawText(QRectF(left, top, width, nameMetrics.height()), Qt::AlignLeft | Qt::AlignVCenter,
                   nameMetrics.elidedText(m_name, Qt::ElideRight, int(width)));
        p.setFont(labelFont());
        p.setPen(withOpacity(white, 0.8));
        p.drawText(QRectF(left, top + nameMetrics.height(), width, labelMetrics.height()),
                   Qt::AlignLeft | Qt::AlignVCenter,
                   labelMetrics.elidedText(m_label, Qt::ElideRight, int(width)));
    }

private:
    QString m_name;
    CallType m_type = CallType::audio;
    QString m_label;
};

// The tile's shadow, painted below it and over the page, letting every click through.
class CallBanner::Shadow : public QWidget {
public:
    static constexpr int kRoom = 28; // how far the blurred, offset shadow reaches

    explicit Shadow(QWidget* parent) : QWidget(parent)
    {
        setAttribute(Qt::WA_TransparentForMouseEvents);
        setAttribute(Qt::WA_TranslucentBackground);
    }

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter p(this);
        paintBoxShadow(p, QRectF(rect()).adjusted(kRoom, kRoom, -kRoom, -kRoom), 14, kShadow);
    }
};

CallBanner::CallBanner(WebRTCService* engine, QWidget* child, QWidget* parent)
    : QWidget(parent), m_engine(engine), m_child(child), m_tile(nullptr), m_shadow(nullptr),
      _animCtrl(new QVariantAnimation(this)), m_curve(QEasingCurve::BezierSpline)
{
    setObjectName(QStringLiteral("callBanner"));
    // Ease-out: the cubic curve through (0.0, 0.0) and (0.58, 1.0).
    m_curve.addCubicBezierSegment(QPointF(0.0, 0.0), QPointF(0.58, 1.0), QPointF(1.0, 1.0));

    if (m_child)
        m_child->setParent(this);
    m_shadow = new Shadow(this);
    m_tile = new Tile(this);
    m_shadow->hide();
    m_tile->hide();
    connect(m_tile, &QAbstractButton::clicked, this, &CallBanner::openCallScreen);

    _animCtrl->setEasingCurve(QEasingCurve::Linear); // the slide's curve is applied below
    connect(_animCtrl, &QVariantAnimation::valueChanged, this, [this](const QVariant& v) {
        m_value = v.toDouble();
        layoutTile();
    });
    connect(_animCtrl, &QVariantAnimation::finished, this, [this] { build(); });

    // Counts the seconds since the banner last appeared; runs only while it is shown.
    _timer = new QTimer(this);
    _timer->setInterval(1000);
    connect(_timer, &QTimer::timeout, this, [this] {
        ++_seconds;
        build();
    });

    if (m_engine)
        connect(m_engine, &WebRTCService::changed, this, &CallBanner::build);
    build();
}

CallBanner::~CallBanner()
{
    _animCtrl->stop();
    _timer->stop();
}

QAbstractButton* CallBanner::tile() const
{
    return m_tile;
}

bool CallBanner::isSliding() const
{
    return _animCtrl->state() == QAbstractAnimation::Running;
}

void CallBanner::setCallScreenVisible(bool visible)
{
    if (m_callScreenVisible == visible)
        return;
    m_callScreenVisible = visible;
    build();
}

bool CallBanner::_shouldShow() const
{
    if (!m_engine || m_callScreenVisible)
        return false;
    const CallState state = m_engine->callState();
    return state == CallState::ringing || state == CallState::connecting ||
           state == CallState::connected;
}

void CallBanner::_syncAnimation(bool show)
{
    if (show && !_visible) {
        // Slide in from where the controller stands, over the rest of the 300 ms.
        _animCtrl->stop();
        _animCtrl->setStartValue(m_value);
        _animCtrl->setEndValue(1.0);
        _animCtrl->setDuration(qMax(1, int(kSlideMs * (1.0 - m_value) + 0.5)));
        _animCtrl->start();
        _visible = true;
        // The counter starts again from 0 each time the banner appears.
        _seconds = 0;
        _timer->start();
    } else if (!show && _visible) {
        _animCtrl->stop();
        _animCtrl->setStartValue(m_value);
        _animCtrl->setEndValue(0.0);
        _animCtrl->setDuration(qMax(1, int(kSlideMs * m_value + 0.5)));
        _animCtrl->start();
        _visible = false;
        _timer->stop();
        _seconds = 0;
    }
}

QString CallBanner::stateLabel(CallState state, int seconds)
{
    switch (state) {
    case CallState::ringing:
        return QStringLiteral("呼叫中...");
    case CallState::connecting:
        return QStringLiteral("连接中...");
    case CallState::connected:
        return QStringLiteral("通话中 · ") + durationText(seconds);
    case CallState::idle:
    case CallState::ended:
        break;
    }
    return {};
}

void CallBanner::build()
{
    _syncAnimation(_shouldShow());
    const bool layerShown = _visible || isSliding();
    if (layerShown && m_engine)
        m_tile->set(m_engine->peerName(), m_engine->callType(),
                    stateLabel(m_engine->callState(), _seconds));
    // isHidden, not isVisible: while a page covers the home page the banner itself is
    // hidden, and a tile shown or hidden then must keep that state when it comes back.
    if (layerShown == m_tile->isHidden()) {
        m_tile->setVisible(layerShown);
        m_shadow->setVisible(layerShown);
    }
    layoutTile();
}

void CallBanner::resizeEvent(QResizeEvent*)
{
    layoutTile();
}

void CallBanner::layoutTile()
{
    if (m_tile->isHidden()) {
        if (m_child)
            m_child->setGeometry(rect());
        return;
    }
    // The tile with its margins is moved by its own height times (1 - curve(value)).
    const int box = m_tile->boxHeight();
    const int full = kMarginY + box + kMarginY;
    const int offset = -int(std::lround((1.0 - m_curve.valueForProgress(m_value)) * full));
    // The page gives up the strip the banner takes, so the banner covers none of it
    // (the home header's buttons stay reachable during a call).
    if (m_child)
        m_child->setGeometry(0, full + offset, width(), qMax(0, height() - (full + offset)));
    const QRect tileRect(kMarginX, offset + kMarginY, qMax(0, width() - 2 * kMarginX), box);
    m_tile->setGeometry(tileRect);
    const int room = Shadow::kRoom;
    m_shadow->setGeometry(tileRect.adjusted(-room, -room, room, room));
    m_shadow->raise();
    m_tile->raise();
}

void CallBanner::openCallScreen()
{
    if (m_engine)
        CallScreen::open(this, m_engine);
}
