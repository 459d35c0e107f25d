/*
 * Shows one picture full screen over black, with wheel, pinch and drag zoom and pan. The
 * constructor builds the overlay controls and calls load(). Bytes in memory are decoded at once,
 * and an address is fetched first. decode() works off the UI thread, and settle() turns the frames
 * into pixmaps and sets the status. The view is m_scale and m_offset: pictureRect() scales the
 * contained rectangle about the page origin and then shifts it by the offset. zoomBy() and panBy()
 * change the view, and clampOffset() keeps the zoomed area centred or covering the page. The
 * ticker advances an animation only while the page is visible.
 */
#include "screens/chat/image_preview_screen.h"

#include "core/bounds.h"
#include "core/off_thread.h"
#include "core/pictures.h"
#include "core/screen_palette.h"
#include "screens/navigation/navigator.h"
#include "widgets/filled_icon_button.h"
#include "widgets/icons.h"
#include "widgets/progress_indicator.h"

#include <QGestureEvent>
#include <QKeyEvent>
#include <QNativeGestureEvent>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QPainter>
#include <QPinchGesture>
#include <QWheelEvent>
#include <cmath>

using namespace ScreenPalette;

namespace {

constexpr char32_t closeIcon = 0xF647;
constexpr char32_t brokenImageIcon = 0xF5EC;

// Longest side a preview keeps in memory, whatever the picture and the zoom.
constexpr int largestSide = 4096;

} // namespace

ImagePreviewScreen::ImagePreviewScreen(ImageProvider imageProvider, QWidget* parent)
    : QWidget(parent), imageProvider(std::move(imageProvider))
{
    setObjectName(QStringLiteral("imagePreview"));
    setAccessibleName(QStringLiteral("图片预览"));
    // paintEvent fills the whole rectangle black, so Qt need not clear the background first.
    setAttribute(Qt::WA_OpaquePaintEvent);
    setAttribute(Qt::WA_AcceptTouchEvents);
    // Holds the focus, so Escape reaches the page.
    setFocusPolicy(Qt::StrongFocus);
    // Pinch gestures then arrive as QEvent::Gesture in event().
    grabGesture(Qt::PinchGesture);

    m_progress = new CircularProgressIndicator(this);
    m_progress->setObjectName(QStringLiteral("previewProgress"));
    m_progress->setColor(withOpacity(white, 0.7));
    m_progress->setFixedSize(36, 36);

    m_broken = new IconWidget(brokenImageIcon, 48, withOpacity(white, 0.38), this);
    m_broken->setObjectName(QStringLiteral("previewBroken"));
    m_broken->setFixedSize(48, 48);
    m_broken->hide();

    m_close = new FilledIconButton(40, 20, this);
    m_close->setObjectName(QStringLiteral("previewClose"));
    m_close->setAccessibleName(QStringLiteral("关闭"));
    m_close->setIcon(closeIcon, 22, color(white));
    m_close->setFill(withOpacity(black, 0.5));
    m_close->setFocusPolicy(Qt::TabFocus);
    connect(m_close, &QAbstractButton::clicked, this, &ImagePreviewScreen::closePage);

    m_ticker.setSingleShot(true);
    connect(&m_ticker, &QTimer::timeout, this, [this] {
        // A tick after the page was hidden, or for a still picture, does nothing and does not
        // re-arm.
        if (!isVisible() || m_frames.size() < 2)
            return;
        m_frame = (m_frame + 1) % int(m_frames.size());
        m_ticker.start(m_delaysMs.value(m_frame, Pictures::defaultFrameDelayMs));
        update();
    });

    load();
}

ImagePreviewScreen::~ImagePreviewScreen()
{
    if (m_reply) {
        // Disconnected first, so the finished() that abort() emits cannot reach a widget being
        // destroyed.
        m_reply->disconnect(this);
        m_reply->abort();
    }
}

std::optional<double> ImagePreviewScreen::loadProgress() const
{
    // The indicator's own value is the progress.
    return m_progress->value();
}

void ImagePreviewScreen::load()
{
    // Bytes already in memory need no network.
    if (const auto* bytes = std::get_if<QByteArray>(&imageProvider)) {
        decode(*bytes);
        return;
    }
    const QUrl url = std::get<QUrl>(imageProvider);
    if (!url.isValid()) {
        // Queued, so even an invalid address fails after the constructor returns, as a fetch
        // would.
        QMetaObject::invokeMethod(
            this, [this] { settle(Pictures::Frames()); }, Qt::QueuedConnection);
        return;
    }
    m_net = new QNetworkAccessManager(this);
    QNetworkRequest request(url);
    // A redirect is not followed: its status is not 200, so it ends as a failure.
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute,
                         QNetworkRequest::ManualRedirectPolicy);
    QNetworkReply* reply = m_net->get(request);
    // Caps the reply at the download byte limit.
    Bounds::limitReplySize(reply, Bounds::maxFileDownloadBytes);
    m_reply = reply;
    connect(reply, &QNetworkReply::downloadProgress, this, [this](qint64 received, qint64 total) {
        if (total > 0)
            m_progress->setValue(double(received) / double(total));
    });
    connect(reply, &QNetworkReply::finished, this, [this, reply] {
        // Deleted later because this runs inside the reply's own signal. Clearing the pointer
        // keeps the destructor from aborting it.
        reply->deleteLater();
        m_reply.clear();
        const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
        // Only a clean reply with status 200 is decoded.
        if (reply->error() != QNetworkReply::NoError || status != 200) {
            settle(Pictures::Frames());
            return;
        }
        decode(reply->readAll());
    });
}

void ImagePreviewScreen::decode(QByteArray bytes)
{
    // Enough for the largest zoom of the page the preview covers, within a fixed limit.
    QSize page = size();
    // A page under 100 on either side (for example, not laid out yet) borrows the window's size,
    // or 1280×800.
    if (page.width() < 100 || page.height() < 100)
        page = window() && window() != this ? window()->size() : QSize(1280, 800);
    const qreal ratio = devicePixelRatioF();
    // A 1280×800 page at ratio 2 and scale 5 asks for 12800×8000, which the line below bounds to
    // 4096×4096. The within fit keeps the aspect ratio.
    QSize bound = (QSizeF(page) * ratio * maxScale).toSize();
    bound = bound.boundedTo(QSize(largestSide, largestSide));

    // (An animation's frames come smaller where there are many.)
    runOffThread(
        this,
        [bytes = std::move(bytes), bound] {
            return Pictures::decodeFrames(bytes, bound, Pictures::Fit::within);
        },
        [](ImagePreviewScreen* preview, Pictures::Frames frames) {
            preview->settle(std::move(frames));
        });
}

void ImagePreviewScreen::settle(Pictures::Frames frames)
{
    // No frame decoded means the preview failed.
    m_status = frames.images.isEmpty() ? Status::failed : Status::shown;
    // Only the pixmaps are kept: at the largest bound a second copy would cost 64 MiB.
    // Decoded in forms a pixmap takes as they are: nothing is converted here.
    for (QImage& frame : frames.images)
        m_frames.append(QPixmap::fromImage(std::move(frame), Qt::NoFormatConversion));
    m_delaysMs = frames.delaysMs;
    m_frame = 0;
    m_progress->hide();
    m_broken->setVisible(m_status == Status::failed);
    layoutControls();
    // An animation starts here only if the page is already visible. Otherwise showEvent starts it.
    if (m_frames.size() > 1 && isVisible())
        m_ticker.start(m_delaysMs.value(0, Pictures::defaultFrameDelayMs));
    update();
}

QRectF ImagePreviewScreen::containedRect() const
{
    // Empty until there is a frame and the page has a size.
    if (m_frames.isEmpty() || width() <= 0 || height() <= 0)
        return {};
    // The picture at scale 1.0: its pixels are its logical size; contained, so it may
    // grow as well as shrink.
    const QSizeF fitted =
        QSizeF(m_frames.first().size()).scaled(QSizeF(size()), Qt::KeepAspectRatio);
    return QRectF(QPointF((width() - fitted.width()) / 2, (height() - fitted.height()) / 2),
                  fitted);
}

QRectF ImagePreviewScreen::pictureRect() const
{
    const QRectF contained = containedRect();
    if (contained.isEmpty())
        return {};
    // At scale 1 and offset (0, 0) this equals the contained rectangle.
    return QRectF(m_offset + contained.topLeft() * m_scale, contained.size() * m_scale);
}

void ImagePreviewScreen::zoomBy(double factor, QPointF focus)
{
    // Rejects zero, negative and NaN factors, since NaN > 0 is false.
    if (!(factor > 0))
        return;
    const double next = std::clamp(m_scale * factor, minScale, maxScale);
    if (next == m_scale)
        return;
    // The point under the focus stays there.
    m_offset = focus - (focus - m_offset) * (next / m_scale);
    m_scale = next;
    clampOffset();
    update();
}

void ImagePreviewScreen::panBy(QPointF delta)
{
    m_offset += delta;
    clampOffset();
    update();
}

void ImagePreviewScreen::clampOffset()
{
    const double w = width();
    const double h = height();
    // Works per axis on the page-sized area scaled by m_scale.
    auto clampAxis = [this](double offset, double extent) {
        const double zoomed = extent * m_scale;
        // Smaller than the page: centred. Larger: the page never shows past its edges.
        if (zoomed <= extent)
            return (extent - zoomed) / 2;
        // At scale 2 the area is 1600 wide, and the offset is held within −800..0.
        return std::clamp(offset, extent - zoomed, 0.0);
    };
    m_offset = QPointF(clampAxis(m_offset.x(), w), clampAxis(m_offset.y(), h));
}

void ImagePreviewScreen::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    p.fillRect(rect(), Qt::black);
    // While loading or failed only black is drawn. The indicator and broken icon are child
    // widgets.
    if (m_status != Status::shown)
        return;
    p.setRenderHint(QPainter::SmoothPixmapTransform);
    // The shown status implies at least one frame, and the ticker keeps m_frame below the count.
    const QPixmap& frame = m_frames[m_frame];
    p.drawPixmap(pictureRect(), frame, QRectF(frame.rect()));
}

void ImagePreviewScreen::resizeEvent(QResizeEvent* event)
{
    QWidget::resizeEvent(event);
    // The page extent changed, so the old offset may now overshoot.
    clampOffset();
    layoutControls();
}

void ImagePreviewScreen::showEvent(QShowEvent* event)
{
    QWidget::showEvent(event);
    layoutControls();
    // Takes focus so Escape reaches keyPressEvent.
    setFocus();
    if (m_frames.size() > 1 && !m_ticker.isActive())
        m_ticker.start(m_delaysMs.value(m_frame, Pictures::defaultFrameDelayMs));
}

void ImagePreviewScreen::hideEvent(QHideEvent* event)
{
    QWidget::hideEvent(event);
    // A hidden page stops animating. showEvent resumes it at the same frame.
    m_ticker.stop();
}

void ImagePreviewScreen::layoutControls()
{
    const QPoint centre = rect().center();
    // rect().center() rounds down, so 1 is added. At width 400 the centre is 199, and a 36-wide
    // indicator lands at 182, leaving 182 on each side.
    m_progress->move(centre.x() + 1 - m_progress->width() / 2,
                     centre.y() + 1 - m_progress->height() / 2);
    m_broken->move(centre.x() + 1 - m_broken->width() / 2, centre.y() + 1 - m_broken->height() / 2);
    m_close->setGeometry(8, 8, 40, 40);
    // Keeps the close button above the other overlays.
    m_close->raise();
}

bool ImagePreviewScreen::event(QEvent* event)
{
    switch (event->type()) {
    case QEvent::Gesture:
        gesture(static_cast<QGestureEvent*>(event));
        return true;
    case QEvent::NativeGesture: {
        // A touchpad's pinch.
        auto* native = static_cast<QNativeGestureEvent*>(event);
        if (native->gestureType() == Qt::ZoomNativeGesture) {
            // The touchpad reports a change, so 1 + value is the factor, applied at the pointer.
            zoomBy(1.0 + native->value(), native->position());
            return true;
        }
        break;
    }
    default:
        break;
    }
    return QWidget::event(event);
}

void ImagePreviewScreen::gesture(QGestureEvent* event)
{
    auto* pinch = static_cast<QPinchGesture*>(event->gesture(Qt::PinchGesture));
    if (!pinch)
        return;
    if (pinch->state() == Qt::GestureStarted)
        m_pinchStart = m_scale;
    if (pinch->changeFlags() & QPinchGesture::ScaleFactorChanged) {
        // Starting at 1.0 with a total of 1.5 while at 1.2, the call zooms by 1.25.
        const double wanted = m_pinchStart * pinch->totalScaleFactor();
        zoomBy(wanted / m_scale, mapFromGlobal(pinch->centerPoint()));
    }
    if (pinch->changeFlags() & QPinchGesture::CenterPointChanged)
        panBy(pinch->centerPoint() - pinch->lastCenterPoint());
    event->accept(pinch);
}

void ImagePreviewScreen::wheelEvent(QWheelEvent* event)
{
    // One notch of a wheel (120) zooms by a fifth or so.
    const double steps = event->angleDelta().y() / 120.0;
    if (steps != 0)
        zoomBy(std::pow(1.2, steps), event->position());
    event->accept();
}

void ImagePreviewScreen::mousePressEvent(QMouseEvent* event)
{
    // Only a left press starts a drag.
    if (event->button() == Qt::LeftButton)
        m_dragFrom = event->position();
    event->accept();
}

void ImagePreviewScreen::mouseMoveEvent(QMouseEvent* event)
{
    // Moves without a left press that began on this page pan nothing.
    if (!m_dragFrom || !(event->buttons() & Qt::LeftButton))
        return;
    const QPointF now = event->position();
    panBy(now - *m_dragFrom);
    // The origin moves along, so each move pans only by its own increment.
    m_dragFrom = now;
}

void ImagePreviewScreen::mouseReleaseEvent(QMouseEvent* event)
{
    if (event->button() == Qt::LeftButton)
        m_dragFrom.reset();
}

void ImagePreviewScreen::keyPressEvent(QKeyEvent* event)
{
    if (event->key() == Qt::Key_Escape) {
        closePage();
        return;
    }
    QWidget::keyPressEvent(event);
}

void ImagePreviewScreen::closePage()
{
    Route* route = Navigator::routeOf(this);
    // A page not on a route, or whose route is no longer active, is left alone.
    if (route && route->isActive())
        Navigator::of(this)->removeRoute(route);
}
