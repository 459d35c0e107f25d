#pragma once

// A square button with rounded corners, a fill and a centred Material icon. It can
// also report a long press (held for 500 ms) and its release.

#include <QAbstractButton>
#include <QColor>
#include <QTimer>

class FilledIconButton : public QAbstractButton {
    Q_OBJECT
public:
    FilledIconButton(int side, double cornerRadius, QWidget* parent = nullptr);

    void setIcon(char32_t codePoint, double size, const QColor& color);
    void setFill(const QColor& fill);
    char32_t codePoint() const { return m_codePoint; }
    QColor fill() const { return m_fill; }
    QColor iconColor() const { return m_iconColor; }

    // With long presses on, a press held for 500 ms emits longPressStarted and its
    // release longPressEnded; a shorter press is a plain click.
    void setLongPressEnabled(bool enabled) { m_longPressEnabled = enabled; }

    QSize sizeHint() const override { return {m_side, m_side}; }

signals:
    void longPressStarted();
    void longPressEnded();

protected:
    void paintEvent(QPaintEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void enterEvent(QEnterEvent* event) override;
    void leaveEvent(QEvent* event) override;

private:
    int m_side;
    double m_radius;
    char32_t m_codePoint = 0;
    double m_iconSize = 20;
    QColor m_iconColor;
    QColor m_fill;
    bool m_longPressEnabled = false;
    bool m_longPressActive = false;
    QTimer m_longPress;
};
