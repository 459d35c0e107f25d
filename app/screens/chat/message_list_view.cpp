/*
 * Scrolls and paints a list of painted message rows of varying height, measuring only the rows
 * that come into view. m_measured holds each row's measured height, or 0 while the row is
 * unmeasured. HeightIndex is a Fenwick tree over those heights, with unmeasured rows counted at
 * the mean of the measured ones, and it turns rows into offsets and offsets into rows in
 * logarithmic time. layoutVisible measures the rows on screen and moves the scroll bar so an
 * anchored row stays where it is, and insertions, removals, data changes and width changes
 * likewise keep the first visible row at its screen offset. Presses, long presses, keys and the
 * context menu become itemTapped or itemLongPressed with the part the delegate's hit test found,
 * and scrolling near the top emits topReached.
 */
#include "screens/chat/message_list_view.h"

#include "screens/chat/message_list_accessible.h"
#include "services/chat/message_list_model.h"

#include <QAccessible>
#include <QApplication>
#include <QContextMenuEvent>
#include <QEasingCurve>
#include <QFocusEvent>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QScrollBar>
#include <QWheelEvent>
#include <algorithm>

namespace {

constexpr int listVPadding = 8; // above the first row and below the last
constexpr int longPressMs = 500;

// Ease-out: cubic (0, 0, 0.58, 1).
QEasingCurve easeOut()
{
    QEasingCurve curve(QEasingCurve::BezierSpline);
    curve.addCubicBezierSegment(QPointF(0, 0), QPointF(0.58, 1), QPointF(1, 1));
    return curve;
}

} // namespace

// ---------------------------------------------------------------------------------
// HeightIndex: a Fenwick tree over the row heights.

void MessageListView::HeightIndex::build(const std::vector<int>& heights)
{
    const int n = int(heights.size());
    // Slot 0 is unused; with 1-based i, tree[i] sums the (i & -i) rows that end at 0-based row i -
    // 1.
    m_tree.assign(std::size_t(n) + 1, 0);
    m_total = 0;
    for (int i = 1; i <= n; ++i) {
        m_tree[i] += heights[std::size_t(i) - 1];
        m_total += heights[std::size_t(i) - 1];
        // Linear build in which each node adds its sum to its parent; heights {10,20,30,40} give
        // tree[1]=10, tree[2]=30, tree[3]=30, tree[4]=100.
        const int j = i + (i & -i);
        if (j <= n)
            m_tree[j] += m_tree[i];
    }
}

void MessageListView::HeightIndex::add(int row, int delta)
{
    const int n = int(m_tree.size()) - 1;
    // The row is 0-based and the tree is 1-based, hence row + 1.
    for (int i = row + 1; i <= n; i += i & -i)
        m_tree[i] += delta;
    m_total += delta;
}

qint64 MessageListView::HeightIndex::prefix(int row) const
{
    qint64 sum = 0;
    // Sums the heights of rows 0..row-1, with row clamped to the row count; prefix(0) is 0, and
    // with the heights above prefix(2) = tree[2] = 30.
    for (int i = std::min(row, int(m_tree.size()) - 1); i > 0; i -= i & -i)
        sum += m_tree[i];
    return sum;
}

int MessageListView::HeightIndex::rowAt(qint64 y) const
{
    const int n = int(m_tree.size()) - 1;
    if (n <= 0 || y < 0)
        return 0;
    // Binary descent to the largest pos whose prefix sum is at most y. With {10,20,30,40} and
    // y=35: step 4 fails (100 > 35), step 2 takes tree[2]=30 (pos 2, y 5), and step 1 fails (30 >
    // 5), so the result is row 2, which spans 30..60.
    int pos = 0;
    int step = 1;
    while (step * 2 <= n)
        step *= 2;
    for (; step > 0; step /= 2) {
        if (pos + step <= n && m_tree[pos + step] <= y) {
            pos += step;
            y -= m_tree[pos];
        }
    }
    // A y at or past the total leaves pos at n, which is clamped to the last row.
    return std::min(pos, n - 1);
}

// ---------------------------------------------------------------------------------

MessageListView::MessageListView(QWidget* parent)
    : QAbstractItemView(parent), m_delegate(new MessageDelegate(this))
{
    // The factory is installed once per process, when the first view is built.
    static const bool accessible = [] {
        QAccessible::installFactory(messageListAccessible);
        return true;
    }();
    Q_UNUSED(accessible);
    setItemDelegate(m_delegate);
    setFrameShape(QFrame::NoFrame);
    // A keyboard user reaches the messages with Tab, moves among them with the arrow
    // keys and opens a message's actions with the Menu key or Shift+F10. A click
    // leaves the focus where it is (in the composer, mostly).
    setFocusPolicy(Qt::TabFocus);
    setSelectionMode(NoSelection);
    setEditTriggers(NoEditTriggers);
    // Per-pixel scrolling makes the scroll value a pixel offset into the content, which rowTop,
    // visibleRows and indexAt rely on.
    setVerticalScrollMode(ScrollPerPixel);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setAutoScroll(false);
    setMouseTracking(false);
    setAutoFillBackground(false);
    viewport()->setAutoFillBackground(false);
    setAttribute(Qt::WA_TranslucentBackground);

    m_scroll.setStartValue(0.0);
    m_scroll.setEndValue(1.0);
    m_scroll.setEasingCurve(easeOut());
    // The animation runs from 0 to 1, and each frame maps that value onto the scroll bar between
    // m_scrollStart and the current maximum.
    connect(&m_scroll, &QVariantAnimation::valueChanged, this, [this](const QVariant& v) {
        if (m_scroll.state() != QAbstractAnimation::Running)
            return;
        // The end moves as rows on the way are measured: aim at where it is now.
        const int target = verticalScrollBar()->maximum();
        // For example, start 1000, maximum 3000 and value 0.5 give 2000; if measuring raises the
        // maximum to 3400, the next frame aims at 3400.
        verticalScrollBar()->setValue(m_scrollStart +
                                      int(std::lround((target - m_scrollStart) * v.toDouble())));
    });
    connect(&m_scroll, &QVariantAnimation::finished, this, &MessageListView::finishAnimation);
    // Grabbing the scroll bar cancels the scroll to the end.
    connect(verticalScrollBar(), &QScrollBar::sliderPressed, &m_scroll, &QVariantAnimation::stop);

    // The typing dots pulse while the indicator is in the list, and only then.
    m_typing.setStartValue(0.0);
    // Runs 0 → 1 → 0 over 1200 ms, so the dots swell and fade once per loop.
    m_typing.setKeyValueAt(0.5, 1.0);
    m_typing.setEndValue(0.0);
    m_typing.setDuration(1200);
    m_typing.setLoopCount(-1);
    connect(&m_typing, &QVariantAnimation::valueChanged, this, [this](const QVariant& v) {
        m_delegate->setTypingPhase(v.toDouble());
        updateTypingRow();
    });

    m_longPress.setSingleShot(true);
    m_longPress.setInterval(longPressMs);
    // Fires 500 ms after a press on a row, unless the press was released or moved beyond the drag
    // distance first.
    connect(&m_longPress, &QTimer::timeout, this, [this] {
        if (!m_pressIndex.isValid())
            return;
        const QStyleOptionViewItem option = rowOption(m_pressIndex.row());
        const auto part =
            m_delegate->hitTest(option, m_pressIndex, m_pressPos - option.rect.topLeft());
        // Marks the press as used, so the release that follows is not also taken as a tap.
        m_pressConsumed = true;
        emit itemLongPressed(m_pressIndex, part);
    });
}

MessageListView::~MessageListView() = default;

void MessageListView::setModel(QAbstractItemModel* model)
{
    if (this->model())
        disconnect(this->model(), nullptr, this, nullptr);
    QAbstractItemView::setModel(model);
    // m_model stays null for models of another class, and the message-specific paths then do
    // nothing.
    m_model = qobject_cast<MessageListModel*>(model);
    if (model)
        connect(model, &QAbstractItemModel::rowsRemoved, this, &MessageListView::onRowsRemoved);
    // Every row starts unmeasured (0) and is measured as it comes into view.
    m_measured.assign(std::size_t(rowCount()), 0);
    rebuildIndex();
    syncScrollRange();
    viewport()->update();
    followTypingRow();
}

void MessageListView::redraw(const QSet<QString>& messageIds)
{
    if (!m_model || messageIds.isEmpty())
        return;
    // Counts the ids still to find, so the scan stops once all of them are found.
    qsizetype left = messageIds.size();
    // Newest first: pictures load for the rows on screen, mostly near the end.
    for (int row = m_model->messageCount() - 1; row >= 0 && left > 0; --row) {
        if (messageIds.contains(m_model->messageAt(row)->id)) {
            --left;
            const QModelIndex at = m_model->index(row, 0);
            // Goes through dataChanged, so each row found is measured again while the first
            // visible row keeps its place.
            dataChanged(at, at);
        }
    }
}

int MessageListView::rowCount() const
{
    return model() ? model()->rowCount() : 0;
}

int MessageListView::effectiveHeight(int row) const
{
    // Unmeasured rows count at m_estimate, the same value rebuildIndex stored for them in the
    // tree.
    const int h = m_measured[std::size_t(row)];
    return h > 0 ? h : m_estimate;
}

int MessageListView::rowTop(int row) const
{
    // Gives the row's top in content coordinates, below the top padding.
    return listVPadding + int(m_index.prefix(row));
}

int MessageListView::contentHeight() const
{
    // An empty list takes no padding either.
    return m_measured.empty() ? 0 : int(m_index.total()) + 2 * listVPadding;
}

int MessageListView::measuredRowCount() const
{
    return int(std::count_if(m_measured.begin(), m_measured.end(), [](int h) { return h > 0; }));
}

void MessageListView::rebuildIndex()
{
    // Unmeasured rows count with the mean of the measured ones.
    qint64 sum = 0;
    qint64 count = 0;
    for (const int h : m_measured) {
        if (h > 0) {
            sum += h;
            ++count;
        }
    }
    if (count > 0)
        m_estimate = int(std::max<qint64>(1, sum / count));
    std::vector<int> heights(m_measured.size());
    for (std::size_t i = 0; i < m_measured.size(); ++i)
        heights[i] = m_measured[i] > 0 ? m_measured[i] : m_estimate;
    m_index.build(heights);
}

QStyleOptionViewItem MessageListView::rowOption(int row) const
{
    QStyleOptionViewItem option;
    // initViewItemOption is not const; the option carries the view's font, palette and state to
    // the delegate.
    const_cast<MessageListView*>(this)->initViewItemOption(&option);
    // The rect is in viewport coordinates, so its top is the row's content top minus the scroll
    // value.
    option.rect = QRect(0, rowTop(row) - verticalScrollBar()->value(), viewport()->width(),
                        effectiveHeight(row));
    return option;
}

int MessageListView::measure(int row) const
{
    QStyleOptionViewItem option = rowOption(row);
    // At least 1, so a measured row is never mistaken for an unmeasured 0.
    return std::max(1, m_delegate->sizeHint(option, model()->index(row, 0)).height());
}

void MessageListView::setRowHeight(int row, int height)
{
    // The delta is taken from the height the tree holds now, measured or estimated, so the tree's
    // sums stay equal to effectiveHeight.
    const int before = effectiveHeight(row);
    m_measured[std::size_t(row)] = height;
    if (height != before)
        m_index.add(row, height - before);
}

void MessageListView::setValueQuietly(int value)
{
    // Raises m_inLayout around the move, so scrollContentsBy neither re-enters layoutVisible nor
    // reports the top for a move made by the code; the range is synced first so the value is not
    // clamped to a stale maximum.
    const bool was = m_inLayout;
    m_inLayout = true;
    syncScrollRange();
    verticalScrollBar()->setValue(value);
    m_inLayout = was;
}

void MessageListView::syncScrollRange()
{
    const int viewportHeight = viewport()->height();
    QScrollBar* bar = verticalScrollBar();
    // For example, content of 2000 in a 600 viewport gives the range 0..1400, and content shorter
    // than the viewport gives 0..0.
    bar->setRange(0, std::max(0, contentHeight() - viewportHeight));
    bar->setPageStep(viewportHeight);
    bar->setSingleStep(20);
}

std::pair<int, int> MessageListView::visibleRows() const
{
    if (m_measured.empty())
        return {-1, -1};
    const int value = verticalScrollBar()->value();
    // Finds the rows under the viewport's first and last pixel lines, with the padding taken off;
    // rowAt clamps, so the padding maps to row 0 or to the last row.
    const int first = m_index.rowAt(value - listVPadding);
    const int last = m_index.rowAt(value + viewport()->height() - 1 - listVPadding);
    return {first, std::max(first, last)};
}

void MessageListView::layoutVisible()
{
    // Skipped when re-entered, and while m_measured is out of step with the model between a model
    // change and its handler.
    if (m_inLayout || !model() || int(m_measured.size()) != rowCount() || m_measured.empty())
        return;
    m_inLayout = true;
    // Records the width the heights were measured at, which resizeEvent compares against.
    m_layoutWidth = viewport()->width();
    // Measuring can shrink the rows on screen and bring more into view: a few passes.
    for (int pass = 0; pass < 8; ++pass) {
        const auto [first, last] = visibleRows();
        if (first < 0)
            break;
        // The anchor is the first visible row that was already measured, since its screen position
        // is real and can be held; with none measured, the first visible row is the anchor.
        int anchor = -1;
        bool missing = false;
        for (int row = first; row <= last; ++row) {
            if (m_measured[std::size_t(row)] > 0) {
                if (anchor < 0)
                    anchor = row;
            } else {
                missing = true;
            }
        }
        if (!missing)
            break;
        if (anchor < 0)
            anchor = first;
        const int value = verticalScrollBar()->value();
        const int offset = rowTop(anchor) - value;
        for (int row = first; row <= last; ++row) {
            if (m_measured[std::size_t(row)] == 0)
                setRowHeight(row, measure(row));
        }
        syncScrollRange();
        // Puts the anchor back at its earlier screen offset, so rows measured above it do not
        // shift what is on screen.
        verticalScrollBar()->setValue(rowTop(anchor) - offset);
    }
    syncScrollRange();
    m_inLayout = false;
}

int MessageListView::verticalOffset() const
{
    return verticalScrollBar()->value();
}

QRect MessageListView::visualRect(const QModelIndex& index) const
{
    // A row beyond m_measured has no rect until the heights catch up with the model.
    if (!index.isValid() || index.row() >= int(m_measured.size()))
        return {};
    return QRect(0, rowTop(index.row()) - verticalScrollBar()->value(), viewport()->width(),
                 effectiveHeight(index.row()));
}

QModelIndex MessageListView::indexAt(const QPoint& point) const
{
    const int n = int(m_measured.size());
    // No row is hit while the heights lag behind the model.
    if (!model() || n == 0 || n != rowCount())
        return {};
    const qint64 y = qint64(point.y()) + verticalScrollBar()->value() - listVPadding;
    // Points in the top or bottom padding, or outside the width, hit no row.
    if (y < 0 || y >= m_index.total() || point.x() < 0 || point.x() >= viewport()->width())
        return {};
    return model()->index(m_index.rowAt(y), 0);
}

void MessageListView::scrollTo(const QModelIndex& index, ScrollHint hint)
{
    if (!index.isValid() || index.row() >= int(m_measured.size()))
        return;
    const int row = index.row();
    // A row being scrolled to is measured first, so its bottom is exact.
    if (m_measured[std::size_t(row)] == 0)
        setRowHeight(row, measure(row));
    syncScrollRange();
    const int top = rowTop(row);
    const int bottom = top + effectiveHeight(row);
    const int value = verticalScrollBar()->value();
    const int height = viewport()->height();
    switch (hint) {
    case PositionAtTop:
        verticalScrollBar()->setValue(top);
        break;
    case PositionAtBottom:
        // Values outside the range are clamped by the scroll bar.
        verticalScrollBar()->setValue(bottom - height);
        break;
    case PositionAtCenter:
        verticalScrollBar()->setValue((top + bottom - height) / 2);
        break;
    case EnsureVisible:
        // EnsureVisible moves only as far as needed: up to the row's top when it starts above the
        // viewport, otherwise down until its bottom shows.
        if (top < value)
            verticalScrollBar()->setValue(top);
        else if (bottom > value + height)
            verticalScrollBar()->setValue(bottom - height);
        break;
    }
}

void MessageListView::animateToEnd(int durationMs)
{
    // A running scroll is restarted from the current value.
    m_scroll.stop();
    // With no duration, or while hidden, it jumps to the end at once.
    if (durationMs <= 0 || !isVisible()) {
        finishAnimation();
        return;
    }
    m_scrollStart = verticalScrollBar()->value();
    m_scroll.setDuration(durationMs);
    m_scroll.start();
}

bool MessageListView::isAnimating() const
{
    return m_scroll.state() == QAbstractAnimation::Running;
}

bool MessageListView::isAtEnd() const
{
    return verticalScrollBar()->value() >= verticalScrollBar()->maximum();
}

void MessageListView::finishAnimation()
{
    // Rows measured on arrival move the end; follow it until it holds.
    for (int i = 0; i < 8; ++i) {
        layoutVisible();
        const int end = verticalScrollBar()->maximum();
        if (verticalScrollBar()->value() == end)
            break;
        verticalScrollBar()->setValue(end);
    }
}

void MessageListView::followTypingRow()
{
    const bool typing = m_model && m_model->hasTypingRow();
    if (typing && m_typing.state() != QAbstractAnimation::Running) {
        // Each appearance of the indicator starts from phase 0.
        m_delegate->setTypingPhase(0);
        m_typing.start();
    } else if (!typing && m_typing.state() != QAbstractAnimation::Stopped) {
        m_typing.stop();
    }
}

bool MessageListView::isTypingAnimationRunning() const
{
    return m_typing.state() == QAbstractAnimation::Running;
}

void MessageListView::updateTypingRow()
{
    // The typing row follows the last message at index messageCount, and only its rect is
    // repainted on each frame.
    if (m_model && m_model->hasTypingRow())
        viewport()->update(visualRect(model()->index(m_model->messageCount(), 0)));
}

void MessageListView::paintEvent(QPaintEvent*)
{
    // Measures the rows about to be drawn first, so the visible range below is computed from their
    // real heights.
    layoutVisible();
    if (!model())
        return;
    QPainter painter(viewport());
    const auto [first, last] = visibleRows();
    if (first < 0)
        return;
    for (int row = first; row <= last; ++row)
        m_delegate->paint(&painter, rowOption(row), model()->index(row, 0));
    // The message the keyboard is on.
    const QModelIndex current = currentIndex();
    // Only a message row (not the typing row) that is on screen gets the ring, and only while the
    // view has focus.
    if (hasFocus() && current.isValid() && m_model && current.row() < m_model->messageCount() &&
        current.row() >= first && current.row() <= last) {
        const QRect bubble =
            m_delegate->layout(*m_model, current.row(), viewport()->width(), font())
                .bubble.translated(rowOption(current.row()).rect.topLeft());
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setPen(QPen(palette().color(QPalette::Highlight), 2));
        painter.setBrush(Qt::NoBrush);
        // The ring sits 3 px outside the bubble, with an 18 px radius.
        painter.drawRoundedRect(QRectF(bubble).adjusted(-3, -3, 3, 3), 18, 18);
    }
}

void MessageListView::resizeEvent(QResizeEvent* event)
{
    QAbstractItemView::resizeEvent(event);
    // A new width can change every row's wrapping, so all heights are discarded; a resize that
    // only changes the height keeps them.
    if (viewport()->width() != m_layoutWidth && !m_measured.empty()) {
        // Every row wraps anew: keep the top row where it is and measure again.
        const auto [first, last] = visibleRows();
        Q_UNUSED(last);
        const int offset = first >= 0 ? rowTop(first) - verticalScrollBar()->value() : 0;
        std::fill(m_measured.begin(), m_measured.end(), 0);
        rebuildIndex();
        if (first >= 0)
            setValueQuietly(rowTop(first) - offset);
    }
    syncScrollRange();
    layoutVisible();
}

void MessageListView::scrollContentsBy(int, int dy)
{
    // During layout the scroll comes from layoutVisible itself, which must not run again.
    if (!m_inLayout)
        layoutVisible();
    viewport()->update();
    // A positive dy moves the content down, meaning an upward scroll; only such scrolls by the
    // user can report the top.
    if (dy > 0 && !m_inLayout && !isAnimating())
        maybeReportTop();
}

void MessageListView::maybeReportTop()
{
    // Reports only while the scroll value is within one viewport height of the top; a report
    // already pending absorbs later ones.
    if (m_topSignalPending || verticalScrollBar()->value() >= viewport()->height())
        return;
    // Reported from the event loop, so the handler may change the model freely.
    m_topSignalPending = true;
    QTimer::singleShot(0, this, [this] {
        m_topSignalPending = false;
        emit topReached();
    });
}

void MessageListView::updateGeometries()
{
    syncScrollRange();
    QAbstractItemView::updateGeometries();
}

void MessageListView::doItemsLayout()
{
    QAbstractItemView::doItemsLayout();
    layoutVisible();
}

void MessageListView::reset()
{
    QAbstractItemView::reset();
    // A reset model drops the scroll to the end and every height, then starts again at the top.
    m_scroll.stop();
    m_measured.assign(std::size_t(rowCount()), 0);
    rebuildIndex();
    setValueQuietly(0);
    viewport()->update();
    followTypingRow();
}

void MessageListView::rowsInserted(const QModelIndex& parent, int start, int end)
{
    QAbstractItemView::rowsInserted(parent, start, end);
    // Only top-level rows exist in this list.
    if (parent.isValid())
        return;
    const int count = end - start + 1;
    // Rows added above the top row leave the rows on screen where they are.
    const auto [first, last] = visibleRows();
    Q_UNUSED(last);
    const int offset = first >= 0 ? rowTop(first) - verticalScrollBar()->value() : 0;
    m_measured.insert(m_measured.begin() + start, std::size_t(count), 0);
    rebuildIndex();
    // Rows inserted at or above the first visible row raise the scroll value by their estimated
    // heights; for example, 20 older messages at 80 px add 1600, so the old first row, now first +
    // count, stays where it was.
    if (first >= 0 && start <= first)
        setValueQuietly(rowTop(first + count) - offset);
    else
        syncScrollRange();
    layoutVisible();
    viewport()->update();
    followTypingRow();
}

void MessageListView::rowsAboutToBeRemoved(const QModelIndex& parent, int start, int end)
{
    QAbstractItemView::rowsAboutToBeRemoved(parent, start, end);
    const auto [first, last] = visibleRows();
    Q_UNUSED(last);
    // Recorded before removal, while rowTop still describes the old rows, and applied in
    // onRowsRemoved.
    m_removeAnchor = first;
    m_removeAnchorOffset = first >= 0 ? rowTop(first) - verticalScrollBar()->value() : 0;
}

void MessageListView::onRowsRemoved(const QModelIndex& parent, int start, int end)
{
    // Ignored when m_measured does not cover the removed rows.
    if (parent.isValid() || end >= int(m_measured.size()))
        return;
    const int count = end - start + 1;
    m_measured.erase(m_measured.begin() + start, m_measured.begin() + end + 1);
    rebuildIndex();
    int anchor = m_removeAnchor;
    int offset = m_removeAnchorOffset;
    if (anchor > end) {
        // An anchor below the removed block moves up by count; for example, anchor 10 with rows
        // 2..4 removed becomes 7 at the same offset.
        anchor -= count;
    } else if (anchor >= start) {
        // If the anchor itself was removed, the row that takes its place is anchored instead: its
        // top goes to the viewport top, or stays higher when the removed row started above it.
        anchor = start;
        offset = std::min(offset, 0);
    }
    if (anchor >= 0 && anchor < int(m_measured.size()))
        setValueQuietly(rowTop(anchor) - offset);
    else
        syncScrollRange();
    // Cleared until rowsAboutToBeRemoved records the next one.
    m_removeAnchor = -1;
    layoutVisible();
    viewport()->update();
    followTypingRow();
}

void MessageListView::dataChanged(const QModelIndex& topLeft, const QModelIndex& bottomRight,
                                  const QList<int>& roles)
{
    QAbstractItemView::dataChanged(topLeft, bottomRight, roles);
    if (!topLeft.isValid() || !bottomRight.isValid() || m_measured.empty())
        return;
    const auto [first, last] = visibleRows();
    Q_UNUSED(last);
    const int offset = first >= 0 ? rowTop(first) - verticalScrollBar()->value() : 0;
    const int end = std::min(bottomRight.row(), int(m_measured.size()) - 1);
    for (int row = std::max(0, topLeft.row()); row <= end; ++row) {
        // Only rows measured before are measured again; unmeasured rows wait until they come into
        // view.
        if (m_measured[std::size_t(row)] > 0)
            setRowHeight(row, measure(row));
    }
    if (first >= 0)
        setValueQuietly(rowTop(first) - offset);
    layoutVisible();
    viewport()->update();
}

// ---------------------------------------------------------------------------------
// Taps and long presses.

void MessageListView::startPress(const QPoint& pos)
{
    m_pressIndex = indexAt(pos);
    m_pressPos = pos;
    m_pressConsumed = false;
    // The long-press timer runs only for a press on a row.
    if (m_pressIndex.isValid())
        m_longPress.start();
}

void MessageListView::mousePressEvent(QMouseEvent* event)
{
    // A press stops the scroll to the end.
    m_scroll.stop();
    if (event->button() == Qt::LeftButton)
        startPress(event->position().toPoint());
    event->accept();
}

void MessageListView::mouseMoveEvent(QMouseEvent* event)
{
    // Moving farther than the drag distance makes the press a drag, with no long press and no tap.
    if (m_pressIndex.isValid() && (event->position().toPoint() - m_pressPos).manhattanLength() >
                                      QApplication::startDragDistance()) {
        m_longPress.stop();
        m_pressIndex = QPersistentModelIndex();
    }
    event->accept();
}

void MessageListView::mouseReleaseEvent(QMouseEvent* event)
{
    // A timer still pending means the press lasted under 500 ms without moving away; a fired or
    // cancelled press gives no tap.
    const bool wasPending = m_longPress.isActive();
    m_longPress.stop();
    // A tap also needs the release over the same row as the press.
    if (event->button() == Qt::LeftButton && m_pressIndex.isValid() && wasPending &&
        !m_pressConsumed && indexAt(event->position().toPoint()) == m_pressIndex) {
        const QStyleOptionViewItem option = rowOption(m_pressIndex.row());
        const auto part = m_delegate->hitTest(option, m_pressIndex,
                                              event->position().toPoint() - option.rect.topLeft());
        // Only voice, image and file parts are emitted; Part::row and Part::none are not.
        if (part != MessageDelegate::Part::row && part != MessageDelegate::Part::none)
            emit itemTapped(m_pressIndex, part);
    }
    m_pressIndex = QPersistentModelIndex();
    event->accept();
}

void MessageListView::mouseDoubleClickEvent(QMouseEvent* event)
{
    // A second click is a second tap.
    mousePressEvent(event);
}

namespace {

// The part of a row that a tap on its bubble's content reaches.
MessageDelegate::Part contentPart(const MessageDelegate* delegate,
                                         const MessageListModel* model,
                                         const QStyleOptionViewItem& option,
                                         const QModelIndex& index, const QFont& font)
{
    // Hit-tests the centre of the bubble's content box, so a keyboard action reaches what a tap on
    // the bubble would.
    const QRect content =
        delegate->layout(*model, index.row(), option.rect.width(), font).content;
    return delegate->hitTest(option, index, content.center());
}

} // namespace

void MessageListView::contextMenuEvent(QContextMenuEvent* event)
{
    // A context menu raised by keyboard carries no pointer spot, so the current message is used.
    if (event->reason() == QContextMenuEvent::Keyboard) {
        // The Menu key as the platform reports it: the message the keyboard is on.
        const QModelIndex current = currentIndex();
        // Only message rows qualify, since the typing row has no actions.
        if (current.isValid() && m_model && current.row() < m_model->messageCount())
            emit itemLongPressed(current, contentPart(m_delegate, m_model,
                                                      rowOption(current.row()), current, font()));
        event->accept();
        return;
    }
    // A right-click uses the spot under the pointer, as a long press would; a spot on no row
    // leaves the event unaccepted.
    const QModelIndex index = indexAt(event->pos());
    if (!index.isValid())
        return;
    const QStyleOptionViewItem option = rowOption(index.row());
    emit itemLongPressed(index,
                         m_delegate->hitTest(option, index, event->pos() - option.rect.topLeft()));
    event->accept();
}


QModelIndex MessageListView::moveCursor(CursorAction action, Qt::KeyboardModifiers)
{
    const int count = m_model ? m_model->messageCount() : 0;
    if (count == 0)
        return {};
    const QModelIndex current = currentIndex();
    // With no current row, a move starts from the newest message.
    const int at = current.isValid() ? std::min(current.row(), count - 1) : count - 1;
    // A page is the number of estimated rows that fit the viewport, at least 1; for example, 600 /
    // 80 gives 7.
    const int page = std::max(1, viewport()->height() / std::max(1, m_estimate));
    int row = at;
    switch (action) {
    case MoveUp:
    case MovePrevious:
        row = at - 1;
        break;
    case MoveDown:
    case MoveNext:
        row = at + 1;
        break;
    case MovePageUp:
        row = at - page;
        break;
    case MovePageDown:
        row = at + page;
        break;
    case MoveHome:
        row = 0;
        break;
    case MoveEnd:
        row = count - 1;
        break;
    default:
        break;
    }
    // Clamped to the messages, so the typing row never becomes current.
    return model()->index(std::clamp(row, 0, count - 1), 0);
}

void MessageListView::focusInEvent(QFocusEvent* event)
{
    // The keyboard starts on the newest message.
    if (event->reason() != Qt::MouseFocusReason && m_model && m_model->messageCount() > 0 &&
        (!currentIndex().isValid() || currentIndex().row() >= m_model->messageCount()))
        setCurrentIndex(model()->index(m_model->messageCount() - 1, 0));
    QAbstractItemView::focusInEvent(event);
    // Scrolls to the current row and announces it to screen readers; mouse focus leaves the scroll
    // alone.
    if (currentIndex().isValid() && event->reason() != Qt::MouseFocusReason) {
        scrollTo(currentIndex());
        QAccessibleEvent focus(this, QAccessible::Focus);
        focus.setChild(currentIndex().row());
        QAccessible::updateAccessibility(&focus);
    }
    // Repaints so the focus ring appears or goes away.
    viewport()->update();
}

void MessageListView::focusOutEvent(QFocusEvent* event)
{
    QAbstractItemView::focusOutEvent(event);
    viewport()->update();
}

void MessageListView::currentChanged(const QModelIndex& current, const QModelIndex& previous)
{
    QAbstractItemView::currentChanged(current, previous);
    // Only while focused: the keyboard's row is brought into view and announced.
    if (current.isValid() && hasFocus()) {
        scrollTo(current);
        QAccessibleEvent focus(this, QAccessible::Focus);
        focus.setChild(current.row());
        QAccessible::updateAccessibility(&focus);
    }
    viewport()->update();
}

void MessageListView::keyPressEvent(QKeyEvent* event)
{
    const QModelIndex current = currentIndex();
    const bool onMessage = current.isValid() && m_model && current.row() < m_model->messageCount();
    // Shift+F10 with no other modifier counts as the Menu key.
    const bool menuKey = event->key() == Qt::Key_Menu ||
                         (event->key() == Qt::Key_F10 && event->modifiers() == Qt::ShiftModifier);
    if (menuKey && onMessage) {
        // As a right-click on the message's bubble.
        emit itemLongPressed(current, contentPart(m_delegate, m_model, rowOption(current.row()),
                                                  current, font()));
        event->accept();
        return;
    }
    if ((event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter ||
         event->key() == Qt::Key_Space) &&
        onMessage) {
        // As a tap on the bubble: plays a voice message, opens a picture or a file.
        const auto part =
            contentPart(m_delegate, m_model, rowOption(current.row()), current, font());
        if (part != MessageDelegate::Part::row && part != MessageDelegate::Part::none)
            emit itemTapped(current, part);
        event->accept();
        return;
    }
    // Other keys go to QAbstractItemView, which turns arrows, Page Up/Down, Home and End into
    // moveCursor calls.
    QAbstractItemView::keyPressEvent(event);
}

void MessageListView::wheelEvent(QWheelEvent* event)
{
    // Turning the wheel stops the scroll to the end.
    m_scroll.stop();
    QAbstractItemView::wheelEvent(event);
    // At the very top the scroll bar does not move, so no scroll reports it.
    if (event->angleDelta().y() > 0 && verticalScrollBar()->value() == 0)
        maybeReportTop();
}

bool MessageListView::viewportEvent(QEvent* event)
{
    // No hover or status-tip handling of item views: rows are painted, not items.
    switch (event->type()) {
    case QEvent::HoverEnter:
    case QEvent::HoverMove:
    case QEvent::HoverLeave:
    case QEvent::StatusTip:
    case QEvent::WhatsThis:
        // Returning false leaves these events unhandled by the item view.
        return false;
    default:
        return QAbstractItemView::viewportEvent(event);
    }
}
