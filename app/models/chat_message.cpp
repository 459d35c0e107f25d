#include "models/chat_message.h"

#include "core/session.h"
#include "models/record_fields_p.h"

#include <array>

using namespace record_fields;

namespace {

constexpr std::array<const char*, 5> typeNames = {"text", "image", "voice", "video", "file"};
constexpr std::array<const char*, 5> statusNames = {"sending", "sent", "delivered", "read",
                                                    "failed"};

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
std::optional<Enum> fromValue(const std::array<const char*, N>& names, const Json& value)
{
    if (!value.is_string())
        return std::nullopt;
    return fromName<Enum>(names, QString::fromStdString(value.get_ref<const std::string&>()));
}

Json messageMap(const ChatMessage& m, const char* fromKey, const char* toKey)
{
    Json map = Json::object();
    map["id"] = m.id.toStdString();
    map[fromKey] = m.from.toStdString();
    map[toKey] = m.to.toStdString();
    map["group_id"] = optionalString(m.groupId);
    map["content"] = m.content.toStdString();
    map["msg_type"] = messageTypeName(m.type).toStdString();
    map["timestamp"] = m.timestamp.toMSecsSinceEpoch();
    map["status"] = messageStatusName(m.status).toStdString();
    map["file_name"] = optionalString(m.fileName);
    map["file_size"] = optionalInt(m.fileSize);
    map["file_url"] = optionalString(m.fileUrl);
    map["mime_type"] = optionalString(m.mimeType);
    map["audio_duration"] = optionalInt(m.audioDuration);
    return map;
}

} // namespace

QString messageTypeName(MessageType type)
{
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
    requireObject(row, "message row");
    const Json& content = at(row, "content");
    if (!content.is_null() && !content.is_string())
        fail("content", "a string or null");
    const Json& timestamp = at(row, "timestamp");
    if (!timestamp.is_number_integer())
        fail("timestamp", "an integer");
    const auto ms = nullableInt(row, "timestamp");

    return ChatMessage{
        .id = requiredString(row, "id"),
        .from = requiredString(row, "from_user"),
        .to = requiredString(row, "to_user"),
        .groupId = nullableString(row, "group_id"),
        .content = content.is_null()
                       ? QString()
                       : QString::fromStdString(content.get_ref<const std::string&>()),
        .type = fromValue<MessageType>(typeNames, at(row, "msg_type")).value_or(MessageType::text),
        .timestamp = QDateTime::fromMSecsSinceEpoch(*ms),
        .status =
            fromValue<MessageStatus>(statusNames, at(row, "status")).value_or(MessageStatus::sent),
        .fileName = nullableString(row, "file_name"),
        .fileSize = nullableInt(row, "file_size"),
        .fileUrl = nullableString(row, "file_url"),
        .mimeType = nullableString(row, "mime_type"),
        .audioDuration = nullableInt(row, "audio_duration"),
    };
}

bool ChatMessage::isImage() const
{
    return type == MessageType::image ||
           (mimeType && mimeType->startsWith(QLatin1String("image/")));
}

bool ChatMessage::isMine() const
{
    return sessionUserId.has_value() && from == *sessionUserId;
}
