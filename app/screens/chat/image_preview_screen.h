#pragma once

// The full-screen preview of a picture: black, the picture contained in the page, zoom
// (wheel, pinch) between half and five times and panning by dragging, with a round
// close button at the top left; Escape closes it too. The picture comes from a network
// address or from bytes in memory and is decoded off the UI thread. An animated picture
// (GIF, WebP) moves while the page is shown.

#include "core/pictures.h"

#include <QByteArray>
#include <QImage>
#include <QPixmap>
#include <QPointer>
#include <QTimer>
#include <QUrl>
#include <QWidget>
#include <optional>
#include <variant>

class CircularProgressIndicator;
class FilledIconButton;
class IconWidget;
class QGestureEvent;
class QNetworkAccessManager;
class QNetworkReply;

class ImagePreviewScreen : public QWidget {
    Q_OBJECT
public:
    // A network address or the picture's bytes.
    using ImageProvider = std::variant<QUrl, QByteArray>;

    explicit ImagePreviewScreen(ImageProvider imageProvider, QWidget* parent = nullptr);
    ~ImagePreviewScreen() override;

    static constexpr double minScale = 0.5;
    static constexpr double maxScale = 5.0;

    enum class Status { loading, shown, failed };
    Status status() const { return m_status; }
    // Share loaded while loading, absent when the size is not known.
    std::optional<double> loadProgress() const;
    double scale() const { return m_scale; }
    // Where the top left of the page's picture area is drawn, in page coordinates.
    QPointF offset() const { return m_offset; }
    // The picture's rectangle on the page as drawn now (empty while there is none).
    QRectF pictureRect() const;
    // The picture (of an animation, its current frame) at its decoded size.
    QImage picture() const { return m_frames.value(m_frame).toImage(); }
    int frameCount() const { return int(m_frames.size()); }
    bool isAnimating() const { return m_ticker.isActive(); }

    // Zooms by `factor` around `focus` (page coordinates), within the scale limits.
    void zoomBy(double factor, QPointF focus);
    // Moves the picture by `delta`, within the limits of the zoomed picture area.
    void panBy(QPointF delta);

protected:
    bool event(QEvent* event) override;
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;
    void wheelEvent(QWheelEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;

private:
    void load();
    void decode(QByteArray bytes);
    void settle(Pictures::Frames frames);
    void gesture(QGestureEvent* event);
    void clampOffset();
    void layoutControls();
    void closePage();
    // The picture fitted into the page at scale 1.
    QRectF containedRect() const;

    const ImageProvider imageProvider;
    Status m_status = Status::loading;
    QList<QPixmap> m_frames; // one for a still picture
    QList<int> m_delaysMs;   // of an animation's frames
    int m_frame = 0;
    QPixmap m_fitted; // a still picture fitted to the page, for scale 1 and below
    QTimer m_ticker;
    double m_scale = 1.0;
    QPointF m_offset;
    std::optional<QPointF> m_dragFrom;
    double m_pinchStart = 1.0;

    QNetworkAccessManager* m_net = nullptr;
    QPointer<QNetworkReply> m_reply;
    CircularProgressIndicator* m_progress;
    IconWidget* m_broken;
    FilledIconButton* m_close;
};
