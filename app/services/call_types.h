#pragma once

// The states and kinds of calls and conferences, which the screens read, and their one
// text form: the enumeration's name, a dot and the value's name ("CallState.idle",
// "ConferenceState.active"). A conference's mode also travels on the wire, by its bare
// name ("audio", "video").

#include <QString>

enum class CallState { idle, ringing, connecting, connected, ended };
enum class CallType { audio, video };
enum class ConferenceState { idle, inviting, joining, active, ended };
enum class ConferenceMode { audio, video };

QString toString(CallState state);
QString toString(CallType type);
QString toString(ConferenceState state);
QString toString(ConferenceMode mode);

// "audio" or "video", as the mode travels on the wire.
QString conferenceModeName(ConferenceMode mode);
