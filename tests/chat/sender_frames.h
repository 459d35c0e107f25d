/*
 * Fifteen expected signalling frames, one per sender call: typing, one-to-one call setup, WebRTC
 * negotiation and group conference messages, each as a single-line JSON object.
 */
#pragma once

// The exact frames the signalling senders write, in the order the test calls them.

#include <QStringList>

// Returns a new list on each call, so each entry's index must match the order of the sender calls;
// adding a sender means inserting its frame at the matching position.
inline QStringList senderFrames()
{
    // Keys follow the order type, to, group_id, payload; payload is itself JSON stored as an
    // escaped string. The conf-offer, conf-answer and conf-ice frames go to a user yet still carry
    // group_id.
    return {
        R"({"type":"typing","to":"bob"})",
        R"({"type":"typing","to":"g1","group_id":"g1"})",
        R"({"type":"call-invite","to":"bob","payload":"{\"video\":true}"})",
        R"({"type":"call-accept","to":"bob"})",
        R"({"type":"call-reject","to":"bob"})",
        R"({"type":"call-end","to":"bob"})",
        R"({"type":"offer","to":"bob","payload":"{\"sdp\":\"v=0\",\"type\":\"offer\"}"})",
        R"({"type":"answer","to":"bob","payload":"{\"sdp\":\"v=0\",\"type\":\"offer\"}"})",
        R"({"type":"ice-candidate","to":"bob","payload":"{\"sdp\":\"v=0\",\"type\":\"offer\"}"})",
        R"({"type":"conf-invite","to":"g1","group_id":"g1","payload":"{\"group_name\":\"Team\",\"mode\":\"audio\"}"})",
        R"({"type":"conf-accept","to":"g1","group_id":"g1"})",
        R"({"type":"conf-leave","to":"g1","group_id":"g1"})",
        R"({"type":"conf-offer","to":"bob","group_id":"g1","payload":"{\"sdp\":\"v=0\",\"type\":\"offer\"}"})",
        R"({"type":"conf-answer","to":"bob","group_id":"g1","payload":"{\"sdp\":\"v=0\",\"type\":\"offer\"}"})",
        R"({"type":"conf-ice","to":"bob","group_id":"g1","payload":"{\"sdp\":\"v=0\",\"type\":\"offer\"}"})",
    };
}
