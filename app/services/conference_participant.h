#pragma once

// One remote member of a conference: the peer connection to that member, the renderer
// of the member's tile, the stream it shows and the ICE candidates that arrived before
// a remote description was applied. The map key in ConferenceService::participants is
// the member's user id; the record itself does not hold it.

#include "rtc/media_stream.h"
#include "rtc/rtc_peer_connection.h"
#include "rtc/rtc_types.h"
#include "rtc/rtc_video_renderer.h"

#include <QCoro/QCoroTask>
#include <QList>
#include <QString>
#include <memory>
#include <optional>

class ConferenceParticipant : public std::enable_shared_from_this<ConferenceParticipant> {
public:
    ConferenceParticipant(std::optional<QString> avatarUrl, QString displayName);
    ~ConferenceParticipant();
    ConferenceParticipant(const ConferenceParticipant&) = delete;
    ConferenceParticipant& operator=(const ConferenceParticipant&) = delete;

    QString displayName;
    std::optional<QString> avatarUrl;
    RTCPeerConnectionPtr peerConnection;
    std::unique_ptr<RTCVideoRenderer> renderer;
    MediaStreamPtr stream;
    QList<RTCIceCandidate> pendingCandidates;
    bool remoteDescriptionSet = false;
    // Which side's offer the current connection is committed to while the
    // description is still being applied: our offer handler and our own offer run
    // concurrently, and the signalling state only changes once the apply finishes.
    // Compared by identity with peerConnection, so a rebuilt connection starts clean.
    const RTCPeerConnection* offeringOn = nullptr;
    const RTCPeerConnection* answeringOn = nullptr;

    QCoro::Task<void> initRenderer();
    // Straight to the connection once a remote description is applied, else queued.
    QCoro::Task<void> addIceCandidate(RTCIceCandidate candidate);
    // Applies the queued candidates in arrival order; a rejected one is logged and
    // skipped.
    QCoro::Task<void> flushCandidates();
    // Drops the queue, lets go of the stream, closes the connection and clears the
    // renderer. Nothing here waits.
    void dispose();
};

using ConferenceParticipantPtr = std::shared_ptr<ConferenceParticipant>;
