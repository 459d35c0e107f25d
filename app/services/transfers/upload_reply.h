#pragma once

// The fields of an upload reply that the message referring to the file is built from.

#include <QString>
#include <nlohmann/json.hpp>
#include <optional>

struct UploadReply {
    std::optional<QString> originalName;
    std::optional<QString> filename;
    std::optional<qint64> size;
    std::optional<QString> url;
    std::optional<QString> type;
};

// Nothing when a present value has the wrong type (a malformed reply).
std::optional<UploadReply> readUploadReply(const nlohmann::ordered_json& reply);
