/*
 * Holds the definition of the process-wide logged-in user id.
 */
#include "core/session.h"

std::optional<QString> sessionUserId;
