#pragma once

// The stored conversations with one AI service, newest first. A row opens the
// conversation, its bin deletes it at once; the floating button starts a new one.
// The list is read again whenever a chat page opened from here is closed.

#include "services/ai/ai_database.h"
#include "services/ai/ai_model.h"

#include <QCoro/QCoroTask>
#include <QWidget>
#include <optional>

class AIAppBar;
class AIConversationListModel;
class AIFloatingActionButton;
class RowListView;
class QLabel;
class QStackedLayout;

class AIConversationListScreen : public QWidget {
    Q_OBJECT
public:
    explicit AIConversationListScreen(AIModel model, QWidget* parent = nullptr);
    ~AIConversationListScreen() override;

    const AIModel model;

    // State and parts, read by the tests.
    const QList<AIConversation>& conversations() const { return _conversations; }
    RowListView* listView() const { return m_list; }
    // The delete button of a row, in the list's viewport coordinates.
    QRect deleteButtonRect(int row) const;

private:
    QCoro::Task<void> _load();
    QCoro::Task<void> _delete(QString conversationId);
    void _open(std::optional<AIConversation> conversation);
    void applyTheme();
    void refresh();

    AIDatabase _db;
    QList<AIConversation> _conversations;

    AIAppBar* m_appBar;
    QStackedLayout* m_body;
    QLabel* m_empty;
    RowListView* m_list;
    AIConversationListModel* m_model;
    AIFloatingActionButton* m_fab;
};
