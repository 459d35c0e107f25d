/*
 * Builds the server's WebSocket, API and file addresses from one host and port, read from the
 * environment on each call.
 */
#include "core/app_constants.h"

#include <QtGlobal>

namespace {

QString hostAndPort()
{
    QString host = qEnvironmentVariable("QUORRA_SERVER_HOST");
    if (host.isEmpty())
        host = QStringLiteral("127.0.0.1");
    bool ok = false;
    const int port = qEnvironmentVariableIntValue("QUORRA_SERVER_PORT", &ok);
    // A port that is unset, unparsable or outside 1..65535, e.g. 0 or 70000, falls back to 8888.
    return host + QLatin1Char(':') + QString::number(ok && port > 0 && port <= 65535 ? port : 8888);
}

} // namespace

QString AppConstants::wsUrl()
{
    return QStringLiteral("ws://") + hostAndPort() + QStringLiteral("/ws");
}

QString AppConstants::apiUrl()
{
    return QStringLiteral("http://") + hostAndPort() + QStringLiteral("/api");
}

QString AppConstants::fileBaseUrl()
{
    return QStringLiteral("http://") + hostAndPort();
}
