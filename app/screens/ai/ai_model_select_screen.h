#pragma once

// The assistant's first page: the eight AI services, each with the number of stored
// conversations. A row opens that service's conversation list; the counts are read
// again whenever that list is closed.

#include "services/ai/ai_database.h"

#include <QCoro/QCoroTask>
#include <QHash>
#include <QWidget>

class AIAppBar;
class RowListView;
class AIServiceListModel;

class AIModelSelectScreen : public QWidget {
    Q_OBJECT
public:
    explicit AIModelSelectScreen(QWidget* parent = nullptr);
    ~AIModelSelectScreen() override;

    // State, read by the tests.
    const QHash<QString, int>& counts() const { return _counts; }
    RowListView* listView() const { return m_list; }

private:
    QCoro::Task<void> _load();
    void _open(int row);
    void applyTheme();

    AIDatabase _db;
    QHash<QString, int> _counts;

    AIAppBar* m_appBar;
    RowListView* m_list;
    AIServiceListModel* m_model;
};
