#pragma once

// The chat page's message list: the messages model, a delegate that paints each one as
// a bubble, and the view. Bubble text is plain text laid out by the delegate; the view
// lets the user select it with the mouse (one bubble at a time) and copy it.

#include "screens/ai/ai_widgets.h"
#include "services/ai/ai_database.h"

#include <QHash>
#include <QListView>
#include <QStyledItemDelegate>
#include <QTextLayout>
#include <memory>

class AIMessageListModel : public AIRowsModel<AIMessage> {
public:
    // `serviceName` tells screen readers who wrote a reply.
    AIMessageListModel(QString serviceName, QObject* parent);

    QVariant data(const QModelIndex& index, int role) const override;

protected:
    bool sameContent(const AIMessage& a, const AIMessage& b) const override;

private:
    QString m_serviceName;
};

class AIMessageView;

class AIBubbleDelegate : public QStyledItemDelegate {
public:
    AIBubbleDelegate(AIMessageView* view, QColor userColor);

    // The bubble and its laid-out text for a row whose item rectangle is `item`.
    struct Bubble {
        QRect rect;
        QPointF textOrigin;
        std::shared_ptr<QTextLayout> layout;
        QString text; // as laid out (line breaks turned into line separators)
    };
    Bubble bubble(const QModelIndex& index, const QRect& item) const;

    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override;
    void paint(QPainter* painter, const QStyleOptionViewItem& option,
               const QModelIndex& index) const override;

    static constexpr int kListPadding = 16;
    static constexpr int kBubbleGap = 12;
    static constexpr int kPadH = 16;
    static constexpr int kPadV = 10;
    static constexpr int kLineHeight = 20; // body-medium: 14 px at height 1.43

private:
    struct Cached {
        int width = -1;
        QString content;
        std::shared_ptr<QTextLayout> layout;
        QSize textSize;
    };
    const Cached& layoutFor(const QModelIndex& index, int maxTextWidth) const;

    AIMessageView* m_view;
    QColor m_userColor;
    mutable QHash<QString, Cached> m_cache;
};

class AIMessageView : public QListView {
    Q_OBJECT
public:
    AIMessageView(QColor userColor, QWidget* parent = nullptr);

    struct Selection {
        int row = -1;
        int anchor = 0;
        int cursor = 0;
        bool isEmpty() const { return row < 0 || anchor == cursor; }
        int start() const { return qMin(anchor, cursor); }
        int end() const { return qMax(anchor, cursor); }
    };
    const Selection& selection() const { return m_selection; }
    QString selectedText() const;
    // Selects `length` characters of a row's text from `start` (tests and Select All).
    void select(int row, int start, int length);
    void clearSelection();
    void copy() const;

protected:
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void mouseDoubleClickEvent(QMouseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void focusInEvent(QFocusEvent* event) override;
    void contextMenuEvent(QContextMenuEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void rowsAboutToBeRemoved(const QModelIndex& parent, int start, int end) override;
    void rowsInserted(const QModelIndex& parent, int start, int end) override;

private:
    // The text position under `pos` in `row`'s bubble, clamped to its text; -1 when
    // `pos` is outside the bubble and `clamp` is false.
    int positionAt(int row, const QPoint& pos, bool clamp) const;
    QString rowText(int row) const;

    AIBubbleDelegate* m_delegate;
    Selection m_selection;
    bool m_dragging = false;
};
