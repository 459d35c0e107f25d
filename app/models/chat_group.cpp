/*
 * Builds a ChatGroup from a server group object and turns each member id into text. The preview
 * line and unread count are never read from the input; they start empty and zero.
 */
#include "models/chat_group.h"

#include "core/json_fields.h"

namespace {

// Text form of one member id: strings as they are, numbers as decimal text.
QString memberText(const Json& value)
{
    // A string gives its own text, because dump() would wrap it in quotes.
    if (value.is_string())
        return QString::fromStdString(value.get_ref<const std::string&>());
    return QString::fromStdString(value.dump());
}

} // namespace

ChatGroup ChatGroup::fromJson(const Json& json)
{
    const FieldReader<RecordError> fields(json, "group object");

    QStringList members;
    if (const Json* list = fields.find("members")) {
        if (!list->is_array())
            fields.fail("members", "list");
        members.reserve(qsizetype(list->size()));
        for (const Json& member : *list)
            members << memberText(member);
    }

    // A missing "id", "name" or "owner_id" becomes an empty string, not an error.
    return ChatGroup{
        .id = fields.optString("id").value_or(QString()),
        .name = fields.optString("name").value_or(QString()),
        .ownerId = fields.optString("owner_id").value_or(QString()),
        .members = members,
        .avatarUrl = fields.optString("avatar_url"),
        .lastMessage = std::nullopt,
        .unreadCount = 0,
    };
}
