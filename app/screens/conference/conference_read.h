/*
 * Inline readers of ConferenceService's public fields, each taking the service by const reference;
 * the state, the flags and the renderer pointer are returned as values, while the group name and
 * the participants are returned as references into the service.
 */
#pragma once

// Temporary: the screens read ConferenceService through these until its state moves
// behind getters.

#include "services/conference_service.h"

namespace ConferenceRead {
inline ConferenceState state(const ConferenceService& s)
{
    return s.state;
}
inline const std::optional<QString>& groupName(const ConferenceService& s)
{
    return s.groupName;
}
inline const auto& participants(const ConferenceService& s)
{
    return s.participants;
}
inline RTCVideoRenderer* localRenderer(const ConferenceService& s)
{
    return s.localRenderer;
}
inline bool isMuted(const ConferenceService& s)
{
    return s.isMuted;
}
inline bool isCameraOff(const ConferenceService& s)
{
    return s.isCameraOff;
}
inline bool isFrontCamera(const ConferenceService& s)
{
    return s.isFrontCamera;
}
inline bool allPeersLost(const ConferenceService& s)
{
    return s.allPeersLost;
}
} // namespace ConferenceRead
