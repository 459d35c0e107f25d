/*
 * Reads typed values out of decoded JSON frames. A missing or null field gives nullopt, and a
 * field of the wrong type throws FrameError naming the key, its actual type and the expected one.
 * string() layers a fallback over optString(), and decodePayload() accepts a payload that is
 * either already JSON or a string holding JSON text.
 */
#include "services/chat/frame_fields.h"

#include <limits>

namespace frame {

QString typeName(const Json& value)
{
    return QString::fromUtf8(value.type_name());
}

const Json* field(const Json& obj, const char* key)
{
    // A non-object counts as having no fields, so the opt readers answer nullopt instead of
    // throwing; requireObject() is the check that throws.
    if (!obj.is_object())
        return nullptr;
    const auto it = obj.find(key);
    // An explicit null is treated exactly like an absent key.
    if (it == obj.end() || it->is_null())
        return nullptr;
    return &*it;
}

static FrameError wrongType(const char* key, const Json& value, const char* expected)
{
    return FrameError(QStringLiteral("\"%1\" is %2, expected %3")
                          .arg(QString::fromUtf8(key), typeName(value), QString::fromUtf8(expected))
                          .toStdString());
}

std::optional<QString> optString(const Json& obj, const char* key)
{
    const Json* v = field(obj, key);
    if (!v)
        return std::nullopt;
    if (!v->is_string())
        throw wrongType(key, *v, "string");
    return QString::fromStdString(v->get_ref<const std::string&>());
}

std::optional<qint64> optInt(const Json& obj, const char* key)
{
    const Json* v = field(obj, key);
    if (!v)
        return std::nullopt;
    // An unsigned value above the qint64 maximum, e.g. 2^63, is rejected rather than wrapping to a
    // negative value.
    if (v->is_number_unsigned()) {
        const auto u = v->get<std::uint64_t>();
        if (u > std::uint64_t(std::numeric_limits<qint64>::max()))
            throw wrongType(key, *v, "64-bit integer");
        return qint64(u);
    }
    // A float such as 1.5 fails here, since only integer kinds pass.
    if (!v->is_number_integer())
        throw wrongType(key, *v, "integer");
    return v->get<qint64>();
}

std::optional<bool> optBool(const Json& obj, const char* key)
{
    const Json* v = field(obj, key);
    if (!v)
        return std::nullopt;
    if (!v->is_boolean())
        throw wrongType(key, *v, "boolean");
    return v->get<bool>();
}

QString string(const Json& obj, const char* key, const QString& fallback)
{
    // The fallback applies only to a missing or null field; a value of another type still throws.
    return optString(obj, key).value_or(fallback);
}

void requireObject(const Json& obj, const char* what)
{
    if (!obj.is_object())
        throw FrameError(QStringLiteral("%1 is %2, expected object")
                             .arg(QString::fromUtf8(what), typeName(obj))
                             .toStdString());
}

Json decodePayload(const Json& payload)
{
    if (payload.is_string())
        return Json::parse(payload.get_ref<const std::string&>());
    return payload;
}

} // namespace frame
