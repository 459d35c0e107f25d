#pragma once

// Shared set-up for the assistant's page tests: a real SQLite file in a temporary
// data folder, a window holding a navigator with a stand-in home page, no page
// transitions, and helpers to reach the pages' parts.

#include "plugins/sqlite_database.h"
#include "screens/ai/ai_chat_detail_screen.h"
#include "screens/ai/ai_conversation_list_screen.h"
#include "screens/ai/ai_model_select_screen.h"
#include "screens/ai/ai_widgets.h"
#include "screens/navigation/navigator.h"
#include "services/ai/ai_chat_client.h"
#include "services/ai/ai_model.h"
#include "widgets/appearance.h"
#include "widgets/row_list_view.h"

#include <QCoro/QCoroTask>
#include <QLabel>
#include <QPlainTextEdit>
#include <QTemporaryDir>
#include <QTest>
#include <exception>
#include <memory>
#include <plugins/plugin_registry.h>

namespace aitest {

inline const AIModel& service(const QString& id)
{
    for (const AIModel& m : aiModels)
        if (m.id == id)
            return m;
    qFatal("unknown service %s", qPrintable(id));
}

// Points the assistant's database at a fresh folder; call once per process, before the
// first page opens (the connection is shared for the life of the process).
inline void useTemporaryData(QTemporaryDir& dir)
{
    qputenv("QUORRA_DATA_DIR", dir.path().toUtf8());
    PluginRegistry::instance().registerPlugin<SqlitePlugin>(QStringLiteral("SqflitePlugin"),
                                                            std::make_shared<NativeSqlitePlugin>());
    Appearance::installFonts();
    Navigator::setTransitionDuration(0);
}

// Runs a task to its end and rethrows what it threw.
template <class T> T run(QCoro::Task<T> task)
{
    std::exception_ptr error;
    auto guarded = [](QCoro::Task<T> task, std::exception_ptr& error) -> QCoro::Task<T> {
        try {
            co_return co_await task;
        } catch (...) {
            error = std::current_exception();
        }
        co_return T{};
    };
    T result = QCoro::waitFor(guarded(std::move(task), error));
    if (error)
        std::rethrow_exception(error);
    return result;
}

inline void run(QCoro::Task<> task)
{
    std::exception_ptr error;
    auto guarded = [](QCoro::Task<> task, std::exception_ptr& error) -> QCoro::Task<> {
        try {
            co_await task;
        } catch (...) {
            error = std::current_exception();
        }
    };
    QCoro::waitFor(guarded(std::move(task), error));
    if (error)
        std::rethrow_exception(error);
}

// A main window: the navigator with a stand-in home page, themed like the root.
struct Window {
    std::unique_ptr<Navigator> nav = std::make_unique<Navigator>();

    Window()
    {
        Appearance::instance()->applyTo(nav.get());
        nav->resize(1280, 800);
        nav->push(new QLabel(QStringLiteral("home")));
        nav->show();
    }

    template <class Page> Page* push(Page* page)
    {
        nav->push(page);
        QTest::qWait(20);
        return page;
    }

    QWidget* top() const { return nav->topRoute() ? nav->topRoute()->widget() : nullptr; }
    template <class T> T* topAs() const { return qobject_cast<T*>(top()); }
    // The dialog on top, when its object name is `name`.
    AIDialog* dialog(const QString& name) const
    {
        auto* d = topAs<AIDialog>();
        return d && d->objectName() == name ? d : nullptr;
    }
};

// The label of a dialog's content with the given object name.
inline QString labelText(QWidget* dialog, const QString& name)
{
    auto* label = dialog ? dialog->findChild<QLabel*>(name) : nullptr;
    return label ? label->text() : QString();
}

} // namespace aitest
