#pragma once

// A small kit of painted controls. Each draws itself from the current theme and the
// screen palette (no style sheet), and the clickable ones take clicks, keyboard focus
// and hover, with the same overlay while hovered, focused or pressed:
//   AvatarButton      a rounded picture, or a placeholder box with an icon
//   CardIconButton    a square icon on the card colour
//   StatusTitle       a name, a coloured status dot and a status text; the name elides first
//   CopyCard          a card with an icon, a monospace text and a copy mark
//   BarButton         a bottom-bar entry: a checkable tab, a plain entry, or a round add button
//   EmptyPlaceholder  an icon, a title and a subtitle, centred

#include <QAbstractButton>
#include <QColor>
#include <QImage>
#include <QPainterPath>
#include <QString>
#include <QWidget>

class QPainter;

namespace PaintedControls {

// The hover, press and keyboard focus overlay of a painted control, in `base`.
void paintOverlay(QPainter& p, const QAbstractButton* button, const QPainterPath& shape,
                  const QColor& base);
QPainterPath rounded(const QRectF& rect, double radius);
// A painted control that takes clicks, keyboard focus and hover.
void makeClickable(QAbstractButton* button);
// A font of the application's family at a pixel size and weight.
QFont textFont(double size, int weight);

} // namespace PaintedControls

// A square picture with rounded corners, or a placeholder box holding an icon while
// there is none (or it has not loaded). Pictures come from the avatar cache.
class AvatarButton : public QAbstractButton {
    Q_OBJECT
public:
    AvatarButton(int side, double radius, char32_t placeholderIcon, QWidget* parent = nullptr);

    // The picture's full address; empty: the placeholder.
    void setUrl(const QString& url);
    QString url() const { return m_url; }
    // Whether the picture (not the placeholder) is drawn.
    bool showsPicture() const { return !picture().isNull(); }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QImage picture() const;

    int m_side;
    double m_radius;
    char32_t m_icon;
    QString m_url;
};

// A square icon on the card colour, with rounded corners.
class CardIconButton : public QAbstractButton {
    Q_OBJECT
public:
    CardIconButton(int side, double radius, char32_t icon, double iconSize,
                   QWidget* parent = nullptr);

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    double m_radius;
    char32_t m_icon;
    double m_iconSize;
};

// A name in large type, then a round status dot (green when on, red when off) and a
// status text, bottom-aligned. The name gives up width first, so the dot and the
// status always stay whole.
class StatusTitle : public QWidget {
    Q_OBJECT
public:
    explicit StatusTitle(QWidget* parent = nullptr);

    void set(const QString& name, bool on, const QString& onText, const QString& offText);
    QString name() const { return m_name; }
    QString status() const { return m_on ? m_onText : m_offText; }
    bool isOn() const { return m_on; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QString m_name;
    bool m_on = false;
    QString m_onText;
    QString m_offText;
};

// A card holding an icon, a text in a monospace font (elided) and a copy mark; a click
// is the caller's to act on.
class CopyCard : public QAbstractButton {
    Q_OBJECT
public:
    CopyCard(char32_t icon, char32_t copyIcon, QWidget* parent = nullptr);

    void setValue(const QString& value);
    QString value() const { return m_value; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    char32_t m_icon;
    char32_t m_copyIcon;
    QString m_value;
};

// An entry of a bottom bar: a checkable tab (icon over label, the selected icon and
// the accent when checked), a plain entry of the same look, or a round add button
// holding only its icon.
class BarButton : public QAbstractButton {
    Q_OBJECT
public:
    enum class Kind { tab, entry, add };

    BarButton(Kind kind, const QString& label, char32_t icon, char32_t selectedIcon,
              QWidget* parent = nullptr);

    void setIcon(char32_t icon);
    char32_t icon() const { return m_icon; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    Kind m_kind;
    char32_t m_icon;
    char32_t m_selectedIcon;
};

// What an empty list shows: an icon, a title and a subtitle, centred.
class EmptyPlaceholder : public QWidget {
    Q_OBJECT
public:
    EmptyPlaceholder(const QString& title, const QString& subtitle, char32_t icon,
                     QWidget* parent = nullptr);
    QString title() const { return m_title; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QString m_title;
    QString m_subtitle;
    char32_t m_icon;
};
