#include "screens/chat/message_text.h"

#include "core/safe_files.h"

namespace messageText {

QString timeText(const ChatMessage& message)
{
    return message.timestamp.toLocalTime().toString(QStringLiteral("HH:mm"));
}

namespace {

// `bytes` / `unit` in tenths, rounded to the nearest with halves up. The whole units
// and the remainder are scaled apart: a peer's size may be near the top of qint64.
QString tenths(qint64 bytes, qint64 unit, const char* suffix)
{
    const qint64 t = bytes / unit * 10 + (bytes % unit * 20 + unit) / (unit * 2);
    return QStringLiteral("%1.%2 %3").arg(t / 10).arg(t % 10).arg(QLatin1String(suffix));
}

} // namespace

QString formatFileSize(qint64 bytes)
{
    if (bytes < 1024)
        return QStringLiteral("%1 B").arg(bytes);
    if (bytes < 1048576)
        return tenths(bytes, 1024, "KB");
    return tenths(bytes, 1048576, "MB");
}

QString originalName(const ChatMessage& message)
{
    QString name = message.fileName.value_or(QStringLiteral("file"));
    if (name.endsWith(QLatin1String(".enc")))
        name.chop(4);
    return name;
}

QString shownName(const ChatMessage& message)
{
    return withoutFormatCharacters(originalName(message));
}

QString accessibleContent(const ChatMessage& message)
{
    if (message.type == MessageType::file && message.fileUrl)
        return message.content + QLatin1Char(' ') + shownName(message);
    if (message.type == MessageType::voice)
        return message.content + QStringLiteral(" %1\"").arg(message.audioDuration.value_or(0));
    return message.content;
}

} // namespace messageText
