#pragma once

#include <QString>
#include <optional>

// A conversation's preview line in the home page's rows: the start of its last
// message, no longer than a row can ever show. Kept cut and drawn cut, so a message of
// megabytes is neither stored again as its preview nor laid out on every repaint.
namespace previewText {

// More characters than the widest row shows in its preview font.
inline constexpr qsizetype kMaxLength = 512;

// The first kMaxLength characters of `text` (a surrogate pair is never split).
QString cut(const QString& text);
std::optional<QString> cut(const std::optional<QString>& text);

} // namespace previewText
