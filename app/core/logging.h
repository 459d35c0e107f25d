#pragma once

// One logging category per area of the application. A diagnostic is one line written
// with qCDebug/qCWarning on its area's category, with its exact text; tests capture the
// lines through qInstallMessageHandler. The local server has categories of its own.

#include <QLoggingCategory>

Q_DECLARE_LOGGING_CATEGORY(lcWs)         // "quorra.ws": the chat connection and its frames
Q_DECLARE_LOGGING_CATEGORY(lcE2e)        // "quorra.e2e": keys and message encryption
Q_DECLARE_LOGGING_CATEGORY(lcDb)         // "quorra.db": the local databases
Q_DECLARE_LOGGING_CATEGORY(lcCall)       // "quorra.call": one-to-one calls
Q_DECLARE_LOGGING_CATEGORY(lcConference) // "quorra.conference": group conferences
Q_DECLARE_LOGGING_CATEGORY(lcAi)         // "quorra.ai": the AI assistant
Q_DECLARE_LOGGING_CATEGORY(lcAuth)       // "quorra.auth": login, registration, user look-up
