/*
 * Cuts preview text to kMaxLength UTF-16 units; when unit 512 is a high surrogate, only 511 are
 * kept.
 */
#include "core/preview_text.h"

namespace previewText {

QString cut(const QString& text)
{
    if (text.size() <= kMaxLength)
        return text;
    qsizetype length = kMaxLength;
    if (text.at(length - 1).isHighSurrogate())
        --length;
    return text.left(length);
}

std::optional<QString> cut(const std::optional<QString>& text)
{
    return text ? std::optional<QString>(cut(*text)) : std::nullopt;
}

} // namespace previewText
