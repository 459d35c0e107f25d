#pragma once

// Typed reads of received frame fields. A missing or null key reads as absent; a
// present value of another type throws FrameError, which fails the frame.

#include <QString>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>

using Json = nlohmann::ordered_json;

class FrameError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

namespace frame {

// The value under key, or null when obj is not an object or lacks the key.
const Json* field(const Json& obj, const char* key);

std::optional<QString> optString(const Json& obj, const char* key);
std::optional<qint64> optInt(const Json& obj, const char* key);
std::optional<bool> optBool(const Json& obj, const char* key);

// A string value, or fallback when absent.
QString string(const Json& obj, const char* key, const QString& fallback = QString());

// Indexing an object: obj must be an object (a list or a scalar fails the frame).
void requireObject(const Json& obj, const char* what);

// A "payload" that is a string is JSON text and is decoded; any other value is
// used as it is.
Json decodePayload(const Json& payload);

QString typeName(const Json& value);

} // namespace frame
