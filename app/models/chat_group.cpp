#include "models/chat_group.h"

#include "models/record_fields_p.h"

using namespace record_fields;

namespace {

// Text form of one member id: strings as they are, numbers as decimal text.
QString memberText(const Json& value)
{
    if (value.is_string())
        return QString::fromStdString(value.get_ref<const std::string&>());
    return QString::fromStdString(value.dump());
}

} // namespace

ChatGroup ChatGroup::fromJson(const Json& json)
{
    requireObject(json, "group object");

    QStringList members;
    const Json& list = at(json, "members");
    if (!list.is_null()) {
        if (!list.is_array())
            fail("members", "a list or null");
        members.reserve(qsizetype(list.size()));
        for (const Json& member : list)
            members << memberText(member);
    }

    return ChatGroup{
        .id = nullableString(json, "id").value_or(QString()),
        .name = nullableString(json, "name").value_or(QString()),
        .ownerId = nullableString(json, "owner_id").value_or(QString()),
        .members = members,
        .avatarUrl = nullableString(json, "avatar_url"),
        .lastMessage = std::nullopt,
        .unreadCount = 0,
    };
}
