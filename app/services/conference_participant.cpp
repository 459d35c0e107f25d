/*
 * Implements one member record: starting the renderer, queuing and flushing ICE candidates, and
 * teardown. Candidates wait in pendingCandidates until flushCandidates marks the remote
 * description applied; after that addIceCandidate passes them straight on. Each coroutine first
 * takes a shared_ptr to the record, so the record outlives its own waits even after the service
 * drops it.
 */
#include "services/conference_participant.h"

#include "core/logging.h"

ConferenceParticipant::ConferenceParticipant(std::optional<QString> avatarUrl, QString displayName)
    : displayName(std::move(displayName)), avatarUrl(std::move(avatarUrl)),
      renderer(std::make_unique<RTCVideoRenderer>())
{
}

ConferenceParticipant::~ConferenceParticipant() = default;

QCoro::Task<void> ConferenceParticipant::initRenderer()
{
    auto self = shared_from_this();
    co_await renderer->initialize();
}

QCoro::Task<void> ConferenceParticipant::addIceCandidate(RTCIceCandidate candidate)
{
    auto self = shared_from_this();
    if (remoteDescriptionSet && peerConnection) {
        // A local copy keeps the connection alive for this wait even if dispose resets the member
        // meanwhile.
        RTCPeerConnectionPtr pc = peerConnection;
        co_await pc->addCandidate(std::move(candidate));
    } else {
        pendingCandidates << candidate;
    }
}

QCoro::Task<void> ConferenceParticipant::flushCandidates()
{
    auto self = shared_from_this();
    // Set first: candidates arriving while the flush waits go straight to the connection
    // instead of into the list being walked.
    remoteDescriptionSet = true;
    RTCPeerConnectionPtr pc = peerConnection;
    if (!pc)
        co_return;
    // The loop walks a copy, and the queue is cleared once at the end.
    const QList<RTCIceCandidate> queued = pendingCandidates;
    for (const RTCIceCandidate& candidate : queued) {
        QString error;
        try {
            co_await pc->addCandidate(candidate);
        } catch (const std::exception& e) {
            error = QString::fromUtf8(e.what());
        }
        if (!error.isNull())
            qCDebug(lcConference).noquote()
                << QStringLiteral("[Conference] Flush ICE error: ") + error;
    }
    pendingCandidates.clear();
}

void ConferenceParticipant::dispose()
{
    pendingCandidates.clear();
    if (stream) {
        stream->dispose();
        stream.reset();
    }
    if (peerConnection) {
        peerConnection->close();
        peerConnection.reset();
    }
    renderer->dispose();
}
