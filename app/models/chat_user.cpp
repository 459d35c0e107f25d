#include "models/chat_user.h"

#include "core/json_fields.h"

#include <limits>

ChatUser ChatUser::fromJson(const Json& json)
{
    const FieldReader<RecordError> fields(json, "user object");

    // Only a missing or null "id" falls back to "user_id"; an empty "id" wins.
    QString id;
    if (auto v = fields.optString("id"))
        id = *v;
    else
        id = fields.optString("user_id").value_or(QString());

    // The server sends whole seconds; records keep local time.
    std::optional<QDateTime> lastSeen;
    if (const auto seconds = fields.optInt("last_seen")) {
        constexpr qint64 limit = std::numeric_limits<qint64>::max() / 1000;
        if (*seconds > limit || *seconds < -limit)
            fields.fail("last_seen", "a time in seconds within range");
        lastSeen = QDateTime::fromMSecsSinceEpoch(*seconds * 1000);
    }

    return ChatUser{
        .id = id,
        .username = fields.optString("username").value_or(QStringLiteral("Unknown")),
        .avatarUrl = fields.optString("avatar_url"),
        .publicKey = fields.optString("public_key"),
        .isOnline = fields.optBool("online").value_or(false),
        .lastSeen = lastSeen,
        .lastMessage = std::nullopt,
        .unreadCount = 0,
    };
}
