#pragma once

// The map form shared by the records: an ordered JSON object (database rows and wire
// payloads keep a fixed key order, and integers stay apart from doubles).

#include <nlohmann/json.hpp>
#include <stdexcept>

using Json = nlohmann::ordered_json;

// Thrown by the records' map conversions (fromMap, fromJson) when a value has the
// wrong type or the input is not an object. Callers catch it where they build
// records from rows, frames or server replies.
class RecordError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};
