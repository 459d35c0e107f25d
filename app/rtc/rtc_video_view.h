#pragma once

// A widget that paints the frames of an RTCVideoRenderer: the placeholder colour where
// there is no picture, mirrored on request (the local preview of a front camera),
// filling the widget and cropping the overflow (cover) or fitting inside it (contain),
// optionally clipped to a rounded shape with a border line.
//
// Only the newest frame is ever painted: each new frame asks for a repaint, repaint
// requests coalesce, so frames that arrive faster than the screen repaints are dropped.
// A view stacked over another video view that is showing frames (the local preview over
// the remote picture) repaints with that view's next frame instead of on its own, so one
// repaint covers both. The frame is painted straight from the renderer's image, which
// shares the decoder's buffer; the only copy made is the one into the window, except
// for a rounded view, which composes each frame once at its own (small) size.

#include <QColor>
#include <QElapsedTimer>
#include <QImage>
#include <QPointer>
#include <QRegion>
#include <QTimer>
#include <QWidget>
#include <vector>

class QPainter;
class RTCVideoRenderer;

class RTCVideoView : public QWidget {
    Q_OBJECT

public:
    enum class ObjectFit { Cover, Contain };

    explicit RTCVideoView(RTCVideoRenderer* renderer = nullptr, QWidget* parent = nullptr);

    void setRenderer(RTCVideoRenderer* renderer);
    RTCVideoRenderer* renderer() const { return m_renderer; }
    void setMirror(bool mirror);
    bool mirror() const { return m_mirror; }
    void setObjectFit(ObjectFit fit);
    ObjectFit objectFit() const { return m_fit; }
    // Bilinear filtering when scaling (true) or nearest pixel (false).
    void setSmoothScaling(bool smooth);
    // Rounded corners (0: square) and a border line drawn inside the edge.
    void setCornerRadius(double radius);
    void setBorder(double width, const QColor& color);
    // Fill where no picture is shown.
    void setPlaceholderColor(const QColor& color);

    // Distinct frames painted so far.
    quint64 framesPainted() const { return m_framesPainted; }

    // The part of the view it always paints opaque: all of it, less the corners when
    // rounded; nothing when the placeholder is translucent. A new frame repaints only
    // what no video view stacked above it in the same parent covers this way.
    QRegion opaqueRegion() const;

    // Where a frame of the given size lands in a widget of the given size.
    static QRectF targetRect(const QSizeF& frame, const QSizeF& widget, ObjectFit fit);

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    void frameArrived();
    // Repaints a frame held back for the view below (see frameArrived).
    void repaintHeld();
    // Whether frames arrived here lately, so a view above can repaint with them.
    bool isShowingFrames() const;
    void updateOpacity();
    // The picture over the given region of the widget, scaled by the raster engine.
    void drawPicture(QPainter& painter, const QImage& frame, const QRectF& target,
                     const QRegion& region);
    // A rounded view's whole look for this frame: placeholder, picture cut to the shape,
    // border line.
    const QImage& roundedPicture(const QImage& frame, const QRectF& target);
    // Paints the picture, scaled to the nearest pixel, straight into the image the
    // painter draws on, over the given region of the widget; false when the frame or the
    // painter do not allow it.
    bool paintNearest(QPainter& painter, const QImage& frame, const QRectF& target,
                      const QRegion& region);
    // The border line, drawn once per size into a transparent image: a video view
    // repaints with every frame, and stroking the rounded line costs more than the
    // picture.
    const QImage& borderImage();

    QPointer<RTCVideoRenderer> m_renderer;
    QMetaObject::Connection m_connection;
    bool m_mirror = false;
    bool m_smooth = true;
    ObjectFit m_fit = ObjectFit::Cover;
    double m_radius = 0;
    double m_borderWidth = 0;
    QColor m_borderColor;
    QColor m_placeholder = Qt::black;
    QImage m_border;
    quint64 m_framesPainted = 0;
    quint64 m_lastPainted = 0;
    QElapsedTimer m_lastFrame; // since the renderer's last frame
    bool m_held = false;       // a frame waits for the view below to repaint
    QTimer m_holdLimit;        // repaints a held frame if the view below goes quiet

    // A rounded view's picture (see roundedPicture), what it was made from, and the
    // coverage of the rounded shape.
    struct Rounded {
        qint64 frame = 0;
        QSize pixels;
        qreal dpr = 0;
        bool mirror = false, smooth = false;
        ObjectFit fit = ObjectFit::Cover;
        double radius = 0, borderWidth = 0;
        QRgb borderColor = 0, placeholder = 0;
        bool operator==(const Rounded&) const = default;
    };
    QImage m_rounded;
    QImage m_corners;
    Rounded m_roundedLook;

    // Source column of each device column of the picture (see paintNearest), and what
    // the table was made for.
    struct Columns {
        int left = 0, width = 0;
        qreal dx = 0, scale = 0;
        QRectF target;
        int frameWidth = 0;
        bool mirror = false;
        int viewWidth = 0;
        bool operator==(const Columns&) const = default;
    };
    Columns m_columnsKey;
    std::vector<int> m_columns;
    int m_doubledPhase = -1;
};
