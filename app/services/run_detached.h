#pragma once

// Work that nobody awaits. A task that fails keeps its exception to itself, so an
// operation started and dropped would fail without a trace: runDetached starts the
// task and writes its failure as one diagnostic line in the given category, `what`
// followed by " failed: " and the error text.

#include <QCoro/QCoroTask>
#include <QLoggingCategory>
#include <QString>

void runDetached(QCoro::Task<void> task, const QLoggingCategory& category, QString what);
