#pragma once

// The buttons of the call and conference pages: a rounded box (a circle when the
// radius is half its side) holding one Material icon, optionally with a caption under
// it. Tapping the box or the caption clicks the button. The caption is also the
// accessible name; a button without caption is given one with setAccessibleName.

#include <QAbstractButton>
#include <QColor>
#include <QPainter>
#include <QPixmap>
#include <QVariantAnimation>

struct CallControlStyle {
    int boxSize = 56;
    double cornerRadius = 18;
    QColor fill;       // while not active
    QColor activeFill; // while active
    double iconSize = 24;
    QColor iconColor = Qt::white;
    QColor activeIconColor = Qt::white;
    int labelGap = 8;
    double labelSize = 11;
    QColor labelColor = QColor(255, 255, 255, 153); // white 60 %
    int fillAnimationMs = 0;                        // > 0: the fill changes smoothly
};

class CallControlButton : public QAbstractButton {
    Q_OBJECT
public:
    CallControlButton(char32_t icon, const QString& label, const CallControlStyle& style,
                      QWidget* parent = nullptr);

    void setIcon(char32_t icon);
    char32_t icon() const { return m_icon; }
    // The caption; it is the accessible name too.
    void setLabel(const QString& label);
    QString label() const { return text(); }
    void setActive(bool active);
    bool isActive() const { return m_active; }

    // The box's fill as currently drawn.
    QColor currentFill() const;
    // Where the box lies in the button.
    QRect boxRect() const;

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override { return sizeHint(); }

protected:
    void paintEvent(QPaintEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void focusInEvent(QFocusEvent* event) override;
    void focusOutEvent(QFocusEvent* event) override;
    bool hitButton(const QPoint& pos) const override;

private:
    QFont labelFont() const;
    void paintLook(QPainter& p) const;

    // Over a video the button repaints with every frame: it draws from a picture of
    // itself, made again when anything it shows changes.
    struct Look {
        char32_t icon = 0;
        QString label;
        QRgb fill = 0;
        bool active = false;
        bool down = false;
        bool ring = false;
        QSize size;
        qreal dpr = 0;
        QString font;
        bool operator==(const Look&) const = default;
    };
    Look look() const;

    char32_t m_icon;
    CallControlStyle m_style;
    bool m_active = false;
    bool m_keyboardFocus = false;
    QVariantAnimation m_fill;
    QPixmap m_picture;
    Look m_pictureLook;
};
