#pragma once

#include "models/record_json.h"

#include <QDateTime>
#include <QString>
#include <optional>

// One contact.
struct ChatUser {
    QString id{};
    QString username{};
    std::optional<QString> avatarUrl{};
    std::optional<QString> publicKey{}; // peer's Base64 X25519 public key
    bool isOnline = false;
    std::optional<QDateTime> lastSeen{};
    std::optional<QString> lastMessage{}; // preview line of the contact list
    int unreadCount = 0;

    // Builds a contact from the server's user object ("last_seen" in whole seconds).
    // Throws RecordError when a present value has the wrong type.
    static ChatUser fromJson(const Json& json);
};
