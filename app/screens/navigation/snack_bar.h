#pragma once

// Snack bars: short messages along the bottom of the window, one at a time; a new one
// waits until the current one has gone. A snack bar with an action stays until its
// action is used, it is swiped (dragged) away or another snack bar replaces it.

#include <QAbstractButton>
#include <QColor>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QTimer>
#include <QWidget>
#include <functional>
#include <optional>

struct SnackBarData {
    QString text;
    int durationMs = 4000;
    bool floating = false;  // inset with rounded corners instead of full width
    QColor backgroundColor; // invalid: the theme's inverse surface
    QString actionLabel;    // empty: no action
    std::function<void()> onAction;
};

class SnackBar : public QWidget {
    Q_OBJECT
public:
    SnackBar(SnackBarData data, QWidget* parent);
    const SnackBarData& data() const { return m_data; }
    QString text() const { return m_data.text; }
    QSize sizeHint() const override;
    int heightForWidth(int width) const override;
    bool hasHeightForWidth() const override { return true; }
    bool hasAction() const { return !m_data.actionLabel.isEmpty(); }
    // Where the action label is drawn (and clicked); empty without an action.
    QRect actionRect() const;
    // The action's button; null without an action.
    QAbstractButton* actionButton() const { return m_action; }
    // Runs the action, then the bar goes.
    void triggerAction();

signals:
    void finished();

protected:
    void paintEvent(QPaintEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    QRect textRect(int width) const;
    QRectF barRect() const;
    int actionWidth() const;
    SnackBarData m_data;
    std::optional<QPointF> m_pressAt;
    QAbstractButton* m_action = nullptr;
};

class ScaffoldMessenger : public QObject {
    Q_OBJECT
public:
    // Shows snack bars over `host`, raised above its other children.
    explicit ScaffoldMessenger(QWidget* host);

    // The messenger for `context`: the nearest one up its parents (its navigator's),
    // or a new one on its window.
    static ScaffoldMessenger* of(QWidget* context);

    void showSnackBar(SnackBarData data);
    void hideCurrentSnackBar();
    void clearSnackBars();
    SnackBar* current() const { return m_current; }

    void relayout();
    void raise();

signals:
    void snackBarShown(const QString& text);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void showNext();

    QWidget* m_host;
    QList<SnackBarData> m_queue;
    QPointer<SnackBar> m_current;
    QTimer m_timer;
};

// Shows the standard snack bar (4 s by default) with `text` for the page `context`.
void showSnackBar(QWidget* context, const QString& text, int durationMs = 4000,
                  bool floating = false, const QColor& backgroundColor = QColor());
