#pragma once

// The chat page's message list: a view over a conversation's MessageListModel (the
// store's) that measures only the rows it shows, so a conversation of any length opens
// and scrolls at the cost of the rows on screen. Rows not measured yet count with an estimated height; when a row is
// measured, the rows already on screen stay where they are. Rows added above the top
// row (an older page) leave the rows on screen in place too.
//
// The list takes no keyboard focus. A tap on a bubble and a long press (or a right
// click) on a row are reported with the part of the row they hit.

#include "screens/chat/message_delegate.h"

#include <QAbstractItemView>
#include <QPersistentModelIndex>
#include <QPoint>
#include <QPointer>
#include <QSet>
#include <QTimer>
#include <QVariantAnimation>
#include <vector>

class MessageListModel;

class MessageListView : public QAbstractItemView {
    Q_OBJECT
public:
    explicit MessageListView(QWidget* parent = nullptr);
    ~MessageListView() override;

    void setModel(QAbstractItemModel* model) override;
    MessageDelegate* messageDelegate() const { return m_delegate; }
    // The rows of these messages draw differently now (a picture arrived): they are
    // measured and painted again.
    void redraw(const QSet<QString>& messageIds);

    QRect visualRect(const QModelIndex& index) const override;
    void scrollTo(const QModelIndex& index, ScrollHint hint = EnsureVisible) override;
    QModelIndex indexAt(const QPoint& point) const override;

    // Animates the list to its end over `durationMs` (ease-out); 0 jumps there.
    void animateToEnd(int durationMs);
    bool isAnimating() const;
    bool isAtEnd() const;
    // Rows currently intersecting the viewport, first and last (-1 when none).
    std::pair<int, int> visibleRows() const;
    bool isTypingAnimationRunning() const;
    // Rows whose height has been measured (the rest count with the estimate).
    int measuredRowCount() const;

signals:
    // The user scrolled into the first screenful of the list.
    void topReached();
    void itemTapped(const QModelIndex& index, MessageDelegate::Part part);
    void itemLongPressed(const QModelIndex& index, MessageDelegate::Part part);

protected:
    QModelIndex moveCursor(CursorAction action, Qt::KeyboardModifiers modifiers) override;
    int horizontalOffset() const override { return 0; }
    int verticalOffset() const override;
    bool isIndexHidden(const QModelIndex&) const override { return false; }
    void setSelection(const QRect&, QItemSelectionModel::SelectionFlags) override {}
    QRegion visualRegionForSelection(const QItemSelection&) const override { return {}; }

    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void scrollContentsBy(int dx, int dy) override;
    void updateGeometries() override;
    void doItemsLayout() override;
    void reset() override;
    void rowsInserted(const QModelIndex& parent, int start, int end) override;
    void rowsAboutToBeRemoved(const QModelIndex& parent, int start, int end) override;
    void dataChanged(const QModelIndex& topLeft, const QModelIndex& bottomRight,
                     const QList<int>& roles = {}) override;

    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void mouseDoubleClickEvent(QMouseEvent* event) override;
    void contextMenuEvent(QContextMenuEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void focusInEvent(QFocusEvent* event) override;
    void focusOutEvent(QFocusEvent* event) override;
    void currentChanged(const QModelIndex& current, const QModelIndex& previous) override;
    void wheelEvent(QWheelEvent* event) override;
    bool viewportEvent(QEvent* event) override;

private:
    // Prefix sums of the row heights, for row positions and the row at a position.
    class HeightIndex {
    public:
        void build(const std::vector<int>& heights);
        void add(int row, int delta);
        qint64 prefix(int row) const; // sum of rows [0, row)
        int rowAt(qint64 y) const;    // the row containing y (clamped)
        qint64 total() const { return m_total; }
        int size() const { return int(m_tree.size()); }

    private:
        std::vector<qint64> m_tree; // Fenwick tree, 1-based internally
        qint64 m_total = 0;
    };

    int rowCount() const;
    int effectiveHeight(int row) const;
    int rowTop(int row) const; // in content coordinates
    int contentHeight() const;
    void rebuildIndex();
    // Measures the unmeasured rows that intersect the viewport, keeping the rows
    // already on screen where they are.
    void layoutVisible();
    int measure(int row) const;
    void setRowHeight(int row, int height);
    void setValueQuietly(int value);
    void syncScrollRange();
    QStyleOptionViewItem rowOption(int row) const;
    void finishAnimation();
    void onRowsRemoved(const QModelIndex& parent, int start, int end);
    void startPress(const QPoint& pos);
    void maybeReportTop();
    // Runs the typing dots' animation exactly while the model has the typing row.
    void followTypingRow();
    void updateTypingRow();

    QPointer<MessageListModel> m_model;
    MessageDelegate* m_delegate;
    std::vector<int> m_measured; // 0: not measured yet
    HeightIndex m_index;
    int m_estimate = 64;
    int m_layoutWidth = -1;
    bool m_inLayout = false;

    // The top row kept in place across a removal.
    int m_removeAnchor = -1;
    int m_removeAnchorOffset = 0;

    QVariantAnimation m_scroll;
    QVariantAnimation m_typing;
    int m_scrollStart = 0;
    bool m_topSignalPending = false;

    QTimer m_longPress;
    QPersistentModelIndex m_pressIndex;
    QPoint m_pressPos;
    bool m_pressConsumed = false;
};
