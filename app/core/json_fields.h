#pragma once

// Typed reads of JSON objects: records, database rows, frames and their payloads.
//
// A missing or null key reads as absent; a present value of another type is an error.
// The error's kind is the caller's (Error is built from a std::string: RecordError for
// records and rows, FrameError for frames, ...), and its text names the object being
// read, the key, the type found and the type wanted, e.g.
//   contacts row: "unread_count" is string, expected integer
//
// A "payload" arrives as JSON text or as the value itself. decodePayload() has one
// policy for it: absent or null is empty, text is parsed, and whatever then is not of
// the wanted shape (an object unless a list is asked for) is an error, never an empty
// value, so a malformed frame is reported instead of being read as one without fields.

#include <QString>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

using Json = nlohmann::ordered_json;

namespace json_fields {

// The error text: "<what>: "<key>" is <found>, expected <want>", without "<what>: "
// when what is empty; found is "missing" for a key that is not there.
std::string describe(const std::string& what, const char* key, const Json* value, const char* want);

// value as a signed 64-bit integer; nothing for non-integers (doubles included) and
// for unsigned values beyond its range.
std::optional<qint64> toInt64(const Json& value);

// JSON text parsed as Json::parse parses it: the same value, and the same exception for
// text that is not JSON. Flat objects whose values are strings, integers, booleans or
// null (chat frames and their payloads) take a quicker path; anything else (nesting,
// fractions, \u escapes, bytes beyond ASCII, repeated keys, errors) goes to Json::parse.
Json parse(std::string_view text);

// parse() for text from outside: nothing when it nests deeper than jsondepth::kMaxDepth
// (the full parser recurses once per level). A flat object is read without counting:
// the quick path does not recurse.
std::optional<Json> parseBounded(std::string_view text);

// The payload decoded with the policy above; the error text on failure.
struct Decoded {
    Json value;
    std::string error;
};
Decoded decode(const Json* payload, bool wantList, const char* what);

} // namespace json_fields

template <class Error> class FieldReader {
public:
    // object must be a JSON object; anything else throws Error ("<what> is array,
    // expected object"). The reader refers to object, which must outlive it.
    explicit FieldReader(const Json& object, std::string what = {})
        : m_object(object), m_what(std::move(what))
    {
        if (!object.is_object())
            throw Error(m_what.empty()
                            ? std::string("value is ") + object.type_name() + ", expected object"
                            : m_what + " is " + object.type_name() + ", expected object");
    }
    FieldReader(const Json&&, std::string = {}) = delete; // would refer to a dead temporary

    const Json& object() const { return m_object; }

    // The value under key; nullptr when the key is missing or null.
    const Json* find(const char* key) const
    {
        // The fields in order, the key's length taken once: the object's own find
        // measures the key again for every field it passes.
        const std::string_view name(key);
        for (const auto& [fieldName, value] : m_object.get_ref<const Json::object_t&>()) {
            if (fieldName == name)
                return value.is_null() ? nullptr : &value;
        }
        return nullptr;
    }

    std::optional<QString> optString(const char* key) const
    {
        const std::optional<std::string_view> text = optText(key);
        if (!text)
            return std::nullopt;
        return QString::fromUtf8(text->data(), qsizetype(text->size()));
    }

    // optString() as the UTF-8 the object holds, without a copy: valid while it lives.
    std::optional<std::string_view> optText(const char* key) const
    {
        const Json* v = find(key);
        if (!v)
            return std::nullopt;
        if (!v->is_string())
            fail(key, "string");
        return std::string_view(v->get_ref<const std::string&>());
    }

    // Any JSON integer within the signed 64-bit range; a double (even 3.0) is an error.
    std::optional<qint64> optInt(const char* key) const
    {
        const Json* v = find(key);
        if (!v)
            return std::nullopt;
        const auto value = json_fields::toInt64(*v);
        if (!value)
            fail(key, "64-bit integer");
        return value;
    }

    std::optional<bool> optBool(const char* key) const
    {
        const Json* v = find(key);
        if (!v)
            return std::nullopt;
        if (!v->is_boolean())
            fail(key, "boolean");
        return v->get<bool>();
    }

    // Required values: missing or null is an error too.
    QString string(const char* key) const { return required(optString(key), key, "string"); }
    qint64 integer(const char* key) const { return required(optInt(key), key, "64-bit integer"); }
    bool boolean(const char* key) const { return required(optBool(key), key, "boolean"); }

    // An error about key in this reader's wording, for the caller's own checks (ranges,
    // names, lists): want says what the value should have been.
    [[noreturn]] void fail(const char* key, const char* want) const
    {
        const auto it = m_object.find(key);
        throw Error(
            json_fields::describe(m_what, key, it == m_object.end() ? nullptr : &*it, want));
    }

private:
    template <class T> T required(std::optional<T> value, const char* key, const char* want) const
    {
        if (!value)
            fail(key, want);
        return std::move(*value);
    }

    const Json& m_object;
    std::string m_what;
};

enum class PayloadShape { object, list };

// A frame's payload (nullptr when the frame has none): absent or null gives an empty
// object (or list); JSON text is parsed; a value that is then not of the wanted shape,
// or text that is not JSON, throws Error.
template <class Error>
Json decodePayload(const Json* payload, PayloadShape shape = PayloadShape::object,
                   const char* what = "payload")
{
    auto decoded = json_fields::decode(payload, shape == PayloadShape::list, what);
    if (!decoded.error.empty())
        throw Error(decoded.error);
    return std::move(decoded.value);
}

template <class Error>
Json decodePayload(const Json& payload, PayloadShape shape = PayloadShape::object,
                   const char* what = "payload")
{
    return decodePayload<Error>(&payload, shape, what);
}

// The values a record writes for "may be absent": the value, or null.
inline Json nullableJson(const std::optional<QString>& value)
{
    return value ? Json(value->toStdString()) : Json(nullptr);
}

inline Json nullableJson(const std::optional<qint64>& value)
{
    return value ? Json(*value) : Json(nullptr);
}
