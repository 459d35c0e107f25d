/*
 * Throwing readers for the records' JSON. Each reader looks up a key, treats a missing key like
 * null, and either converts the value to a Qt type or throws RecordError naming the key and the
 * expected type. The optional writers turn an absent value into JSON null.
 */
#pragma once

// Field readers shared by the records' map conversions. Internal to app/models.

#include "models/record_json.h"

#include <QDateTime>
#include <QString>
#include <limits>
#include <optional>
#include <string>

namespace record_fields {

inline QString describe(const char* key, const char* want)
{
    // E.g. key "id" with want "a string" gives: "id" must be a string.
    return QStringLiteral("\"%1\" must be %2").arg(QLatin1String(key), QLatin1String(want));
}

[[noreturn]] inline void fail(const char* key, const char* want)
{
    throw RecordError(describe(key, want).toStdString());
}

inline void requireObject(const Json& json, const char* what)
{
    if (!json.is_object())
        throw RecordError(std::string(what) + " must be an object");
}

// The value under key, or null when the key is missing.
inline const Json& at(const Json& json, const char* key)
{
    // A function-local static, so the reference returned for a missing key stays valid after the
    // call.
    static const Json null;
    const auto it = json.find(key);
    return it == json.end() ? null : *it;
}

inline Json optionalString(const std::optional<QString>& value)
{
    return value ? Json(value->toStdString()) : Json(nullptr);
}

inline Json optionalInt(const std::optional<qint64>& value)
{
    return value ? Json(*value) : Json(nullptr);
}

inline QString requiredString(const Json& json, const char* key)
{
    const Json& v = at(json, key);
    if (!v.is_string())
        fail(key, "a string");
    return QString::fromStdString(v.get_ref<const std::string&>());
}

// Absent when missing or null; an error for any other non-string value.
inline std::optional<QString> nullableString(const Json& json, const char* key)
{
    const Json& v = at(json, key);
    if (v.is_null())
        return std::nullopt;
    if (!v.is_string())
        fail(key, "a string or null");
    return QString::fromStdString(v.get_ref<const std::string&>());
}

inline std::optional<qint64> nullableInt(const Json& json, const char* key)
{
    const Json& v = at(json, key);
    if (v.is_null())
        return std::nullopt;
    // Unsigned values are checked first: anything above 9223372036854775807 cannot fit a qint64,
    // so it fails instead of wrapping to a negative number.
    if (v.is_number_unsigned()) {
        if (v.get<quint64>() > quint64(std::numeric_limits<qint64>::max()))
            fail(key, "a 64-bit integer");
        return qint64(v.get<quint64>());
    }
    // Floating-point values such as 1.5 fail here instead of being truncated.
    if (!v.is_number_integer())
        fail(key, "an integer or null");
    return v.get<qint64>();
}

} // namespace record_fields
