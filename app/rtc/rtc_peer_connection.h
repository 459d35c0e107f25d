#pragma once

// One WebRTC peer connection over GStreamer's webrtcbin, with the browser's shape:
// offer/answer with session descriptions in map form, trickle ICE, local tracks sent
// as Opus and VP8, receive-only transceivers, remote tracks grouped into streams.
//
// Owned through std::shared_ptr (create()); callbacks and completions are delivered
// on the Qt thread. Hold a shared_ptr across every co_await on it: close() ends all
// pending operations with an RtcError.

#include "rtc/media_stream.h"
#include "rtc/rtc_types.h"

#include <QCoro/QCoroTask>
#include <QList>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>

struct RTCTrackEvent {
    MediaStreamTrackPtr track;
    QList<MediaStreamPtr> streams;
};

// What a connection has carried, from its statistics, read once a second while it is
// connected. Sent and received counts are totals since the connection began.
struct RTCTransportStats {
    quint64 videoBytesSent = 0;
    quint64 videoPacketsSent = 0;
    quint64 retransmittedPackets = 0; // RTX packets sent
    quint32 nacksReceived = 0;
    quint32 keyFrameRequestsReceived = 0; // PLI and FIR
    quint32 nacksSent = 0;
    quint32 keyFrameRequestsSent = 0;
    double videoLossFraction = 0; // from the receiver's last report
    double roundTripTime = 0;     // seconds, 0 while unknown
    int videoRateEstimate = 0;    // what this connection's receiver takes, bit/s
};

class RTCPeerConnection : public std::enable_shared_from_this<RTCPeerConnection> {
public:
    struct Private;

    // configuration: {"iceServers": [{"urls": "stun:host:port"}, {"urls": "turn:...",
    // "username": ..., "credential": ...}, ...]}. Throws RtcError when the media engine
    // cannot build a connection.
    static QCoro::Task<std::shared_ptr<RTCPeerConnection>>
    create(nlohmann::ordered_json configuration,
           nlohmann::ordered_json constraints = nlohmann::ordered_json::object());
    ~RTCPeerConnection();
    RTCPeerConnection(const RTCPeerConnection&) = delete;
    RTCPeerConnection& operator=(const RTCPeerConnection&) = delete;

    // constraints: {"offerToReceiveAudio": bool, "offerToReceiveVideo": bool}; asking to
    // receive a kind that has no transceiver yet adds a receive-only one.
    QCoro::Task<RTCSessionDescription>
    createOffer(nlohmann::ordered_json constraints = nlohmann::ordered_json::object());
    QCoro::Task<RTCSessionDescription>
    createAnswer(nlohmann::ordered_json constraints = nlohmann::ordered_json::object());
    QCoro::Task<void> setLocalDescription(RTCSessionDescription description);
    QCoro::Task<void> setRemoteDescription(RTCSessionDescription description);
    // An empty candidate text is skipped.
    QCoro::Task<void> addCandidate(RTCIceCandidate candidate);

    // Sends a local track; the stream's id goes out as the track's msid.
    QCoro::Task<void> addTrack(MediaStreamTrackPtr track, MediaStreamPtr stream);
    // kind "audio" or "video".
    QCoro::Task<void> addTransceiver(QString kind, TransceiverDirection direction);

    QCoro::Task<RTCSignalingState> getSignalingState() const;
    RTCSignalingState signalingState() const;
    RTCIceConnectionState iceConnectionState() const;
    RTCPeerConnectionState connectionState() const;
    std::optional<RTCSessionDescription> localDescription() const;
    std::optional<RTCSessionDescription> remoteDescription() const;
    QList<MediaStreamPtr> remoteStreams() const;
    RTCTransportStats stats() const;

    void close();
    bool isClosed() const;

    std::function<void(const RTCIceCandidate&)> onIceCandidate;
    std::function<void(RTCIceConnectionState)> onIceConnectionState;
    std::function<void(RTCPeerConnectionState)> onConnectionState;
    std::function<void(RTCSignalingState)> onSignalingState;
    std::function<void(const RTCTrackEvent&)> onTrack;
    std::function<void(const MediaStreamPtr&)> onAddStream;

private:
    RTCPeerConnection();
    std::unique_ptr<Private> d;
};

using RTCPeerConnectionPtr = std::shared_ptr<RTCPeerConnection>;

// Shorthand in the manner of the WebRTC libraries.
inline QCoro::Task<RTCPeerConnectionPtr>
createPeerConnection(nlohmann::ordered_json configuration,
                     nlohmann::ordered_json constraints = nlohmann::ordered_json::object())
{
    return RTCPeerConnection::create(std::move(configuration), std::move(constraints));
}
