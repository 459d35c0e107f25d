/*
 * Starts a coroutine whose result nobody awaits, and logs through qDebug any exception it ends
 * with, as the label followed by "failed:" and the message.
 */
#include "core/run_detached.h"

#include <QDebug>
#include <exception>

namespace {

QCoro::Task<void> reportFailure(QCoro::Task<void> task, QString what)
{
    try {
        co_await std::move(task);
    } catch (const std::exception& e) {
        qDebug().noquote() << what + QStringLiteral(" failed: ") + QString::fromUtf8(e.what());
    } catch (...) {
        qDebug().noquote() << what + QStringLiteral(" failed: unknown error");
    }
}

} // namespace

void runDetached(QCoro::Task<void> task, QString what)
{
    reportFailure(std::move(task), std::move(what));
}
