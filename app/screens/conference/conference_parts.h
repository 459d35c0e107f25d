#pragma once

// Pieces both conference pages are built from: the top bar with its title, duration
// and member count; the labelled control buttons and the hang-up button; the overlay
// shown when every connection to the other members is lost; and a member's avatar
// picture. Each page gives its own sizes and colours.

#include <QAbstractButton>
#include <QColor>
#include <QCoro/QCoroTask>
#include <QImage>
#include <QPixmap>
#include <QPointer>
#include <QString>
#include <QWidget>
#include <optional>

class QVariantAnimation;

namespace ConferenceParts {

// The letter of a member's letter avatar: the name's first character in upper case,
// "?" for an empty name.
QString avatarLetter(const QString& name);

// A font of the application's family at `pixelSize` and CSS-like `weight`.
QFont textFont(double pixelSize, int weight = 400);
// The monospace font of the duration text.
QFont monospaceFont(double pixelSize);

} // namespace ConferenceParts

// The picture of a member's avatar address (a path on the file server). It is fetched
// only when a widget that is shown asks for it; the widget is repainted when it
// arrives or fails.
class AvatarPicture {
public:
    explicit AvatarPicture(QWidget* owner) : m_owner(owner) {}

    void setAddress(const std::optional<QString>& avatarUrl);
    // Present and not empty.
    bool hasAddress() const { return !m_address.isEmpty(); }
    // The picture covering `size` (logical pixels); null while loading, after a failure
    // and without an address. Starts the load on first use.
    QImage image(QSize size);
    bool failed() const { return m_failed; }

private:
    QWidget* m_owner;
    QString m_address;
    QSize m_size;
    QImage m_image;
    bool m_loading = false;
    bool m_failed = false;
    int m_generation = 0;
};

// A labelled control: a rounded square with an icon and a caption under it. A tap
// anywhere on the column presses it.
class ConferenceControlButton : public QAbstractButton {
    Q_OBJECT
public:
    struct Style {
        int side = 52;
        double radius = 16;
        double iconSize = 22;
        int gap = 6;
        double labelSize = 10;
        double activeOpacity = 0.3; // fill of the active colour while active
        double idleOpacity = 0.1;   // white fill otherwise
        int animationMs = 0;        // how long a change of the fill takes
    };

    explicit ConferenceControlButton(const Style& style, QWidget* parent = nullptr);

    // The icon, the caption (also the accessible name), and whether it is highlighted;
    // `activeColor` tints the fill and the icon while active (white when absent).
    void setLook(char32_t icon, const QString& label, bool active,
                 std::optional<QColor> activeColor = std::nullopt);

    char32_t icon() const { return m_icon; }
    bool isActive() const { return m_active; }

    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    Style m_style;
    char32_t m_icon = 0;
    bool m_active = false;
    std::optional<QColor> m_activeColor;
    QColor m_fill;
    QVariantAnimation* m_fade = nullptr;
};

// The red hang-up square with the call-end icon.
class HangUpButton : public QAbstractButton {
    Q_OBJECT
public:
    struct Style {
        int side = 64;
        double radius = 20;
        double iconSize = 28;
        bool shadow = false; // red glow 4 px below, blur 16
    };
    explicit HangUpButton(const Style& style, QWidget* parent = nullptr);
    const Style& hangUpStyle() const { return m_style; }
    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QRectF squareRect() const;
    Style m_style;
};

// The top bar of a conference page: the title chip on the left, the duration and the
// member count on the right, over a gradient that fades downwards. Drawn from a cached
// picture, since video tiles repaint under it all the time.
class ConferenceTopBar : public QWidget {
    Q_OBJECT
public:
    struct Style {
        int padH = 20;
        int padV = 12;
        double gradientOpacity = 0.7;
        int chipPadV = 4;
        int titlePadH = 10;
        double titleFill = 0.15;
        double titleRadius = 12;
        char32_t titleIcon = 0;
        QColor titleIconColor;
        double infoFill = 0.1;
        double infoRadius = 12;
        QColor countColor;
    };

    explicit ConferenceTopBar(const Style& style, QWidget* parent = nullptr);

    void setTitle(const QString& title);
    void setDuration(const QString& text);
    void setCount(int count);

    QString title() const { return m_title; }
    QString duration() const { return m_duration; }
    int count() const { return m_count; }

    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    void invalidate();
    QPixmap render() const;

    Style m_style;
    QString m_title;
    QString m_duration;
    int m_count = 1;
    QPixmap m_cache;
};

// The bar of controls along the bottom edge: its buttons in a centred row over a
// gradient that fades upwards.
class ConferenceControlBar : public QWidget {
    Q_OBJECT
public:
    ConferenceControlBar(QMargins padding, int spacing, double gradientOpacity,
                         QWidget* parent = nullptr);
    void addButton(QWidget* button);

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    double m_gradientOpacity;
};

// Everything below it darkened, and in its centre: the connection is lost, with
// "重新加入" and "离开会议".
class LostConnectionOverlay : public QWidget {
    Q_OBJECT
public:
    LostConnectionOverlay(QColor rejoinBackground, QColor rejoinForeground,
                          QWidget* parent = nullptr);

    QAbstractButton* rejoinButton() const { return m_rejoin; }
    QAbstractButton* leaveButton() const { return m_leave; }

signals:
    void rejoinRequested();
    void leaveRequested();

protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    // Top of the column and its height.
    QRectF columnRect() const;

    QAbstractButton* m_rejoin;
    QAbstractButton* m_leave;
};

// The page shown once the conference has ended: an icon (on a faint circle when
// `circle` is set), a title and the duration reached.
class ConferenceEndedView : public QWidget {
    Q_OBJECT
public:
    struct Style {
        char32_t icon = 0;
        double iconSize = 48;
        double circle = 0; // diameter of the circle behind the icon; 0: none
        int gap = 16;      // below the icon
        QString title;
        QColor durationColor;
    };
    explicit ConferenceEndedView(const Style& style, QWidget* parent = nullptr);

    void setDuration(const QString& text);
    QString title() const { return m_style.title; }
    QString duration() const { return m_duration; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    Style m_style;
    QString m_duration;
};

// Starts an operation of the conference engine that nobody waits for; a failure is
// written to the debug console.
void runConferenceAction(QCoro::Task<void> task);
