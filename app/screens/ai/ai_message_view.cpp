/*
 * Lays out and paints chat messages as rounded bubbles, and lets the user select a range of text
 * inside one bubble and copy it. AIMessageListModel exposes the messages. AIBubbleDelegate turns
 * each one into a QTextLayout, cached per message id and rebuilt when the width or content
 * changes, and derives both the row height and the bubble rectangle from it. AIMessageView keeps a
 * single Selection (row, anchor, cursor) that the delegate reads while painting. Mouse events map
 * points to text positions through positionAt, which asks the delegate for the same bubble
 * geometry it paints. Row inserts or removals at or before the selected row clear the selection,
 * and resizes request a fresh layout.
 */
#include "ai_message_view.h"

#include "core/screen_palette.h"
#include "widgets/appearance.h"

#include <QClipboard>
#include <QContextMenuEvent>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QMenu>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QScrollBar>
#include <QTextBoundaryFinder>
#include <cmath>

using namespace ScreenPalette;

namespace {

bool isUser(const AIMessage& message)
{
    // Only the exact role string "user" counts as the user's own message; every other role is
    // painted as a reply.
    return message.role == QLatin1String("user");
}

} // namespace

// ---------------------------------------------------------------------------------

AIMessageListModel::AIMessageListModel(QString serviceName, QObject* parent)
    : AIRowsModel(parent), m_serviceName(std::move(serviceName))
{
}

QVariant AIMessageListModel::data(const QModelIndex& index, int role) const
{
    if (!index.isValid() || index.row() >= rowCount())
        return {};
    const AIMessage& m = at(index.row());
    switch (role) {
    case Qt::DisplayRole:
    case Qt::AccessibleTextRole:
        return m.content;
    case Qt::AccessibleDescriptionRole:
        // Screen readers get a fixed label for the user's messages and the service name for
        // replies.
        return isUser(m) ? QStringLiteral("我") : m_serviceName;
    default:
        return {};
    }
}

bool AIMessageListModel::sameContent(const AIMessage& a, const AIMessage& b) const
{
    // The message id is not compared; only content and role decide whether a row's content is
    // unchanged.
    return a.content == b.content && a.role == b.role;
}

// ---------------------------------------------------------------------------------

AIBubbleDelegate::AIBubbleDelegate(AIMessageView* view, QColor userColor)
    : QStyledItemDelegate(view), m_view(view), m_userColor(std::move(userColor))
{
}

const AIBubbleDelegate::Cached& AIBubbleDelegate::layoutFor(const QModelIndex& index,
                                                            int maxTextWidth) const
{
    const auto* model = static_cast<const AIMessageListModel*>(index.model());
    const AIMessage& message = model->at(index.row());
    // operator[] inserts a default entry on first use; its width of -1 and null layout force a
    // build.
    Cached& entry = m_cache[message.id];
    // The cache is hit only when both the wrap width and the content match, so any resize or
    // content change rebuilds the layout.
    if (entry.layout && entry.width == maxTextWidth && entry.content == message.content)
        return entry;

    // Plain text: line breaks become line separators (same length, so positions in the
    // layout are positions in the message).
    QString text = message.content;
    text.replace(QLatin1Char('\n'), QChar::LineSeparator);
    auto layout = std::make_shared<QTextLayout>(text, AIPages::textFont(14, 400, 0.25));
    QTextOption option;
    // Long runs with no break opportunity still wrap anywhere instead of overflowing the bubble.
    option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    layout->setTextOption(option);
    layout->setCacheEnabled(true);
    double widest = 0;
    int lines = 0;
    layout->beginLayout();
    for (QTextLine line = layout->createLine(); line.isValid(); line = layout->createLine()) {
        line.setLineWidth(maxTextWidth);
        // Each line sits in a fixed 20 px slot, centred vertically. A 17 px line that is the third
        // line gets y = 40 + 1.5 = 41.5, so positionAt can find it again by dividing by
        // kLineHeight.
        line.setPosition(QPointF(0, lines * kLineHeight + (kLineHeight - line.height()) / 2));
        // naturalTextWidth gives the real length of each line, so short messages get narrow
        // bubbles.
        widest = qMax(widest, line.naturalTextWidth());
        ++lines;
    }
    layout->endLayout();

    entry.width = maxTextWidth;
    entry.content = message.content;
    entry.layout = std::move(layout);
    // The width is the widest line rounded up but capped at the wrap width. The height counts at
    // least one line, so an empty message still gets a 20 px text area.
    entry.textSize =
        QSize(qMin(maxTextWidth, int(std::ceil(widest))), qMax(1, lines) * kLineHeight);
    return entry;
}

AIBubbleDelegate::Bubble AIBubbleDelegate::bubble(const QModelIndex& index, const QRect& item) const
{
    const auto* model = static_cast<const AIMessageListModel*>(index.model());
    const AIMessage& message = model->at(index.row());
    // Example: a 400 px viewport leaves 368 px between the list paddings and 336 px for text
    // inside the bubble's horizontal padding. qMax(1, …) keeps the wrap width positive on tiny
    // viewports.
    const int available = m_view->viewport()->width() - 2 * kListPadding;
    const Cached& c = layoutFor(index, qMax(1, available - 2 * kPadH));
    const QSize size(c.textSize.width() + 2 * kPadH, c.textSize.height() + 2 * kPadV);
    // Only the first row carries the top list padding; sizeHint adds the bottom padding to the
    // last row instead.
    const int top = item.top() + (index.row() == 0 ? kListPadding : 0);
    // User messages hug the right padding and replies hug the left.
    const int left = isUser(message) ? item.left() + kListPadding + available - size.width()
                                     : item.left() + kListPadding;
    Bubble b;
    b.rect = QRect(QPoint(left, top), size);
    b.textOrigin = QPointF(left + kPadH, top + kPadV);
    b.layout = c.layout;
    // The text is taken from the layout rather than the message, so it has the line separators the
    // layout's positions refer to.
    b.text = c.layout->text();
    return b;
}

QSize AIBubbleDelegate::sizeHint(const QStyleOptionViewItem&, const QModelIndex& index) const
{
    // Measured against a zero-height rect at y 0, so bottom()+1 is the bubble height plus any top
    // padding. First row, one line: top 16, height 20+20 = 40, bottom 55, so h = 56 + 12 = 68.
    const Bubble b = bubble(index, QRect(0, 0, m_view->viewport()->width(), 0));
    int h = b.rect.bottom() + 1 + kBubbleGap;
    // The last row also gets the list's bottom padding.
    if (index.row() == index.model()->rowCount() - 1)
        h += kListPadding;
    return QSize(m_view->viewport()->width(), h);
}

void AIBubbleDelegate::paint(QPainter* p, const QStyleOptionViewItem& option,
                             const QModelIndex& index) const
{
    const auto* model = static_cast<const AIMessageListModel*>(index.model());
    const AIMessage& message = model->at(index.row());
    // The theme is read on every paint, so appearance changes show on the next repaint.
    const ThemeData theme = currentTheme();
    const bool dark = theme.isDark();
    const Bubble b = bubble(index, option.rect);

    QColor fill;
    QColor text;
    if (isUser(message)) {
        fill = m_userColor;
        text = color(white);
    } else {
        fill = dark ? QColor::fromRgba(0x1AFFFFFF) : withOpacity(grey, 0.1);
        text = dark ? color(white) : QColor::fromRgba(0xDD000000);
    }

    p->save();
    p->setRenderHint(QPainter::Antialiasing);
    QPainterPath shape;
    shape.addRoundedRect(QRectF(b.rect), 16, 16);
    p->fillPath(shape, fill);

    QList<QTextLayout::FormatRange> selections;
    const AIMessageView::Selection& sel = m_view->selection();
    // Only the row holding a non-empty selection gets a highlight range. Its start and end index
    // the layout text, which has the same length as the message.
    if (sel.row == index.row() && !sel.isEmpty()) {
        QTextLayout::FormatRange range;
        range.start = sel.start();
        range.length = sel.end() - sel.start();
        QColor highlight = theme.colorScheme.primary;
        highlight.setAlphaF(0.4);
        range.format.setBackground(highlight);
        selections.append(range);
    }
    p->setPen(text);
    // The selection is passed to QTextLayout as an extra format range drawn with the text.
    b.layout->draw(p, b.textOrigin, selections);
    p->restore();
}

// ---------------------------------------------------------------------------------

AIMessageView::AIMessageView(QColor userColor, QWidget* parent) : QListView(parent)
{
    setFrameShape(QFrame::NoFrame);
    // Qt's item selection is switched off; the view keeps its own character selection in
    // m_selection instead.
    setSelectionMode(QAbstractItemView::NoSelection);
    // Per-pixel scrolling suits rows of very different heights.
    setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setResizeMode(QListView::Adjust);
    setEditTriggers(QAbstractItemView::NoEditTriggers);
    setUniformItemSizes(false);
    // Tab reaches the messages too: the arrow keys move among them and the Menu key
    // (or Shift+F10) opens the copy menu of the one the keyboard is on.
    setFocusPolicy(Qt::StrongFocus);
    // Mouse tracking delivers moves with no button held, so mouseMoveEvent can switch to the
    // I-beam over text.
    setMouseTracking(true);
    setStyleSheet(QStringLiteral("QListView { background: transparent; border: none; }"));
    // The viewport does not fill its background, so the page background shows through between the
    // bubbles.
    viewport()->setAutoFillBackground(false);
    verticalScrollBar()->setSingleStep(24);
    m_delegate = new AIBubbleDelegate(this, std::move(userColor));
    setItemDelegate(m_delegate);
}

QString AIMessageView::rowText(int row) const
{
    const auto* m = static_cast<const AIMessageListModel*>(model());
    // Rows outside the model, or a missing model, yield a null string; select relies on this.
    if (!m || row < 0 || row >= m->rowCount())
        return {};
    return m->at(row).content;
}

QString AIMessageView::selectedText() const
{
    if (m_selection.isEmpty())
        return {};
    // start() and end() are already ordered, so a backward drag yields the same text as a forward
    // one.
    return rowText(m_selection.row)
        .mid(m_selection.start(), m_selection.end() - m_selection.start());
}

void AIMessageView::select(int row, int start, int length)
{
    const QString text = rowText(row);
    // Rejects only rows outside the model; an existing row whose text is empty still gets an empty
    // selection.
    if (text.isNull() && (row < 0 || !model() || row >= model()->rowCount()))
        return;
    const int from = qBound(0, start, int(text.size()));
    // Clamps both ends into the text. select(r, 3, 100) on a 10-character message becomes 3..10,
    // and a negative length collapses to an empty selection at the start.
    const int to = qBound(from, start + length, int(text.size()));
    m_selection = Selection{row, from, to};
    viewport()->update();
}

void AIMessageView::clearSelection()
{
    // Skips the repaint when nothing is selected.
    if (m_selection.row < 0)
        return;
    m_selection = Selection{};
    viewport()->update();
}

void AIMessageView::copy() const
{
    const QString text = selectedText();
    // An empty selection leaves the clipboard as it was.
    if (!text.isEmpty())
        QGuiApplication::clipboard()->setText(text);
}

int AIMessageView::positionAt(int row, const QPoint& pos, bool clamp) const
{
    if (!model() || row < 0 || row >= model()->rowCount())
        return -1;
    const QModelIndex index = model()->index(row, 0);
    // The bubble is recomputed from the row's visual rect, the same geometry paint uses, so hit
    // testing matches what is drawn.
    const AIBubbleDelegate::Bubble b = m_delegate->bubble(index, visualRect(index));
    const bool inside = b.rect.contains(pos);
    if (!inside && !clamp)
        return -1;
    const QPointF local = QPointF(pos) - b.textOrigin;
    const int count = b.layout->lineCount();
    // A layout with no lines has only position 0.
    if (count == 0)
        return 0;
    // With clamp, a point outside the bubble and above the text maps to its start, and one below
    // the text maps to its end.
    if (local.y() < 0 && !inside)
        return 0;
    if (local.y() >= count * AIBubbleDelegate::kLineHeight && !inside)
        return int(b.text.size());
    // Example: a local y of 45 with three lines gives floor(2.25) = 2, the third line. qBound puts
    // points in the vertical padding onto the nearest line.
    const int lineIndex =
        qBound(0, int(std::floor(local.y() / AIBubbleDelegate::kLineHeight)), count - 1);
    return b.layout->lineAt(lineIndex).xToCursor(local.x());
}

void AIMessageView::mousePressEvent(QMouseEvent* event)
{
    const QPoint pos = event->position().toPoint();
    // Other buttons are accepted without reaching QListView, so they move neither the selection
    // nor the current item.
    if (event->button() != Qt::LeftButton) {
        event->accept();
        return;
    }
    const QModelIndex index = indexAt(pos);
    const int at = index.isValid() ? positionAt(index.row(), pos, false) : -1;
    // A press outside every bubble clears the selection and starts no drag.
    if (at < 0) {
        clearSelection();
        m_dragging = false;
        event->accept();
        return;
    }
    // Shift+press on the selected bubble moves only the cursor, extending from the existing
    // anchor. Any other press starts a new empty selection anchored where it lands.
    if ((event->modifiers() & Qt::ShiftModifier) && m_selection.row == index.row())
        m_selection.cursor = at;
    else
        m_selection = Selection{index.row(), at, at};
    m_dragging = true;
    viewport()->update();
    event->accept();
}

void AIMessageView::mouseMoveEvent(QMouseEvent* event)
{
    const QPoint pos = event->position().toPoint();
    if (m_dragging && m_selection.row >= 0) {
        // Clamping lets a drag past the bubble's edges reach the text's start or end; the
        // selection stays within its starting row.
        m_selection.cursor = positionAt(m_selection.row, pos, true);
        viewport()->update();
    }
    const QModelIndex index = indexAt(pos);
    const bool overText = index.isValid() && positionAt(index.row(), pos, false) >= 0;
    // Keeps the I-beam during a drag, even after the pointer leaves the text.
    viewport()->setCursor(overText || m_dragging ? Qt::IBeamCursor : Qt::ArrowCursor);
}

void AIMessageView::mouseReleaseEvent(QMouseEvent* event)
{
    m_dragging = false;
    event->accept();
}

void AIMessageView::mouseDoubleClickEvent(QMouseEvent* event)
{
    // Double click selects the word under the pointer.
    const QPoint pos = event->position().toPoint();
    const QModelIndex index = indexAt(pos);
    const int at = index.isValid() ? positionAt(index.row(), pos, false) : -1;
    // Non-left buttons and points outside the text are accepted and ignored.
    if (event->button() != Qt::LeftButton || at < 0) {
        event->accept();
        return;
    }
    const QString text = rowText(index.row());
    QTextBoundaryFinder finder(QTextBoundaryFinder::Word, text);
    finder.setPosition(at);
    // Example: in "hello world", a double click at position 2 gives start 0 (the previous
    // boundary) and end 5. A click exactly on a boundary starts the word there.
    qsizetype start = finder.isAtBoundary() ? at : finder.toPreviousBoundary();
    finder.setPosition(at);
    qsizetype end = finder.toNextBoundary();
    // The boundary search returns -1 when there is no boundary in that direction, so the text's
    // own ends are used instead.
    if (start < 0)
        start = 0;
    if (end < 0)
        end = text.size();
    select(index.row(), int(start), int(end - start));
    m_dragging = false;
    event->accept();
}

void AIMessageView::keyPressEvent(QKeyEvent* event)
{
    if (event == QKeySequence::Copy) {
        copy();
        event->accept();
        return;
    }
    if (event == QKeySequence::SelectAll) {
        // Select All widens the current selection to its whole message; with no selection it does
        // nothing.
        if (m_selection.row >= 0)
            select(m_selection.row, 0, int(rowText(m_selection.row).size()));
        event->accept();
        return;
    }
    if (event->key() == Qt::Key_Menu ||
        (event->key() == Qt::Key_F10 && event->modifiers() == Qt::ShiftModifier)) {
        // The menu opens at the centre of the keyboard-current row, mapped to global coordinates
        // for QMenu.
        const QRect row = visualRect(currentIndex());
        QContextMenuEvent menuEvent(QContextMenuEvent::Keyboard, row.center(),
                                    viewport()->mapToGlobal(row.center()));
        contextMenuEvent(&menuEvent);
        event->accept();
        return;
    }
    QListView::keyPressEvent(event);
}

void AIMessageView::focusInEvent(QFocusEvent* event)
{
    // The keyboard starts on the newest message.
    if (model() && model()->rowCount() > 0 && !currentIndex().isValid())
        setCurrentIndex(model()->index(model()->rowCount() - 1, 0));
    // The current index is set only when there is none, so refocusing keeps the previous position.
    QListView::focusInEvent(event);
}

void AIMessageView::contextMenuEvent(QContextMenuEvent* event)
{
    const QModelIndex index =
        event->reason() == QContextMenuEvent::Keyboard ? currentIndex() : indexAt(event->pos());
    QMenu menu(this);
    QAction* copyAction = menu.addAction(QStringLiteral("复制"));
    // Copy is enabled only with a non-empty selection, and Select All only when the menu belongs
    // to a row.
    copyAction->setEnabled(!m_selection.isEmpty());
    QAction* selectAll = menu.addAction(QStringLiteral("全选"));
    selectAll->setEnabled(index.isValid());
    // exec blocks until the menu closes and returns null when it is dismissed, so neither branch
    // runs.
    QAction* chosen = menu.exec(event->globalPos());
    if (chosen == copyAction)
        copy();
    else if (chosen == selectAll && index.isValid())
        select(index.row(), 0, int(rowText(index.row()).size()));
}

void AIMessageView::resizeEvent(QResizeEvent* event)
{
    // The base runs first so the viewport has its new width before the delayed layout asks
    // sizeHint again; the new width also misses the delegate's cache, so the layouts are rebuilt.
    QListView::resizeEvent(event);
    // Bubble heights depend on the width.
    scheduleDelayedItemsLayout();
}

void AIMessageView::rowsAboutToBeRemoved(const QModelIndex& parent, int start, int end)
{
    // A removal at or before the selected row would shift or delete it, so the selection is
    // dropped; removals after it leave the selection alone.
    if (m_selection.row >= start)
        m_selection = Selection{};
    QListView::rowsAboutToBeRemoved(parent, start, end);
}

void AIMessageView::rowsInserted(const QModelIndex& parent, int start, int end)
{
    // Insertions at or before the selected row shift its row number, so the stored selection is
    // dropped.
    if (m_selection.row >= start)
        m_selection = Selection{};
    QListView::rowsInserted(parent, start, end);
}
