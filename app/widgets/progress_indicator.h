#pragma once

// An indeterminate circular progress indicator: a rotating arc that grows and shrinks.

#include <QColor>
#include <QVariantAnimation>
#include <QWidget>

class CircularProgressIndicator : public QWidget {
    Q_OBJECT
public:
    explicit CircularProgressIndicator(QWidget* parent = nullptr);

    void setColor(const QColor& color);
    void setStrokeWidth(double width);
    QColor color() const { return m_color; }
    double strokeWidth() const { return m_strokeWidth; }

    QSize sizeHint() const override { return {36, 36}; }

protected:
    void paintEvent(QPaintEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;

private:
    QVariantAnimation m_anim;
    QColor m_color;
    double m_strokeWidth = 4;
};
