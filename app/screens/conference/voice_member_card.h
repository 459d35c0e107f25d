#pragma once

// One member's card on the voice conference page: a round avatar in a colour taken
// from the name, pulse rings while the member speaks, the name, and whether the member
// is muted or talking. The card is drawn at the centre of its widget.

#include "screens/conference/conference_parts.h"

#include <QColor>
#include <QPixmap>
#include <QWidget>
#include <optional>

class QPainter;

class VoiceMemberCard : public QWidget {
    Q_OBJECT

public:
    struct Content {
        QString name;
        std::optional<QString> avatarUrl;
        bool speaking = false;
        bool muted = false;
    };

    explicit VoiceMemberCard(QWidget* parent = nullptr);

    void setContent(const Content& content);
    const Content& content() const { return m_content; }
    // The rings are drawn while the member speaks and is not muted.
    bool pulses() const { return m_content.speaking && !m_content.muted; }
    // Moves the rings to `ms` since the page's animations started.
    void setPulseTime(qint64 ms);

    // Height of the card's content (the avatar, the name and the status row).
    static double contentHeight();
    // Room the rings and the glow need around the content, beyond the card's width.
    static constexpr int ringMargin = 20;

    // Colours of a member by the name on the card: the avatar's fill and the accent of
    // its border, glow and rings.
    static QColor circleColor(const QString& name);
    static QColor accentColor(const QString& name);
    // One ring's scale (0.85 to 1.4) at `ms` for ring `index` (periods 1.4, 1.8, 2.2 s).
    static double ringScale(int index, qint64 ms);

    // Qt's raster engine hands any blend of more than 95 rows to its thread pool and
    // waits for it; for pictures this small the hand-over costs far more than the
    // blend. What is repainted on every frame is drawn in bands of this many rows.
    static constexpr int bandRows = 64;
    static void drawInBands(QPainter& p, QPoint at, const QPixmap& pixmap);

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QPixmap avatarPixmap();
    // A ring drawn once per colour and size step, centred in its pixmap.
    static QPixmap ringPixmap(QColor accent, int step, qreal dpr);

    Content m_content;
    AvatarPicture m_avatar;
    QPixmap m_avatarCache;
    int m_cacheInside = -1;
    qint64 m_pulseMs = 0;
};
