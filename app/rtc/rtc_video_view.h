#pragma once

// A widget that paints the frames of an RTCVideoRenderer: black where there is no
// picture, mirrored on request (the local preview of a front camera), filling the
// widget and cropping the overflow (cover) or fitting inside it (contain).

#include <QPointer>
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

    // Where a frame of the given size lands in a widget of the given size.
    static QRectF targetRect(const QSizeF& frame, const QSizeF& widget, ObjectFit fit);

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QPointer<RTCVideoRenderer> m_renderer;
    QMetaObject::Connection m_connection;
    bool m_mirror = false;
    ObjectFit m_fit = ObjectFit::Cover;
};
