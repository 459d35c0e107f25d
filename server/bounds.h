#pragma once

// Every bound on what one user or one connection may cost the server, in one place.
// Each is enforced where its input arrives; past it the sender is refused or the
// connection closed, never a silent drop of something already accepted.

#include <QtGlobal>
#include <chrono>

namespace bounds {

using namespace std::chrono_literals;

// Connections ----------------------------------------------------------------------

// The kernel's receive buffer of each connection, so the most one read of its input
// takes (the kernel keeps about twice this, half of it for data).
inline constexpr int kReceiveBufferBytes = 256 * 1024;

// WebSocket sessions -------------------------------------------------------------

// Largest WebSocket message accepted; signalling and chat frames are far smaller.
inline constexpr quint64 kMaxMessageBytes = 4 * 1024 * 1024;
// Outgoing messages go in one frame up to this size, far above any message the server
// sends: a client may refuse a character split across two frames.
inline constexpr quint64 kOutgoingFrameBytes = 64 * 1024 * 1024;
// Work done for one session before the others get their turn: frames, and bytes of
// them (a single frame may be larger).
inline constexpr int kFramesPerTurn = 64;
inline constexpr qint64 kInputBytesPerTurn = 256 * 1024;
// Input received and not yet handled per session; a session that keeps sending past
// it while others are served is closed.
inline constexpr qint64 kMaxUnhandledInputBytes = 32 * 1024 * 1024;
// Output a session's socket may hold unread before the session is closed. Room for a
// full backlog hand-out (kMaxKeptBytes) on top of a few of the largest messages.
inline constexpr qint64 kMaxUnreadOutputBytes = 24 * 1024 * 1024;
// Open sessions per user; a new one past it ends the user's oldest session.
inline constexpr int kMaxSocketsPerUser = 8;
// Warnings about one session's malformed frames, per window; the rest are counted.
inline constexpr int kMaxFrameWarnings = 10;
inline constexpr auto kFrameWarningWindow = 60s;

// Frames kept for a user who is offline; past either bound the sender is refused.
inline constexpr qint64 kMaxKeptFrames = 10000;
inline constexpr qint64 kMaxKeptBytes = 16 * 1024 * 1024;

// HTTP ---------------------------------------------------------------------------

// Largest file an upload may carry, and room for the multipart envelope around it.
inline constexpr qint64 kMaxUploadBytes = qint64(100) * 1024 * 1024;
inline constexpr qint64 kUploadEnvelopeBytes = 64 * 1024;
// Largest request body of a connection that has shown no valid token (login and
// registration bodies are a few hundred bytes).
inline constexpr qint64 kMaxAnonymousBodyBytes = 64 * 1024;
// Request bytes held at once by all connections without a valid token together.
inline constexpr qint64 kMaxAnonymousTotalBytes = 16 * 1024 * 1024;
// A connection that sends nothing for this long while a request is unfinished, or
// between requests, is closed.
inline constexpr auto kIdleTimeout = 10s;
// Uploads per user within a sliding hour.
inline constexpr int kMaxUploadsPerHour = 200;

// Logins -------------------------------------------------------------------------

// Failed logins allowed per address and per account within the window; past them
// logins are refused without checking the password until the window has moved on.
inline constexpr int kMaxFailedLoginsPerAddress = 20;
inline constexpr int kMaxFailedLoginsPerAccount = 10;
inline constexpr auto kFailedLoginWindow = 10min;
// Password hashing runs on this many worker threads; at most this many checks wait.
inline constexpr int kPasswordWorkers = 2;
inline constexpr int kMaxQueuedPasswordChecks = 64;

} // namespace bounds
