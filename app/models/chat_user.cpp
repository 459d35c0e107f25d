#include "models/chat_user.h"

#include "models/record_fields_p.h"

#include <limits>

using namespace record_fields;

ChatUser ChatUser::fromJson(const Json& json)
{
    requireObject(json, "user object");

    // Only a missing or null "id" falls back to "user_id"; an empty "id" wins.
    QString id;
    if (auto v = nullableString(json, "id"))
        id = *v;
    else
        id = nullableString(json, "user_id").value_or(QString());

    const Json& online = at(json, "online");
    if (!online.is_null() && !online.is_boolean())
        fail("online", "a boolean or null");

    // The server sends whole seconds; records keep local time.
    std::optional<QDateTime> lastSeen;
    if (const auto seconds = nullableInt(json, "last_seen")) {
        constexpr qint64 limit = std::numeric_limits<qint64>::max() / 1000;
        if (*seconds > limit || *seconds < -limit)
            fail("last_seen", "a time in seconds within range");
        lastSeen = QDateTime::fromMSecsSinceEpoch(*seconds * 1000);
    }

    return ChatUser{
        .id = id,
        .username = nullableString(json, "username").value_or(QStringLiteral("Unknown")),
        .avatarUrl = nullableString(json, "avatar_url"),
        .publicKey = nullableString(json, "public_key"),
        .isOnline = online.is_boolean() && online.get<bool>(),
        .lastSeen = lastSeen,
        .lastMessage = std::nullopt,
        .unreadCount = 0,
    };
}
