/*
 * Wraps a task nobody awaits in a coroutine that awaits it and turns any exception into one log
 * line. Both runDetached overloads only start that wrapper and return at once.
 */
#include "services/run_detached.h"

#include <exception>

namespace {

// `what` null: an uncaught asynchronous error.
QCoro::Task<void> reportFailure(QCoro::Task<void> task, const QLoggingCategory& category,
                                QString what)
{
    QString error;
    try {
        co_await std::move(task);
    } catch (const std::exception& e) {
        error = QString::fromUtf8(e.what());
    } catch (...) {
        error = QStringLiteral("unknown error");
    }
    if (error.isNull())
        co_return;
    // The overload without a label passes a null string, so an unlabeled failure is logged as a
    // warning and a labeled one as a debug line.
    if (what.isNull())
        qCWarning(category).noquote() << QStringLiteral("Unhandled asynchronous error: ") + error;
    else
        qCDebug(category).noquote() << what + QStringLiteral(" failed: ") + error;
}

} // namespace

void runDetached(QCoro::Task<void> task, const QLoggingCategory& category, QString what)
{
    reportFailure(std::move(task), category, std::move(what));
}

void runDetached(QCoro::Task<void> task, const QLoggingCategory& category)
{
    reportFailure(std::move(task), category, QString());
}
