#pragma once

// One member's tile of the video conference page: the member's video, cover-fitted in a
// rounded box, or the avatar while there is no video to show, with the caption in the
// lower left corner. The tile is the video view itself and paints only the newest
// frame (RTCVideoView::framesPainted counts them); while it shows the avatar it is not
// connected to the renderer at all, so frames cost it nothing.

#include "rtc/rtc_video_renderer.h"
#include "rtc/rtc_video_view.h"
#include "screens/conference/conference_parts.h"

#include <QImage>
#include <QPixmap>
#include <QPointer>
#include <optional>

class ConferenceTile : public RTCVideoView {
    Q_OBJECT

public:
    struct Content {
        RTCVideoRenderer* renderer = nullptr;
        QString caption;
        std::optional<QString> avatarUrl;
        bool muted = false;
        bool cameraOff = false;
        bool mirrored = false;
    };

    explicit ConferenceTile(QWidget* parent = nullptr);
    ~ConferenceTile() override;

    void setContent(const Content& content);

    RTCVideoRenderer* source() const { return m_source; }
    QString caption() const { return m_content.caption; }
    bool isMuted() const { return m_content.muted; }
    // Video is shown (the camera is on and the renderer has a stream); else the avatar.
    bool showsVideo() const { return renderer() != nullptr; }

    // The colour around the tile's rounded corners (the page behind it).
    static constexpr QRgb cornerColor = 0xFF0D0D1A;
    static constexpr double radius = 16;

protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    void updateVideo();
    void paintAvatar(QPainter& painter);
    QPixmap captionPixmap();

    Content m_content;
    QPointer<RTCVideoRenderer> m_source;
    QMetaObject::Connection m_sourceConnection;
    AvatarPicture m_avatar;
    QPixmap m_caption;
};
