#pragma once

#include <QString>
#include <optional>

// Id of the logged-in user, process-wide. Absent until the first login, registration
// or restored login of the process; a logout leaves it as it is. Written and read on
// the UI thread only.
extern std::optional<QString> sessionUserId;
