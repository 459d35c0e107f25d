#pragma once

// A one-pass reader for relayed frames. The relay only needs a frame's top-level keys
// and where their values lie: it checks "type", "to" and the group ids, then copies
// the rest as it came. Building a document and writing it out again took most of the
// relay's time, so this validates the text and lists the members without building
// anything. Its verdict is a fast path only: text it refuses goes to the full parser,
// which stays the judge of what is JSON.

#include <string>
#include <string_view>
#include <vector>

namespace framescan {

struct Member {
    std::string_view rawKey; // the key as written, quotes included
    std::string key;         // the key decoded
    std::string_view value;  // the value as written
};

// Whether `text` is exactly one JSON object (white space around it allowed) nesting
// no deeper than `maxDepth` (the object itself is level 1). On success `members` holds
// its top-level members in order, repeated keys included.
bool scanObject(std::string_view text, std::vector<Member>& members, int maxDepth);

// Decodes a JSON string literal (with its quotes) that scanObject accepted.
std::string decodeString(std::string_view literal);

// Whether `text` is exactly one JSON string literal, with nothing around it.
bool isString(std::string_view text);
inline bool isNull(std::string_view text)
{
    return text == "null";
}

} // namespace framescan
