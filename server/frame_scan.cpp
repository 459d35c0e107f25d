/*
 * Validates a relayed frame's JSON in one pass and lists its top-level members as views into the
 * original text, without building a document. scanObject walks the outer object itself, decoding a
 * key only when it held an escape, and hands each member's value to skipValue, which checks nested
 * values with an explicit stack bounded by the depth limit. skipString, skipNumber and skipWord
 * check the grammar of single tokens; skipString also demands valid UTF-8 and correctly paired
 * surrogate escapes. decodeString turns an accepted literal back into UTF-8 and relies on that
 * earlier validation.
 */
#include "frame_scan.h"

#include <common/json_depth.h>
#include <cstdint>
#include <cstring>

namespace framescan {

namespace {

bool isSpace(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

int hexValue(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// Reads exactly four hex digits at `at`, most significant first: "00e9" gives 0xe9. False when
// fewer than four bytes remain or one of them is not a hex digit.
bool readHex4(std::string_view text, size_t at, unsigned& out)
{
    if (at + 4 > text.size())
        return false;
    out = 0;
    for (size_t i = at; i < at + 4; ++i) {
        const int v = hexValue(text[i]);
        if (v < 0)
            return false;
        out = out * 16 + unsigned(v);
    }
    return true;
}

// Length of the valid UTF-8 sequence starting at `i`, or 0.
size_t utf8Length(std::string_view text, size_t i)
{
    const auto byte = [&](size_t k) { return static_cast<unsigned char>(text[k]); };
    const unsigned char c = byte(i);
    size_t length;
    unsigned min;
    unsigned cp;
    // Lead bytes 0xc0, 0xc1 and those above 0xf4 fall through to 0. `min` is the smallest code
    // point each length may carry, so an overlong form such as 0xe0 0x80 0x80, which is zero in
    // three bytes, fails the check below.
    if (c >= 0xc2 && c <= 0xdf) {
        length = 2, min = 0x80, cp = c & 0x1f;
    } else if (c >= 0xe0 && c <= 0xef) {
        length = 3, min = 0x800, cp = c & 0x0f;
    } else if (c >= 0xf0 && c <= 0xf4) {
        length = 4, min = 0x10000, cp = c & 0x07;
    } else {
        return 0;
    }
    // A sequence cut short by the end of the text is refused rather than read past.
    if (i + length > text.size())
        return 0;
    for (size_t k = 1; k < length; ++k) {
        const unsigned char b = byte(i + k);
        if ((b & 0xc0) != 0x80)
            return 0;
        cp = (cp << 6) | (b & 0x3f);
    }
    // Refuses overlong forms, values above the Unicode range and surrogate halves written directly
    // as UTF-8.
    if (cp < min || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff))
        return 0;
    return length;
}

// Moves `i` past a string literal starting at its opening quote. `escaped` tells
// whether it held a backslash.
bool skipString(std::string_view text, size_t& i, bool& escaped)
{
    // On success `i` lands just past the closing quote; any false means the literal is malformed
    // or unterminated, and callers then give up on the whole text.
    escaped = false;
    ++i;
    while (i < text.size()) {
        // Plain bytes in bulk: the common case is long runs of them, passed eight at a
        // time while a word holds no quote, backslash, control or non-ASCII byte.
        const char* start = text.data() + i;
        const char* end = text.data() + text.size();
        const char* p = start;
        constexpr uint64_t ones = 0x0101010101010101ull;
        constexpr uint64_t high = ones * 0x80;
        while (end - p >= 8) {
            uint64_t word;
            std::memcpy(&word, p, 8);
            // Sets a byte's high bit when that byte is below 0x20: subtracting 0x20 borrows into
            // the high bit only for such bytes, and the `& ~word` drops bytes whose high bit was
            // already set, which `word & high` catches instead. Any hit stops the word loop; the
            // byte loop below then finds exactly where.
            const uint64_t control = (word - ones * 0x20) & ~word & high;
            if ((word & high) | control | jsondepth::detail::hasByte(word, '"') |
                jsondepth::detail::hasByte(word, '\\'))
                break;
            p += 8;
        }
        // Finishes byte by byte: the word that stopped the loop and the last seven bytes or fewer.
        while (p < end) {
            const auto c = static_cast<unsigned char>(*p);
            if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80)
                break;
            ++p;
        }
        i += size_t(p - start);
        if (i >= text.size())
            return false;
        const auto c = static_cast<unsigned char>(text[i]);
        if (c == '"') {
            ++i;
            return true;
        }
        if (c < 0x20)
            return false;
        // A non-ASCII byte must begin a valid UTF-8 sequence, which is then passed whole.
        if (c >= 0x80) {
            const size_t length = utf8Length(text, i);
            if (length == 0)
                return false;
            i += length;
            continue;
        }
        // A backslash.
        escaped = true;
        if (i + 1 >= text.size())
            return false;
        const char e = text[i + 1];
        if (e == 'u') {
            unsigned unit = 0;
            if (!readHex4(text, i + 2, unit))
                return false;
            i += 6;
            if (unit >= 0xdc00 && unit <= 0xdfff)
                return false; // a low surrogate alone
            if (unit >= 0xd800 && unit <= 0xdbff) {
                unsigned low = 0;
                if (i + 1 >= text.size() || text[i] != '\\' || text[i + 1] != 'u' ||
                    !readHex4(text, i + 2, low) || low < 0xdc00 || low > 0xdfff)
                    return false;
                i += 6;
            }
            continue;
        }
        // strchr also matches the terminating NUL of its own string, so a NUL after the backslash
        // needs this extra test.
        if (!std::strchr("\"\\/bfnrt", e) || e == '\0')
            return false;
        i += 2;
    }
    return false;
}

// Follows the JSON number grammar: no leading '+', either a single 0 or digits not starting with
// 0, then an optional fraction and exponent that each need a digit. For "01" it stops after the 0
// and leaves the 1 for the caller to refuse.
bool skipNumber(std::string_view text, size_t& i)
{
    const auto digit = [&](size_t k) {
        return k < text.size() && text[k] >= '0' && text[k] <= '9';
    };
    if (i < text.size() && text[i] == '-')
        ++i;
    if (!digit(i))
        return false;
    if (text[i] == '0') {
        ++i;
    } else {
        while (digit(i))
            ++i;
    }
    if (i < text.size() && text[i] == '.') {
        ++i;
        if (!digit(i))
            return false;
        while (digit(i))
            ++i;
    }
    if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
        ++i;
        if (i < text.size() && (text[i] == '+' || text[i] == '-'))
            ++i;
        if (!digit(i))
            return false;
        while (digit(i))
            ++i;
    }
    return true;
}

bool skipWord(std::string_view text, size_t& i, std::string_view word)
{
    // Callers only get here with `i` inside the text, so substr is in range; a shorter remainder
    // just compares unequal.
    if (text.substr(i, word.size()) != word)
        return false;
    i += word.size();
    return true;
}

void skipSpace(std::string_view text, size_t& i)
{
    while (i < text.size() && isSpace(text[i]))
        ++i;
}

// Moves `i` past an object member's key and its colon (with the spaces around them).
bool skipKey(std::string_view text, size_t& i, bool& escaped)
{
    skipSpace(text, i);
    if (i >= text.size() || text[i] != '"' || !skipString(text, i, escaped))
        return false;
    skipSpace(text, i);
    if (i >= text.size() || text[i] != ':')
        return false;
    ++i;
    return true;
}

// Moves `i` past one value of any kind, nesting at most `depthLeft` more levels;
// no recursion, so depth costs no stack.
bool skipValue(std::string_view text, size_t& i, int depthLeft)
{
    // Open containers: true for an object. A value is expected at `i`.
    std::vector<bool> open;
    // Each pass reads one value at `i`. Scalars go through the skip functions; a non-empty
    // container pushes its kind and loops back to read its first element, and the inner loop below
    // then pops every container the finished value closes.
    for (;;) {
        skipSpace(text, i);
        if (i >= text.size())
            return false;
        const char c = text[i];
        bool escaped = false;
        if (c == '{' || c == '[') {
            // The depth check comes before the empty test, so empty containers count too. With
            // maxDepth 2, scanObject passes 1 here: a member's value may be an object or an array,
            // but nothing inside it may be.
            if (int(open.size()) >= depthLeft)
                return false;
            ++i;
            skipSpace(text, i);
            // An empty container is complete at once and goes on to the closing loop like a
            // scalar.
            if (i < text.size() && text[i] == (c == '{' ? '}' : ']')) {
                ++i; // empty: a complete value
            } else {
                open.push_back(c == '{');
                // Inside an object a key and its colon come first, so the next pass again finds a
                // value at `i`.
                if (c == '{' && !skipKey(text, i, escaped))
                    return false;
                continue;
            }
        } else if (c == '"') {
            if (!skipString(text, i, escaped))
                return false;
        } else if (c == 't') {
            if (!skipWord(text, i, "true"))
                return false;
        } else if (c == 'f') {
            if (!skipWord(text, i, "false"))
                return false;
        } else if (c == 'n') {
            if (!skipWord(text, i, "null"))
                return false;
        } else if (!skipNumber(text, i)) {
            return false;
        }
        // A value is complete: close what it completes, or go on to the next one.
        for (;;) {
            if (open.empty())
                return true;
            skipSpace(text, i);
            if (i >= text.size())
                return false;
            const bool object = open.back();
            // After a comma an object needs another key, while an array's next element follows
            // directly.
            if (text[i] == ',') {
                ++i;
                if (object && !skipKey(text, i, escaped))
                    return false;
                break;
            }
            if (text[i] != (object ? '}' : ']'))
                return false;
            ++i;
            open.pop_back();
        }
    }
}

// Encodes one code point as one to four UTF-8 bytes, e.g. 0xe9 as 0xc3 0xa9.
void appendUtf8(std::string& out, unsigned cp)
{
    if (cp < 0x80) {
        out += char(cp);
    } else if (cp < 0x800) {
        out += char(0xc0 | (cp >> 6));
        out += char(0x80 | (cp & 0x3f));
    } else if (cp < 0x10000) {
        out += char(0xe0 | (cp >> 12));
        out += char(0x80 | ((cp >> 6) & 0x3f));
        out += char(0x80 | (cp & 0x3f));
    } else {
        out += char(0xf0 | (cp >> 18));
        out += char(0x80 | ((cp >> 12) & 0x3f));
        out += char(0x80 | ((cp >> 6) & 0x3f));
        out += char(0x80 | (cp & 0x3f));
    }
}

} // namespace

// The outer object is read here rather than by skipValue so that each member's key and value span
// can be recorded. A maxDepth below 1 leaves no room even for the outer object.
bool scanObject(std::string_view text, std::vector<Member>& members, int maxDepth)
{
    members.clear();
    size_t i = 0;
    skipSpace(text, i);
    if (i >= text.size() || text[i] != '{' || maxDepth < 1)
        return false;
    ++i;
    skipSpace(text, i);
    if (i < text.size() && text[i] == '}') {
        ++i;
    } else {
        for (;;) {
            skipSpace(text, i);
            if (i >= text.size() || text[i] != '"')
                return false;
            const size_t keyStart = i;
            bool escaped = false;
            if (!skipString(text, i, escaped))
                return false;
            Member member;
            member.rawKey = text.substr(keyStart, i - keyStart);
            // A key without escapes is its text between the quotes, copied as it stands.
            member.key = escaped ? decodeString(member.rawKey)
                                 : std::string(member.rawKey.substr(1, member.rawKey.size() - 2));
            skipSpace(text, i);
            if (i >= text.size() || text[i] != ':')
                return false;
            ++i;
            skipSpace(text, i);
            const size_t valueStart = i;
            if (!skipValue(text, i, maxDepth - 1))
                return false;
            // The value is a view into `text`, so `members` is only usable while the caller keeps
            // that text alive.
            member.value = text.substr(valueStart, i - valueStart);
            members.push_back(std::move(member));
            skipSpace(text, i);
            if (i >= text.size())
                return false;
            if (text[i] == ',') {
                ++i;
                continue;
            }
            if (text[i] != '}')
                return false;
            ++i;
            break;
        }
    }
    skipSpace(text, i);
    // Only white space may follow the object; any trailing text refuses the whole frame.
    return i == text.size();
}

bool isString(std::string_view text)
{
    size_t i = 0;
    bool escaped = false;
    // `i == text.size()` refuses anything after the closing quote, such as a second literal.
    return !text.empty() && text[0] == '"' && skipString(text, i, escaped) && i == text.size();
}

std::string decodeString(std::string_view literal)
{
    // Makes no checks: it assumes the escapes are well formed because scanObject accepted the
    // literal. Anything shorter than two bytes gives an empty string.
    std::string out;
    if (literal.size() < 2)
        return out;
    const std::string_view body = literal.substr(1, literal.size() - 2);
    out.reserve(body.size());
    for (size_t i = 0; i < body.size(); ++i) {
        // Runs without escapes in bulk: most text has none.
        const size_t next = body.find('\\', i);
        const size_t end = next == std::string_view::npos ? body.size() : next;
        out.append(body.data() + i, end - i);
        i = end;
        if (i >= body.size())
            break;
        const char e = body[++i];
        switch (e) {
        case 'b':
            out += '\b';
            break;
        case 'f':
            out += '\f';
            break;
        case 'n':
            out += '\n';
            break;
        case 'r':
            out += '\r';
            break;
        case 't':
            out += '\t';
            break;
        case 'u': {
            unsigned unit = 0;
            readHex4(body, i + 1, unit);
            i += 4;
            if (unit >= 0xd800 && unit <= 0xdbff) {
                unsigned low = 0;
                readHex4(body, i + 3, low);
                i += 6;
                unit = 0x10000 + ((unit - 0xd800) << 10) + (low - 0xdc00);
            }
            appendUtf8(out, unit);
            break;
        }
        default: // '"', '\\', '/'
            out += e;
        }
    }
    return out;
}

} // namespace framescan
