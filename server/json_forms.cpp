/*
 * Builds the ordered JSON objects sent for groups and presence entries, and turns JSON into text.
 */
#include "json_forms.h"

namespace forms {

namespace {

Json optionalText(const std::optional<std::string>& value)
{
    // An empty optional becomes JSON null, so avatar_url is always present.
    return value ? Json(*value) : Json(nullptr);
}

} // namespace

Json group(const GroupRecord& group)
{
    // Keys come out in the order set here, as Json is ordered_json.
    Json json = Json::object();
    json["id"] = group.id;
    json["name"] = group.name;
    json["owner_id"] = group.ownerId;
    json["members"] = group.members;
    json["avatar_url"] = optionalText(group.avatarUrl);
    return json;
}

Json presenceEntry(const UserRecord& user, bool online)
{
    Json json = Json::object();
    json["user_id"] = user.id;
    json["username"] = user.username;
    json["online"] = online;
    json["avatar_url"] = optionalText(user.avatarUrl);
    return json;
}

std::string dump(const Json& json)
{
    // Indent -1 gives one line, and false keeps non-ASCII characters unescaped.
    return json.dump(-1, ' ', false, Json::error_handler_t::replace);
}

} // namespace forms
