#pragma once

// A Material check box: an 18 px square with rounded corners, filled with the active
// colour and a white tick when checked, outlined otherwise. Sits centred in its widget.

#include <QAbstractButton>
#include <QColor>

class MaterialCheckBox : public QAbstractButton {
    Q_OBJECT
public:
    explicit MaterialCheckBox(QWidget* parent = nullptr);

    void setActiveColor(const QColor& color);
    void setBorderColor(const QColor& color);
    void setCornerRadius(double radius);
    QColor activeColor() const { return m_active; }

    QSize sizeHint() const override { return {40, 40}; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QColor m_active;
    QColor m_border;
    double m_radius = 2;
};
