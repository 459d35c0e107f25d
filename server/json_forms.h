#pragma once

// The JSON objects the server sends, shared by the HTTP API and the WebSocket hub.

#include "storage.h"

#include <nlohmann/json.hpp>

using Json = nlohmann::ordered_json;

namespace forms {

// {"id","name","owner_id","members","avatar_url"}
Json group(const GroupRecord& group);
// {"user_id","username","online","avatar_url"}: an entry of "online-users" and "presence".
Json presenceEntry(const UserRecord& user, bool online);
// Compact UTF-8 text; invalid UTF-8 is replaced rather than thrown on.
std::string dump(const Json& json);

} // namespace forms
