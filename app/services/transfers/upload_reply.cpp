/*
 * Reads each field of an upload reply as optional through FieldReader, and gives nothing when any
 * read throws, so a wrongly typed value rejects the whole reply.
 */
#include "services/transfers/upload_reply.h"

#include "core/json_fields.h"

#include <stdexcept>

std::optional<UploadReply> readUploadReply(const nlohmann::ordered_json& reply)
{
    try {
        const FieldReader<std::runtime_error> r(reply, "upload reply");
        return UploadReply{.originalName = r.optString("original_name"),
                           .filename = r.optString("filename"),
                           .size = r.optInt("size"),
                           .url = r.optString("url"),
                           .type = r.optString("type")};
    } catch (const std::exception&) {
        return std::nullopt;
    }
}
