#pragma once

// How deeply a JSON text nests, found without parsing it. nlohmann's parser, and
// the copies and dumps of what it builds, recurse once per level, so a few hundred
// kilobytes of "[[[[" from outside would exhaust the stack. Text from outside is
// checked here before it is parsed.

#include <cstddef>
#include <string_view>

namespace jsondepth {

// Deepest nesting accepted from outside; real bodies and frames use a handful of levels.
inline constexpr int kMaxDepth = 64;

// Whether no array or object in `text` lies more than `maxDepth` levels deep (the
// outermost value is level 1). Brackets inside strings do not count, and a backslash
// inside a string escapes the character after it. One pass without recursion, safe on
// any bytes: wherever the text is valid JSON up to a point, the depth counted here is
// the parser's, and what is not JSON is left to the parser to reject.
constexpr bool within(std::string_view text, int maxDepth = kMaxDepth) noexcept
{
    int depth = 0;
    bool inString = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (inString) {
            if (c == '\\')
                ++i;
            else if (c == '"')
                inString = false;
        } else if (c == '"') {
            inString = true;
        } else if (c == '[' || c == '{') {
            if (++depth > maxDepth)
                return false;
        } else if ((c == ']' || c == '}') && depth > 0) {
            --depth;
        }
    }
    return true;
}

} // namespace jsondepth
