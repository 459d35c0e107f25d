#pragma once

// The payload of a one-to-one text message as the client writes it, for benchmarks
// that send frames from raw sockets.

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>

inline nlohmann::ordered_json textPayload(const std::string& id, const std::string& from,
                                          const std::string& to, const std::string& content,
                                          std::int64_t timestamp)
{
    return {{"id", id},
            {"from", from},
            {"to", to},
            {"group_id", nullptr},
            {"content", content},
            {"msg_type", "text"},
            {"timestamp", timestamp},
            {"status", "sent"},
            {"file_name", nullptr},
            {"file_size", nullptr},
            {"file_url", nullptr},
            {"mime_type", nullptr},
            {"audio_duration", nullptr}};
}
