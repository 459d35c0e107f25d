#pragma once

// Plain value types of the WebRTC layer: session descriptions and ICE candidates in
// the map forms that travel through signalling, the connection state enumerations
// and the error thrown by failed operations.

#include <QString>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>

class RtcError : public std::runtime_error {
public:
    explicit RtcError(const QString& message) : std::runtime_error(message.toStdString()) {}
    QString text() const { return QString::fromStdString(what()); }
};

struct RTCSessionDescription {
    std::optional<QString> sdp;
    std::optional<QString> type; // "offer" or "answer"

    // {"sdp": ..., "type": ...}; absent values are null.
    nlohmann::ordered_json toMap() const;
    // Reads "sdp" and "type"; anything that is not a string is taken as absent.
    static RTCSessionDescription fromMap(const nlohmann::ordered_json& map);
};

struct RTCIceCandidate {
    std::optional<QString> candidate;
    std::optional<QString> sdpMid;
    std::optional<int> sdpMLineIndex;

    // {"candidate": ..., "sdpMid": ..., "sdpMLineIndex": ...}; absent values are null.
    nlohmann::ordered_json toMap() const;
    static RTCIceCandidate fromMap(const nlohmann::ordered_json& map);
};

enum class RTCIceConnectionState {
    New,
    Checking,
    Connected,
    Completed,
    Failed,
    Disconnected,
    Closed
};
enum class RTCPeerConnectionState { New, Connecting, Connected, Disconnected, Failed, Closed };
enum class RTCSignalingState {
    Stable,
    HaveLocalOffer,
    HaveRemoteOffer,
    HaveLocalPrAnswer,
    HaveRemotePrAnswer,
    Closed
};
enum class TransceiverDirection { SendRecv, SendOnly, RecvOnly, Inactive };

// Names as the WebRTC API writes them, e.g. "RTCIceConnectionStateConnected".
QString toString(RTCIceConnectionState state);
QString toString(RTCPeerConnectionState state);
QString toString(RTCSignalingState state);
