/*
 * Converts messages between ChatMessage and two ordered JSON forms, which differ only in the key
 * names for sender and recipient. It also maps the type and status enums to and from their wire
 * names. Names are looked up by position in fixed arrays, so each array's order must match its
 * enum's declaration order. Reading a row falls back to defaults when the type or status name is
 * unknown or missing.
 */
#include "models/chat_message.h"

#include "core/json_fields.h"
#include "core/session.h"

#include <array>

namespace {

constexpr std::array<const char*, 5> typeNames = {"text", "image", "voice", "video", "file"};
constexpr std::array<const char*, 5> statusNames = {"sending", "sent", "delivered", "read",
                                                    "failed"};

// Linear search where position i becomes Enum(i); e.g. "voice" at index 2 gives
// MessageType::voice. Matching is exact and case-sensitive.
template <class Enum, std::size_t N>
std::optional<Enum> fromName(const std::array<const char*, N>& names, const QString& name)
{
    for (std::size_t i = 0; i < N; ++i) {
        if (name == QLatin1String(names[i]))
            return Enum(i);
    }
    return std::nullopt;
}

// The enum named by a map value; nothing for null, non-strings and unknown names.
template <class Enum, std::size_t N>
std::optional<Enum> fromValue(const std::array<const char*, N>& names, const Json* value)
{
    if (!value || !value->is_string())
        return std::nullopt;
    return fromName<Enum>(names, QString::fromStdString(value->get_ref<const std::string&>()));
}

Json messageMap(const ChatMessage& m, const char* fromKey, const char* toKey)
{
    // The ordered object keeps insertion order, so both forms list the 13 keys in this sequence.
    Json map = Json::object();
    map["id"] = m.id.toStdString();
    map[fromKey] = m.from.toStdString();
    map[toKey] = m.to.toStdString();
    map["group_id"] = nullableJson(m.groupId);
    map["content"] = m.content.toStdString();
    map["msg_type"] = messageTypeName(m.type).toStdString();
    map["timestamp"] = m.timestamp.toMSecsSinceEpoch();
    map["status"] = messageStatusName(m.status).toStdString();
    map["file_name"] = nullableJson(m.fileName);
    map["file_size"] = nullableJson(m.fileSize);
    map["file_url"] = nullableJson(m.fileUrl);
    map["mime_type"] = nullableJson(m.mimeType);
    map["audio_duration"] = nullableJson(m.audioDuration);
    return map;
}

} // namespace

QString messageTypeName(MessageType type)
{
    // .at() throws std::out_of_range for a value cast outside the enum's five names.
    return QLatin1String(typeNames.at(std::size_t(type)));
}

std::optional<MessageType> messageTypeFromName(const QString& name)
{
    return fromName<MessageType>(typeNames, name);
}

QString messageStatusName(MessageStatus status)
{
    return QLatin1String(statusNames.at(std::size_t(status)));
}

std::optional<MessageStatus> messageStatusFromName(const QString& name)
{
    return fromName<MessageStatus>(statusNames, name);
}

QString messageStatusText(MessageStatus status)
{
    return QStringLiteral("MessageStatus.") + messageStatusName(status);
}

Json ChatMessage::toMap() const
{
    return messageMap(*this, "from_user", "to_user");
}

Json ChatMessage::toJson() const
{
    return messageMap(*this, "from", "to");
}

ChatMessage ChatMessage::fromMap(const Json& row)
{
    const FieldReader<RecordError> fields(row, "message row");
    const qint64 ms = fields.integer("timestamp");

    // A missing or unknown "msg_type" reads as text. A missing or unknown "status" reads as sent,
    // not the struct's default of sending; e.g. status "queued" gives MessageStatus::sent.
    return ChatMessage{
        .id = fields.string("id"),
        .from = fields.string("from_user"),
        .to = fields.string("to_user"),
        .groupId = fields.optString("group_id"),
        .content = fields.optString("content").value_or(QString()),
        .type =
            fromValue<MessageType>(typeNames, fields.find("msg_type")).value_or(MessageType::text),
        .timestamp = MessageTime::fromMSecsSinceEpoch(ms),
        .status = fromValue<MessageStatus>(statusNames, fields.find("status"))
                      .value_or(MessageStatus::sent),
        .fileName = fields.optString("file_name"),
        .fileSize = fields.optInt("file_size"),
        .fileUrl = fields.optString("file_url"),
        .mimeType = fields.optString("mime_type"),
        .audioDuration = fields.optInt("audio_duration"),
    };
}

bool ChatMessage::isImage() const
{
    // Also true for a file message whose MIME type starts with "image/", e.g. "image/png".
    return type == MessageType::image ||
           (mimeType && mimeType->startsWith(QLatin1String("image/")));
}

bool ChatMessage::isMine() const
{
    // False whenever sessionUserId is empty.
    return sessionUserId.has_value() && from == *sessionUserId;
}
