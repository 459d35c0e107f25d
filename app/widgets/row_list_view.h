#pragma once

// A list view for rows painted by a delegate, acting like Material list tiles: it
// tracks the hovered and pressed rows for the ripple overlay, reports a click with its
// position (so a row can hold painted buttons), and asks for a row's context actions on
// a long press, a right click, the Menu key or Shift+F10. Enter and Space activate the
// current row; Delete asks to remove it where the view allows that.

#include <QListView>
#include <QPersistentModelIndex>
#include <QTimer>

class RowListView : public QListView {
    Q_OBJECT
public:
    explicit RowListView(QWidget* parent = nullptr);

    QPersistentModelIndex hoveredIndex() const { return m_hovered; }
    QPersistentModelIndex pressedIndex() const { return m_pressed; }
    // Where the mouse is over the viewport; a null point when it is elsewhere.
    QPoint hoverPos() const { return m_hoverPos; }
    // Where the pressed button went down, in viewport coordinates.
    QPoint pressPos() const { return m_pressPos; }

    // How long a press must be held to count as a long press.
    static constexpr int longPressMs = 500;

    // Whether rows have context actions (on by default). Without them a held press still
    // ends in a click, and the context menu event goes on to the parent.
    void setContextRequestsEnabled(bool enabled);
    // Whether the Delete key asks to remove the current row (off by default). Without it
    // the key is handled as in a plain list view.
    void setDeleteRequestsEnabled(bool enabled) { m_deleteRequests = enabled; }

signals:
    // A left click released on the row it started on; `pos` in viewport coordinates.
    void rowClicked(const QModelIndex& index, const QPoint& pos);
    void rowActivated(const QModelIndex& index);
    void rowContextRequested(const QModelIndex& index);
    // The Delete key on the current row, when delete requests are enabled.
    void rowDeleteRequested(const QModelIndex& index);

protected:
    void mousePressEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseDoubleClickEvent(QMouseEvent* event) override;
    void contextMenuEvent(QContextMenuEvent* event) override;
    void leaveEvent(QEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void focusInEvent(QFocusEvent* event) override;
    void focusOutEvent(QFocusEvent* event) override;

private:
    void setHover(const QPoint& pos);
    void clearPress();

    QPersistentModelIndex m_hovered;
    QPersistentModelIndex m_pressed;
    QPoint m_hoverPos;
    QPoint m_pressPos;
    QTimer m_longPress;
    bool m_longPressed = false;
    bool m_contextRequests = true;
    bool m_deleteRequests = false;
};
