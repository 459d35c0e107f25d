#pragma once

// Work that nobody awaits. A task that fails keeps its exception to itself, so an
// operation started and dropped would fail without a trace: runDetached starts the
// task and writes its failure as one diagnostic line in the given category, `what`
// followed by " failed: " and the error text; without `what`, as an uncaught
// asynchronous error ("Unhandled asynchronous error: " and the error text, a warning),
// for operations whose failure is nobody's to handle.

#include <QCoro/QCoroTask>
#include <QLoggingCategory>
#include <QString>

void runDetached(QCoro::Task<void> task, const QLoggingCategory& category, QString what);
void runDetached(QCoro::Task<void> task, const QLoggingCategory& category);

// The same for a task with a result, which nobody reads.
template <class T>
void runDetached(QCoro::Task<T> task, const QLoggingCategory& category, QString what)
{
    runDetached([](QCoro::Task<T> started) -> QCoro::Task<void> { co_await std::move(started); }(
                                               std::move(task)),
                category, std::move(what));
}
