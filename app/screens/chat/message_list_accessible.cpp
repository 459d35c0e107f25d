/*
 * Shows screen readers the message list as a list whose items are interfaces built from model
 * indexes, because the painted rows have no widgets. ListAccessible creates a RowAccessible when
 * one is asked for, registers it with QAccessible and keeps its id by message id, so repeated asks
 * for the same row return the same interface. It deletes all of them when it is itself destroyed.
 * Each row takes its name from the model's sender label, the message's accessible content and its
 * time, and takes its screen rectangle from the view's visual rectangle.
 */
#include "screens/chat/message_list_accessible.h"

#include "screens/chat/message_list_view.h"
#include "screens/chat/message_text.h"
#include "services/chat/message_list_model.h"

#include <QAccessibleWidget>
#include <QHash>
#include <QPersistentModelIndex>
#include <QPointer>

namespace {

class RowAccessible : public QAccessibleInterface {
public:
    RowAccessible(MessageListView* view, const QModelIndex& index) : m_view(view), m_index(index) {}

    // Invalid once the view is gone or the persistent index has lost its row through removal.
    bool isValid() const override { return m_view && m_index.isValid(); }
    // No QObject stands behind a painted row.
    QObject* object() const override { return nullptr; }
    QWindow* window() const override { return m_view ? m_view->window()->windowHandle() : nullptr; }
    QAccessibleInterface* parent() const override
    {
        return m_view ? QAccessible::queryAccessibleInterface(m_view) : nullptr;
    }
    QAccessibleInterface* child(int) const override { return nullptr; }
    int childCount() const override { return 0; }
    int indexOfChild(const QAccessibleInterface*) const override { return -1; }
    QAccessibleInterface* childAt(int, int) const override { return nullptr; }
    QAccessible::Role role() const override { return QAccessible::ListItem; }
    QAccessible::State state() const override
    {
        QAccessible::State s;
        if (!isValid())
            return s;
        // A row scrolled out of the viewport is reported as invisible and offscreen, yet it stays
        // among the list's children.
        const QRect shown = m_view->visualRect(m_index);
        s.invisible = !shown.intersects(m_view->viewport()->rect());
        s.offscreen = s.invisible;
        s.readOnly = true;
        return s;
    }
    QString text(QAccessible::Text t) const override
    {
        if (!isValid() || (t != QAccessible::Name && t != QAccessible::Description))
            return {};
        if (t != QAccessible::Name)
            return {};
        // What the row says: who (in a group, when the sender changed), what and when.
        const auto* model = qobject_cast<const MessageListModel*>(m_index.model());
        const ChatMessage* message = model ? model->messageAt(m_index.row()) : nullptr;
        if (!message)
            return {};
        // With a label L the name reads "L: content time"; with an empty label it reads "content
        // time".
        QString text = model->senderLabel(m_index.row());
        if (!text.isEmpty())
            text += QStringLiteral(": ");
        return text + messageText::accessibleContent(*message) + QLatin1Char(' ') +
               messageText::timeText(*message);
    }
    void setText(QAccessible::Text, const QString&) override {}
    QRect rect() const override
    {
        if (!isValid())
            return {};
        const QRect shown = m_view->visualRect(m_index);
        // Mapped to global coordinates, the space that accessibility clients work in.
        return QRect(m_view->viewport()->mapToGlobal(shown.topLeft()), shown.size());
    }
    // The persistent index's current row, which follows rows inserted or removed before it.
    int row() const { return m_index.row(); }

private:
    QPointer<MessageListView> m_view;
    QPersistentModelIndex m_index;
};

class ListAccessible : public QAccessibleWidget {
public:
    explicit ListAccessible(MessageListView* view) : QAccessibleWidget(view, QAccessible::List) {}

    ~ListAccessible() override
    {
        // The interfaces that child() registered belong to QAccessible's registry, so they are
        // deleted by id.
        for (const QAccessible::Id id : std::as_const(m_rows))
            QAccessible::deleteAccessibleInterface(id);
    }

    MessageListView* view() const { return static_cast<MessageListView*>(widget()); }

    int childCount() const override { return view()->model() ? view()->model()->rowCount() : 0; }

    QAccessibleInterface* child(int index) const override
    {
        if (index < 0 || index >= childCount())
            return nullptr;
        const QModelIndex modelIndex = view()->model()->index(index, 0);
        // A row keeps its interface while it exists (found by its message); the
        // interface's index follows rows added or removed before it.
        const QString key = modelIndex.data(MessageListModel::MessageIdRole).toString();
        // A cached interface is reused only while it is valid and its index still sits at the
        // requested row; otherwise it is deleted and a fresh one is registered under the same
        // message id.
        if (auto it = m_rows.find(key); it != m_rows.end()) {
            QAccessibleInterface* cached = QAccessible::accessibleInterface(*it);
            if (cached && cached->isValid() && static_cast<RowAccessible*>(cached)->row() == index)
                return cached;
            QAccessible::deleteAccessibleInterface(*it);
            m_rows.erase(it);
        }
        auto* row = new RowAccessible(view(), modelIndex);
        m_rows.insert(key, QAccessible::registerAccessibleInterface(row));
        return row;
    }

    int indexOfChild(const QAccessibleInterface* child) const override
    {
        if (!child || child->role() != QAccessible::ListItem)
            return -1;
        // Rows are the only ListItem children this list hands out, so the role check picks them
        // out.
        return static_cast<const RowAccessible*>(child)->row();
    }

    QAccessibleInterface* childAt(int x, int y) const override
    {
        // Converts the global screen point to viewport coordinates, where indexAt works.
        const QPoint local = view()->viewport()->mapFromGlobal(QPoint(x, y));
        const QModelIndex index = view()->indexAt(local);
        return index.isValid() ? child(index.row()) : nullptr;
    }

private:
    mutable QHash<QString, QAccessible::Id> m_rows;
};

} // namespace

QAccessibleInterface* messageListAccessible(const QString& className, QObject* object)
{
    // Only MessageListView gets this interface; returning null leaves any other class to the other
    // factories.
    if (className == QLatin1String("MessageListView") && object && object->isWidgetType())
        return new ListAccessible(static_cast<MessageListView*>(object));
    return nullptr;
}
