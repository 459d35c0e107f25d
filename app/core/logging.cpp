/*
 * Defines the per-area logging categories the header declares, each named under the "quorra."
 * prefix.
 */
#include "core/logging.h"

Q_LOGGING_CATEGORY(lcWs, "quorra.ws")
Q_LOGGING_CATEGORY(lcE2e, "quorra.e2e")
Q_LOGGING_CATEGORY(lcDb, "quorra.db")
Q_LOGGING_CATEGORY(lcCall, "quorra.call")
Q_LOGGING_CATEGORY(lcConference, "quorra.conference")
Q_LOGGING_CATEGORY(lcAi, "quorra.ai")
Q_LOGGING_CATEGORY(lcAuth, "quorra.auth")
