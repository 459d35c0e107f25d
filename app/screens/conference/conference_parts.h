#pragma once

// Pieces both conference pages are built from: the top bar with its title, duration
// and member count; the style of the labelled control buttons; the overlay shown when
// every connection to the other members is lost; and a member's avatar picture. Each
// page gives its own sizes and colours.

#include <QAbstractButton>
#include <QColor>
#include <QImage>
#include <QPixmap>
#include <QPointer>
#include <QString>
#include <QWidget>
#include <optional>

class NetworkImageLoader;
struct BoxShadow;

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
    ~AvatarPicture();

    void setAddress(const std::optional<QString>& avatarUrl);
    // Present and not empty.
    bool hasAddress() const { return !m_address.isEmpty(); }
    // The picture covering `size` (logical pixels); null while loading, after a failure
    // and without an address. Starts the load on first use.
    QImage image(QSize size);
    bool failed() const { return m_failed; }

private:
    void reset();

    QWidget* m_owner;
    QPointer<NetworkImageLoader> m_loader;
    QString m_address;
    QSize m_size;
    QImage m_image;
    bool m_loading = false;
    bool m_failed = false;
};

// The top bar of a conference page: the title chip on the left, the duration and the
// member count on the right, over a gradient that fades downwards. Drawn from a cached
// picture, since video tiles repaint under it all the time. Its object name is "topBar".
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
// gradient that fades upwards. A button's glow falls outside the button, so the bar
// draws it. Its object name is "controlBar".
class ConferenceControlBar : public QWidget {
    Q_OBJECT
public:
    ConferenceControlBar(QMargins padding, int spacing, double gradientOpacity,
                         QWidget* parent = nullptr);
    // Adds `button` at the end of the row; `glowRadius` > 0 draws a red glow 4 px below
    // its box, blurred 16 px, with that corner radius.
    void addButton(QAbstractButton* button, double glowRadius = 0);

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    double m_gradientOpacity;
    QList<QPair<QPointer<QAbstractButton>, double>> m_glows;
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

// The controls of the conference pages: CallControlButtons in the given box size,
// radius, icon and caption sizes, white 10 % while idle and `activeFill` while active.
struct CallControlStyle;
CallControlStyle conferenceControlStyle(int boxSize, double radius, double iconSize,
                                        double labelSize, QColor activeFill, QColor activeIconColor,
                                        int fillAnimationMs);
