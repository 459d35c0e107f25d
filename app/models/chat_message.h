#pragma once

#include "models/message_time.h"
#include "models/record_json.h"

#include <QDateTime>
#include <QString>
#include <optional>

enum class MessageType { text, image, voice, video, file };

enum class MessageStatus { sending, sent, delivered, read, failed };

// "text", "image", ...: the name stored in the database and sent on the wire.
QString messageTypeName(MessageType type);
// The type with the given name, or nothing when no type has that name.
std::optional<MessageType> messageTypeFromName(const QString& name);

// "sending", "sent", ...: the name stored in the database and sent on the wire.
QString messageStatusName(MessageStatus status);
std::optional<MessageStatus> messageStatusFromName(const QString& name);
// "MessageStatus.sent": the form used in diagnostics.
QString messageStatusText(MessageStatus status);

// One message. Build it with designated initialisers in field order, e.g.
//   ChatMessage{.id = id, .from = me, .to = peer, .content = text,
//               .type = MessageType::text, .status = MessageStatus::sending}
// `timestamp` defaults to the current local time, `groupId` to absent.
struct ChatMessage {
    QString id{};
    QString from{};
    QString to{};
    std::optional<QString> groupId{};
    QString content{};
    MessageType type = MessageType::text;
    MessageTime timestamp{};
    MessageStatus status = MessageStatus::sending;
    std::optional<QString> fileName{};
    std::optional<qint64> fileSize{};
    std::optional<QString> fileUrl{};
    std::optional<QString> mimeType{};
    std::optional<qint64> audioDuration{};

    // Database row: 13 keys, "from_user"/"to_user", absent fields as null.
    Json toMap() const;
    // Wire form: as toMap() but with "from"/"to".
    Json toJson() const;
    // Builds a message from a database row. Throws RecordError when "id",
    // "from_user", "to_user" are not strings, "timestamp" is not an integer, or
    // another present value has the wrong type.
    static ChatMessage fromMap(const Json& row);

    bool isImage() const;
    // Whether the logged-in user (sessionUserId) sent this message.
    bool isMine() const;
};
