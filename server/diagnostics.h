#pragma once

// Diagnostic lines of the server, all in the "quorra.server" logging category:
// qCInfo/qCWarning/qCCritical are always written, qCDebug only with --verbose.
// Nothing secret (passwords, tokens, request bodies, WebSocket addresses with
// their token) is ever written here.

#include <QLoggingCategory>

Q_DECLARE_LOGGING_CATEGORY(lcServer)

namespace diag {

// Sends the category's lines to stderr, each as its bare text, and turns on its
// debug lines when `verbose` is set. Messages of other categories keep Qt's handling.
void install(bool verbose);

} // namespace diag
