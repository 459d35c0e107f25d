#pragma once

// A widget that paints the frames of an RTCVideoRenderer: the placeholder colour where
// there is no picture, mirrored on request (the local preview of a front camera),
// filling the widget and cropping the overflow (cover) or fitting inside it (contain),
// optionally clipped to a rounded shape with a border line.
//
// Only the newest frame is ever painted: each new frame asks for a repaint, repaint
// requests coalesce, so frames that arrive faster than the screen repaints are dropped.
// The frame is painted straight from the renderer's image, which shares the decoder's
// buffer; the only copy made is the one into the window.

#include <QColor>
#include <QImage>
#include <QPointer>
#include <QRegion>
#include <QWidget>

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
    void updateOpacity();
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
};
