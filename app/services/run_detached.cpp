#include "services/run_detached.h"

#include <exception>

namespace {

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
    if (!error.isNull())
        qCDebug(category).noquote() << what + QStringLiteral(" failed: ") + error;
}

} // namespace

void runDetached(QCoro::Task<void> task, const QLoggingCategory& category, QString what)
{
    reportFailure(std::move(task), category, std::move(what));
}
