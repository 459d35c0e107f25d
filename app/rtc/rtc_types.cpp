/*
 * Converts session descriptions and ICE candidates to and from JSON object maps, and turns the
 * connection state enumerations into display names. `toMap` writes every key and uses null for an
 * absent value, while `fromMap` treats a missing key, a wrongly typed value or a non-object map as
 * absent. Both directions share the two helpers `stringAt` and `orNull`.
 */
#include "rtc/rtc_types.h"

namespace {

// Returns nullopt unless the map is an object holding a string under `key`; for example, {"sdp":
// 5} or a JSON array both give nullopt.
std::optional<QString> stringAt(const nlohmann::ordered_json& map, const char* key)
{
    if (!map.is_object() || !map.contains(key) || !map[key].is_string())
        return std::nullopt;
    return QString::fromStdString(map[key].get<std::string>());
}

// An empty optional becomes JSON null rather than a missing key, so every key is present in the
// map that `toMap` builds.
nlohmann::ordered_json orNull(const std::optional<QString>& value)
{
    return value ? nlohmann::ordered_json(value->toStdString()) : nlohmann::ordered_json();
}

} // namespace

nlohmann::ordered_json RTCSessionDescription::toMap() const
{
    nlohmann::ordered_json map = nlohmann::ordered_json::object();
    // ordered_json keeps insertion order, so the output always reads "sdp" then "type".
    map["sdp"] = orNull(sdp);
    map["type"] = orNull(type);
    return map;
}

RTCSessionDescription RTCSessionDescription::fromMap(const nlohmann::ordered_json& map)
{
    // A map that is not an object yields both fields absent instead of throwing.
    return {stringAt(map, "sdp"), stringAt(map, "type")};
}

nlohmann::ordered_json RTCIceCandidate::toMap() const
{
    nlohmann::ordered_json map = nlohmann::ordered_json::object();
    map["candidate"] = orNull(candidate);
    map["sdpMid"] = orNull(sdpMid);
    // The index is written as a JSON number, or as null when absent, to match how `fromMap` reads
    // it back.
    map["sdpMLineIndex"] =
        sdpMLineIndex ? nlohmann::ordered_json(*sdpMLineIndex) : nlohmann::ordered_json();
    return map;
}

RTCIceCandidate RTCIceCandidate::fromMap(const nlohmann::ordered_json& map)
{
    RTCIceCandidate c{stringAt(map, "candidate"), stringAt(map, "sdpMid"), std::nullopt};
    // Any JSON number passes this test, and get<int> truncates a fractional value, so 1.7 is read
    // as 1. A string such as "1" is left absent.
    if (map.is_object() && map.contains("sdpMLineIndex") && map["sdpMLineIndex"].is_number())
        c.sdpMLineIndex = map["sdpMLineIndex"].get<int>();
    return c;
}

QString toString(RTCIceConnectionState state)
{
    switch (state) {
    case RTCIceConnectionState::New:
        return QStringLiteral("RTCIceConnectionStateNew");
    case RTCIceConnectionState::Checking:
        return QStringLiteral("RTCIceConnectionStateChecking");
    case RTCIceConnectionState::Connected:
        return QStringLiteral("RTCIceConnectionStateConnected");
    case RTCIceConnectionState::Completed:
        return QStringLiteral("RTCIceConnectionStateCompleted");
    case RTCIceConnectionState::Failed:
        return QStringLiteral("RTCIceConnectionStateFailed");
    case RTCIceConnectionState::Disconnected:
        return QStringLiteral("RTCIceConnectionStateDisconnected");
    case RTCIceConnectionState::Closed:
        return QStringLiteral("RTCIceConnectionStateClosed");
    }
    // This is reached only for a value outside the listed enumerators, such as an integer cast to
    // the enum, and gives an empty string.
    return {};
}

QString toString(RTCPeerConnectionState state)
{
    switch (state) {
    case RTCPeerConnectionState::New:
        return QStringLiteral("RTCPeerConnectionStateNew");
    case RTCPeerConnectionState::Connecting:
        return QStringLiteral("RTCPeerConnectionStateConnecting");
    case RTCPeerConnectionState::Connected:
        return QStringLiteral("RTCPeerConnectionStateConnected");
    case RTCPeerConnectionState::Disconnected:
        return QStringLiteral("RTCPeerConnectionStateDisconnected");
    case RTCPeerConnectionState::Failed:
        return QStringLiteral("RTCPeerConnectionStateFailed");
    case RTCPeerConnectionState::Closed:
        return QStringLiteral("RTCPeerConnectionStateClosed");
    }
    return {};
}

QString toString(RTCSignalingState state)
{
    switch (state) {
    case RTCSignalingState::Stable:
        return QStringLiteral("RTCSignalingStateStable");
    case RTCSignalingState::HaveLocalOffer:
        return QStringLiteral("RTCSignalingStateHaveLocalOffer");
    case RTCSignalingState::HaveRemoteOffer:
        return QStringLiteral("RTCSignalingStateHaveRemoteOffer");
    case RTCSignalingState::HaveLocalPrAnswer:
        return QStringLiteral("RTCSignalingStateHaveLocalPrAnswer");
    case RTCSignalingState::HaveRemotePrAnswer:
        return QStringLiteral("RTCSignalingStateHaveRemotePrAnswer");
    case RTCSignalingState::Closed:
        return QStringLiteral("RTCSignalingStateClosed");
    }
    return {};
}
