#pragma once

// A circular progress indicator: a rotating arc that grows and shrinks while the amount
// is unknown, or an arc from the top, clockwise, for the share done when it is known.

#include <QColor>
#include <QVariantAnimation>
#include <QWidget>
#include <optional>

class QPainter;

class CircularProgressIndicator : public QWidget {
    Q_OBJECT
public:
    explicit CircularProgressIndicator(QWidget* parent = nullptr);

    void setColor(const QColor& color);
    void setStrokeWidth(double width);
    // The share done (0..1); absent: unknown, the arc spins.
    void setValue(std::optional<double> value);
    std::optional<double> value() const { return m_value; }
    QColor color() const { return m_color; }
    double strokeWidth() const { return m_strokeWidth; }

    QSize sizeHint() const override { return {36, 36}; }

    // Draws the indicator into `rect`: the share `value` done, or, when it is absent,
    // the spinning arc at `phase` (0..1 over three turns), for views that paint their
    // rows instead of holding widgets.
    static void paint(QPainter& painter, const QRectF& rect, const QColor& color,
                      double strokeWidth, std::optional<double> value, double phase);

protected:
    void paintEvent(QPaintEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;

private:
    QVariantAnimation m_anim;
    QColor m_color;
    double m_strokeWidth = 4;
    std::optional<double> m_value;
};
