#pragma once

// How deeply a JSON text nests, found without parsing it. nlohmann's parser, and
// the copies and dumps of what it builds, recurse once per level, so a few hundred
// kilobytes of "[[[[" from outside would exhaust the stack. Text from outside is
// checked here before it is parsed.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <type_traits>

namespace jsondepth {

// Deepest nesting accepted from outside; real bodies and frames use a handful of levels.
inline constexpr int kMaxDepth = 64;

namespace detail {

// Nonzero when a byte of `word` is `c`: exact as a yes or no, not as to which byte.
constexpr std::uint64_t hasByte(std::uint64_t word, unsigned char c) noexcept
{
    constexpr std::uint64_t ones = 0x0101010101010101ull;
    const std::uint64_t x = word ^ (ones * c);
    return (x - ones) & ~x & (ones * 0x80);
}

} // namespace detail

// Whether no array or object in `text` lies more than `maxDepth` levels deep (the
// outermost value is level 1). Brackets inside strings do not count, and a backslash
// inside a string escapes the character after it. One pass without recursion, safe on
// any bytes: wherever the text is valid JSON up to a point, the depth counted here is
// the parser's, and what is not JSON is left to the parser to reject.
constexpr bool within(std::string_view text, int maxDepth = kMaxDepth) noexcept
{
    int depth = 0;
    bool inString = false;
    const std::size_t size = text.size();
    for (std::size_t i = 0; i < size; ++i) {
        if (!std::is_constant_evaluated()) {
            // Runs with nothing that counts here pass eight bytes at a time: a frame is
            // mostly long text. ('[' and ']' are '{' and '}' without the 0x20 bit.)
            constexpr std::uint64_t caseBit = 0x2020202020202020ull;
            while (i + 8 <= size) {
                std::uint64_t word;
                std::memcpy(&word, text.data() + i, 8);
                const std::uint64_t found =
                    inString ? detail::hasByte(word, '"') | detail::hasByte(word, '\\')
                             : detail::hasByte(word, '"') | detail::hasByte(word | caseBit, '{') |
                                   detail::hasByte(word | caseBit, '}');
                if (found)
                    break;
                i += 8;
            }
            if (i >= size)
                break;
        }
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
