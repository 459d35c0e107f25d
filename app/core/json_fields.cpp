#include "core/json_fields.h"

#include <common/json_depth.h>

#include <charconv>
#include <cstdint>
#include <cstring>
#include <limits>

namespace json_fields {

namespace {

// The quick path of parse(): nothing when the text is not a flat object of plain values
// (the full parser then decides). It accepts only what Json::parse accepts and builds
// the value that parser would build.
class FlatReader {
public:
    explicit FlatReader(std::string_view text) : m_p(text.data()), m_end(text.data() + text.size())
    {
    }

    std::optional<Json> object()
    {
        skipSpace();
        if (!take('{'))
            return std::nullopt;
        Json result = Json::object();
        auto& fields = result.get_ref<Json::object_t&>();
        fields.reserve(16); // a chat payload has 13 fields: built without regrowing
        skipSpace();
        if (!take('}')) {
            while (true) {
                skipSpace();
                std::string key;
                if (!string(key))
                    return std::nullopt;
                skipSpace();
                if (!take(':'))
                    return std::nullopt;
                skipSpace();
                Json value;
                if (!scalar(value))
                    return std::nullopt;
                // A repeated key: the full parser's rule decides.
                if (!fields.emplace(std::move(key), std::move(value)).second)
                    return std::nullopt;
                skipSpace();
                if (take('}'))
                    break;
                if (!take(','))
                    return std::nullopt;
            }
        }
        skipSpace();
        if (m_p != m_end)
            return std::nullopt;
        return result;
    }

private:
    bool take(char c)
    {
        if (m_p == m_end || *m_p != c)
            return false;
        ++m_p;
        return true;
    }

    void skipSpace()
    {
        while (m_p != m_end && (*m_p == ' ' || *m_p == '\t' || *m_p == '\n' || *m_p == '\r'))
            ++m_p;
    }

    // Nonzero when a byte of word ends a run of plain string text: '"', '\\', a control
    // character or a byte beyond ASCII. Exact as a yes or no, not as to which byte.
    static std::uint64_t stopsText(std::uint64_t word)
    {
        constexpr std::uint64_t ones = 0x0101010101010101ull;
        constexpr std::uint64_t high = ones * 0x80;
        const auto zeroByte = [](std::uint64_t x) { return (x - ones) & ~x & high; };
        const std::uint64_t below20 = (word - ones * 0x20) & ~word & high;
        return zeroByte(word ^ (ones * '"')) | zeroByte(word ^ (ones * '\\')) | below20 |
               (word & high);
    }

    // The character of an escape: 0 for \u (left to the full parser) and non-escapes.
    static char unescaped(char c)
    {
        switch (c) {
        case '"': return '"';
        case '\\': return '\\';
        case '/': return '/';
        case 'b': return '\b';
        case 'f': return '\f';
        case 'n': return '\n';
        case 'r': return '\r';
        case 't': return '\t';
        default: return 0;
        }
    }

    static bool endsRun(unsigned char c) { return c == '"' || c == '\\' || c < 0x20 || c >= 0x80; }

    // ASCII text with the escapes other than \u. Its end is found first, so the text is
    // built in one piece rather than grown at every escape (a payload in a frame has
    // dozens).
    bool string(std::string& out)
    {
        if (!take('"'))
            return false;
        const char* start = m_p;
        size_t escapes = 0;
        while (true) {
            // Plain text passes eight bytes at a time: a chat frame is mostly its
            // payload's text.
            while (m_end - m_p >= 8) {
                std::uint64_t word;
                std::memcpy(&word, m_p, 8);
                if (stopsText(word))
                    break;
                m_p += 8;
            }
            while (m_p != m_end && !endsRun(static_cast<unsigned char>(*m_p)))
                ++m_p;
            if (m_p == m_end)
                return false;
            if (*m_p == '"')
                break;
            if (*m_p != '\\' || m_end - m_p < 2 || !unescaped(m_p[1]))
                return false;
            m_p += 2;
            ++escapes;
        }
        const char* end = m_p++;
        if (escapes == 0) {
            out.assign(start, size_t(end - start));
            return true;
        }
        out.resize(size_t(end - start) - escapes);
        char* o = out.data();
        for (const char* p = start; p != end; ++p)
            *o++ = *p == '\\' ? unescaped(*++p) : *p;
        return true;
    }

    bool word(const char* w, Json value, Json& out)
    {
        const size_t n = std::strlen(w);
        if (size_t(m_end - m_p) < n || std::memcmp(m_p, w, n) != 0)
            return false;
        m_p += n;
        out = std::move(value);
        return true;
    }

    bool scalar(Json& out)
    {
        if (m_p == m_end)
            return false;
        switch (*m_p) {
        case '"': {
            std::string text;
            if (!string(text))
                return false;
            out = std::move(text);
            return true;
        }
        case 't': return word("true", true, out);
        case 'f': return word("false", false, out);
        case 'n': return word("null", nullptr, out);
        default: return integer(out);
        }
    }

    // Integers as the full parser types them: unsigned unless negative.
    bool integer(Json& out)
    {
        const char* start = m_p;
        const bool negative = take('-');
        const char* digits = m_p;
        while (m_p != m_end && *m_p >= '0' && *m_p <= '9')
            ++m_p;
        const size_t count = size_t(m_p - digits);
        if (count == 0 || (count > 1 && *digits == '0') || count > 18)
            return false; // not a number, a leading zero, or maybe beyond 64 bits
        if (m_p != m_end && (*m_p == '.' || *m_p == 'e' || *m_p == 'E'))
            return false;
        std::int64_t value = 0;
        if (std::from_chars(start, m_p, value).ec != std::errc())
            return false;
        if (negative)
            out = value;
        else
            out = std::uint64_t(value);
        return true;
    }

    const char* m_p;
    const char* m_end;
};

} // namespace

Json parse(std::string_view text)
{
    if (std::optional<Json> flat = FlatReader(text).object())
        return std::move(*flat);
    return Json::parse(text);
}

std::optional<Json> parseBounded(std::string_view text)
{
    if (std::optional<Json> flat = FlatReader(text).object())
        return flat;
    if (!jsondepth::within(text))
        return std::nullopt;
    return Json::parse(text);
}

std::string describe(const std::string& what, const char* key, const Json* value, const char* want)
{
    std::string text = what.empty() ? std::string() : what + ": ";
    text += '"';
    text += key;
    text += "\" is ";
    text += value ? value->type_name() : "missing";
    text += ", expected ";
    text += want;
    return text;
}

std::optional<qint64> toInt64(const Json& value)
{
    if (value.is_number_unsigned()) {
        const auto u = value.get<std::uint64_t>();
        if (u > std::uint64_t(std::numeric_limits<qint64>::max()))
            return std::nullopt;
        return qint64(u);
    }
    if (value.is_number_integer())
        return value.get<qint64>();
    return std::nullopt;
}

Decoded decode(const Json* payload, bool wantList, const char* what)
{
    const char* want = wantList ? "list" : "object";
    Decoded result;
    if (!payload || payload->is_null()) {
        result.value = wantList ? Json::array() : Json::object();
        return result;
    }
    if (payload->is_string()) {
        try {
            std::optional<Json> parsed = parseBounded(payload->get_ref<const std::string&>());
            if (!parsed) {
                result.error = std::string(what) + " is nested too deeply";
                return result;
            }
            result.value = std::move(*parsed);
        } catch (const Json::parse_error& e) {
            result.error = std::string(what) + " is not JSON text: " + e.what();
            return result;
        }
    } else {
        result.value = *payload;
    }
    if (wantList ? !result.value.is_array() : !result.value.is_object())
        result.error = std::string(what) + " is " + result.value.type_name() + ", expected " + want;
    return result;
}

} // namespace json_fields
