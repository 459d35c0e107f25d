/*
 * Captures log messages process-wide. One shared handler appends each message text to a shared
 * list and then forwards the message to the handler that was installed before it. Nested captures
 * share that list: the first one built clears the list and installs the handler, and the last one
 * destroyed restores the previous handler.
 */
#include "diagnostics.h"

#include <QMutex>
#include <QtGlobal>

namespace {

QMutex mutex;
QStringList captured;
QtMessageHandler previous = nullptr;
int depth = 0;

void handler(QtMsgType type, const QMessageLogContext& context, const QString& message)
{
    {
        QMutexLocker lock(&mutex);
        captured << message;
    }
    // Forwarding keeps captured messages visible in the normal test output.
    if (previous)
        previous(type, context, message);
}

} // namespace

DiagnosticCapture::DiagnosticCapture()
{
    QMutexLocker lock(&mutex);
    if (depth++ == 0) {
        captured.clear();
        previous = qInstallMessageHandler(handler);
    }
}

DiagnosticCapture::~DiagnosticCapture()
{
    QMutexLocker lock(&mutex);
    if (--depth == 0)
        qInstallMessageHandler(previous);
}

QStringList DiagnosticCapture::lines() const
{
    QMutexLocker lock(&mutex);
    return captured;
}

bool DiagnosticCapture::containsPrefix(const QString& prefix) const
{
    const QStringList all = lines();
    return std::any_of(all.begin(), all.end(), [&](const QString& l) { return l.startsWith(prefix); });
}

void DiagnosticCapture::clear()
{
    QMutexLocker lock(&mutex);
    captured.clear();
}
