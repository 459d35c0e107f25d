#pragma once

// Material icons, drawn from the Material Icons font bundled with the application.
// Screens name an icon by the code point they were designed with; the table in
// icons.cpp maps each of those to the same icon, by name, in the bundled font.

#include <QColor>
#include <QFont>
#include <QIcon>
#include <QPixmap>
#include <QString>
#include <QWidget>
#include <optional>

class QPainter;

namespace Icons {

struct Entry {
    char32_t codePoint;     // as the screens name it
    const char* name;       // Material icon name
    char32_t fontCodePoint; // the glyph in the bundled font
};

// Every icon the application uses.
const QList<Entry>& table();
std::optional<Entry> find(char32_t codePoint);

// Loads the bundled font once; true when it is usable.
bool ensureFontLoaded();
QString fontFamily();
QFont font(double pixelSize);

// The character to draw with font(); a replacement box for an unknown code point.
QString glyph(char32_t codePoint);

void paint(QPainter& painter, const QRectF& rect, char32_t codePoint, const QColor& color,
           double size);
QPixmap pixmap(char32_t codePoint, double size, const QColor& color, qreal devicePixelRatio = 1);
QIcon icon(char32_t codePoint, double size, const QColor& color);

} // namespace Icons

// A square showing one icon, like Flutter's Icon widget.
class IconWidget : public QWidget {
    Q_OBJECT
public:
    explicit IconWidget(char32_t codePoint, double size, const QColor& color,
                        QWidget* parent = nullptr);

    void setCodePoint(char32_t codePoint);
    void setColor(const QColor& color);
    void setIconSize(double size);
    char32_t codePoint() const { return m_codePoint; }
    QColor color() const { return m_color; }
    double iconSize() const { return m_size; }

    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    char32_t m_codePoint;
    double m_size;
    QColor m_color;
};
