/*
 * Builds the one text form of the call and conference enumerations: the enumeration's name, a dot
 * and the value's name, taken from a switch over the values. conferenceModeName() gives the bare
 * mode name without the prefix.
 */
#include "services/call_types.h"

namespace {

QString qualified(const char* enumeration, const char* value)
{
    return QString::fromLatin1(enumeration) + QLatin1Char('.') + QString::fromLatin1(value);
}

const char* valueName(CallState state)
{
    switch (state) {
    case CallState::idle:
        return "idle";
    case CallState::ringing:
        return "ringing";
    case CallState::connecting:
        return "connecting";
    case CallState::connected:
        return "connected";
    case CallState::ended:
        return "ended";
    }
    // A value outside the enumerators gives an empty name, so the text is just "CallState.".
    return "";
}

const char* valueName(ConferenceState state)
{
    switch (state) {
    case ConferenceState::idle:
        return "idle";
    case ConferenceState::inviting:
        return "inviting";
    case ConferenceState::joining:
        return "joining";
    case ConferenceState::active:
        return "active";
    case ConferenceState::ended:
        return "ended";
    }
    return "";
}

} // namespace

QString toString(CallState state)
{
    return qualified("CallState", valueName(state));
}

QString toString(CallType type)
{
    // Any value other than video is written as audio: CallType::video gives "CallType.video".
    return qualified("CallType", type == CallType::video ? "video" : "audio");
}

QString toString(ConferenceState state)
{
    return qualified("ConferenceState", valueName(state));
}

QString toString(ConferenceMode mode)
{
    return qualified("ConferenceMode", mode == ConferenceMode::video ? "video" : "audio");
}

QString conferenceModeName(ConferenceMode mode)
{
    // Any mode other than audio is written as "video".
    return mode == ConferenceMode::audio ? QStringLiteral("audio") : QStringLiteral("video");
}
