/*
 * Makes a list view act on clicks rather than on selection. It keeps the hovered and pressed rows
 * as persistent indexes, with their positions, and repaints only those rows so a delegate can draw
 * their overlays. A press starts a long-press timer when context requests are on, and moving past
 * the drag distance stops it. If the timer fires, the view asks for the row's context actions and
 * the following release is not a click. Keys and context menu events map onto the other signals.
 */
#include "row_list_view.h"

#include <QApplication>
#include <QContextMenuEvent>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QScrollBar>

RowListView::RowListView(QWidget* parent) : QListView(parent)
{
    setFrameShape(QFrame::NoFrame);
    setSelectionMode(QAbstractItemView::NoSelection);
    setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setResizeMode(QListView::Adjust);
    setUniformItemSizes(true);
    // Mouse tracking delivers moves with no button held, which keep the hover state current.
    setMouseTracking(true);
    setEditTriggers(QAbstractItemView::NoEditTriggers);
    setContextMenuPolicy(Qt::DefaultContextMenu);
    setStyleSheet(QStringLiteral("QListView { background: transparent; border: none; }"));
    viewport()->setAutoFillBackground(false);
    verticalScrollBar()->setSingleStep(24);

    m_longPress.setSingleShot(true);
    m_longPress.setInterval(longPressMs);
    // The index is copied before m_pressed is cleared. Clearing it and setting m_longPressed both
    // stop the coming release from emitting rowClicked, and the repaint removes the pressed
    // overlay.
    connect(&m_longPress, &QTimer::timeout, this, [this] {
        if (!m_pressed.isValid())
            return;
        m_longPressed = true;
        const QModelIndex index = m_pressed;
        m_pressed = QPersistentModelIndex();
        viewport()->update();
        emit rowContextRequested(index);
    });
}

void RowListView::setContextRequestsEnabled(bool enabled)
{
    m_contextRequests = enabled;
    // Stopping the timer drops a pending long press; m_longPressed stays false, so that press
    // still ends in a click.
    if (!enabled)
        m_longPress.stop();
}

void RowListView::setHover(const QPoint& pos)
{
    const QModelIndex index = indexAt(pos);
    if (index != m_hovered || pos != m_hoverPos) {
        // Only the rows whose overlay changes repaint.
        if (m_hovered.isValid())
            viewport()->update(visualRect(m_hovered));
        m_hovered = index;
        m_hoverPos = pos;
        if (index.isValid())
            viewport()->update(visualRect(index));
    }
    setCursor(index.isValid() ? Qt::PointingHandCursor : Qt::ArrowCursor);
}

void RowListView::clearPress()
{
    m_longPress.stop();
    if (m_pressed.isValid())
        viewport()->update(visualRect(m_pressed));
    m_pressed = QPersistentModelIndex();
}

void RowListView::mousePressEvent(QMouseEvent* event)
{
    m_longPressed = false;
    if (event->button() == Qt::LeftButton) {
        const QPoint pos = event->position().toPoint();
        const QModelIndex index = indexAt(pos);
        clearPress();
        // An invalid index is stored too: a press on empty space then fails the isValid check on
        // release and emits nothing.
        m_pressed = index;
        m_pressPos = pos;
        if (index.isValid()) {
            setCurrentIndex(index);
            viewport()->update(visualRect(index));
            if (m_contextRequests)
                m_longPress.start();
        }
    }
    // The base handler never runs, so QListView does none of its own press handling; the current
    // row is set above instead.
    event->accept();
}

void RowListView::mouseReleaseEvent(QMouseEvent* event)
{
    if (event->button() != Qt::LeftButton)
        return;
    const QPoint pos = event->position().toPoint();
    const QModelIndex index = indexAt(pos);
    // Example: a press on row 2 released over row 3 emits no click, and neither does a release
    // after a long press has fired.
    const bool same = m_pressed.isValid() && index == m_pressed && !m_longPressed;
    clearPress();
    m_longPressed = false;
    if (same)
        emit rowClicked(index, pos);
}

void RowListView::mouseMoveEvent(QMouseEvent* event)
{
    const QPoint pos = event->position().toPoint();
    setHover(pos);
    // Moving away from where the press started is no long press.
    if (m_longPress.isActive() &&
        (pos - m_pressPos).manhattanLength() > QApplication::startDragDistance())
        m_longPress.stop();
}

void RowListView::mouseDoubleClickEvent(QMouseEvent* event)
{
    // The first click already acted; the second one does nothing (a painted button
    // must not act again on the row that took its place).
    event->accept();
}

void RowListView::contextMenuEvent(QContextMenuEvent* event)
{
    if (!m_contextRequests) {
        QListView::contextMenuEvent(event);
        return;
    }
    QModelIndex index;
    // A mouse request uses the row under the pointer and a keyboard request uses the current row.
    // clearPress cancels a pending long press, so one gesture does not ask twice.
    if (event->reason() == QContextMenuEvent::Mouse)
        index = indexAt(event->pos());
    else
        index = currentIndex();
    clearPress();
    if (index.isValid())
        emit rowContextRequested(index);
    event->accept();
}

void RowListView::leaveEvent(QEvent* event)
{
    if (m_hovered.isValid())
        viewport()->update(visualRect(m_hovered));
    m_hovered = QPersistentModelIndex();
    m_hoverPos = QPoint();
    QListView::leaveEvent(event);
}

void RowListView::focusInEvent(QFocusEvent* event)
{
    // With no current row, focus picks the first row so that Enter, Space and Delete have a
    // target.
    if (!currentIndex().isValid() && model() && model()->rowCount() > 0)
        setCurrentIndex(model()->index(0, 0));
    QListView::focusInEvent(event);
    if (currentIndex().isValid())
        viewport()->update(visualRect(currentIndex()));
}

void RowListView::focusOutEvent(QFocusEvent* event)
{
    QListView::focusOutEvent(event);
    if (currentIndex().isValid())
        viewport()->update(visualRect(currentIndex()));
}

void RowListView::keyPressEvent(QKeyEvent* event)
{
    const QModelIndex current = currentIndex();
    switch (event->key()) {
    case Qt::Key_Return:
    case Qt::Key_Enter:
    case Qt::Key_Space:
        if (current.isValid())
            emit rowActivated(current);
        // These keys are accepted even without a current row, so they never reach the base view.
        event->accept();
        return;
    case Qt::Key_Delete:
        if (!m_deleteRequests)
            break;
        if (current.isValid())
            emit rowDeleteRequested(current);
        event->accept();
        return;
    default:
        break;
    }
    QListView::keyPressEvent(event);
}
