#include "diagnostics.h"

#include <cstdio>
#include <cstring>

Q_LOGGING_CATEGORY(lcServer, "quorra.server", QtInfoMsg)

namespace diag {

namespace {

QtMessageHandler g_qtHandler = nullptr;

void handle(QtMsgType type, const QMessageLogContext& context, const QString& message)
{
    if (!context.category || std::strcmp(context.category, lcServer().categoryName()) != 0) {
        g_qtHandler(type, context, message);
        return;
    }
    // The text alone, without Qt's category prefix: the lines read as they always have.
    const QByteArray bytes = message.toUtf8();
    std::fprintf(stderr, "%s\n", bytes.constData());
    std::fflush(stderr);
}

} // namespace

void install(bool verbose)
{
    if (verbose)
        QLoggingCategory::setFilterRules(QStringLiteral("quorra.server.debug=true"));
    g_qtHandler = qInstallMessageHandler(handle);
}

} // namespace diag
