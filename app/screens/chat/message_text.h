#pragma once

// Texts the chat page derives from a message: its time, the shown file name and the
// file size.

#include "models/chat_message.h"

#include <QString>

namespace messageText {

// Hour and minute of the message's time stamp in local time, "09:05".
QString timeText(const ChatMessage& message);
// "512 B", "1.5 KB", "2.0 MB": tenths rounded to the nearest, halves up.
QString formatFileSize(qint64 bytes);
// The file name shown: the message's file name, "file" when it has none, without the
// ".enc" ending of a sealed upload (compared case-sensitively).
QString originalName(const ChatMessage& message);
// originalName as it is drawn: without format characters, so a direction override in
// the sender's name cannot make "fdp.desktop" read as a PDF.
QString shownName(const ChatMessage& message);
// What a screen reader says of the message's content.
QString accessibleContent(const ChatMessage& message);

} // namespace messageText
