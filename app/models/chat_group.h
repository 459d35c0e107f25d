#pragma once

#include "models/record_json.h"

#include <QString>
#include <QStringList>
#include <optional>

// One group chat.
struct ChatGroup {
    QString id{};
    QString name{};
    QString ownerId{};
    QStringList members{}; // user ids
    std::optional<QString> avatarUrl{};
    std::optional<QString> lastMessage{}; // preview line of the group list
    int unreadCount = 0;

    // Builds a group from the server's group object. Member ids are taken in their
    // text form (numbers become decimal text). Throws RecordError when "members" is
    // present but not a list, or another present value has the wrong type.
    static ChatGroup fromJson(const Json& json);
};
