#include "core/json_fields.h"

#include <common/json_depth.h>

#include <limits>

namespace json_fields {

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
        const std::string& text = payload->get_ref<const std::string&>();
        // Parsing recurses once per level: text from a peer is bounded before it is parsed.
        if (!jsondepth::within(text)) {
            result.error = std::string(what) + " is nested too deeply";
            return result;
        }
        try {
            result.value = Json::parse(text);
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
