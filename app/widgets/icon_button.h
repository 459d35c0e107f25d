#pragma once

// A Material icon button: a glyph centred in a 48 px tap target, with a round hover
// highlight.

#include <QAbstractButton>
#include <QColor>

class IconButton : public QAbstractButton {
    Q_OBJECT
public:
    IconButton(char32_t codePoint, double iconSize, const QColor& color, QWidget* parent = nullptr);

    void setCodePoint(char32_t codePoint);
    void setColor(const QColor& color);
    char32_t codePoint() const { return m_codePoint; }
    QColor color() const { return m_color; }

    QSize sizeHint() const override { return {48, 48}; }

protected:
    void paintEvent(QPaintEvent* event) override;
    void enterEvent(QEnterEvent* event) override;
    void leaveEvent(QEvent* event) override;

private:
    char32_t m_codePoint;
    double m_iconSize;
    QColor m_color;
};
