/*
 * Builds the session's outgoing frames and passes each one to one of the two sending callbacks
 * given to FrameSenders. Most operations put together an ordered JSON object through makeFrame and
 * hand it to the object sender. Chat messages take a separate path: messageFrame writes the
 * frame's text directly with the append helpers in the anonymous namespace, mirroring how dump()
 * escapes strings, and message passes that text to the text sender. Each operation returns the
 * sender's result unchanged.
 */
#include "services/chat/frame_senders.h"

#include <algorithm>
#include <charconv>
#include <string_view>

namespace {

std::string utf8(const QString& s)
{
    return s.toStdString();
}

// Appends the units of `s` (valid UTF-8, or ASCII as UTF-16) as a JSON string the way
// nlohmann's dump() writes one: quote and backslash escaped, control characters by
// their short escape or as a code point in four lowercase hex digits, everything else
// as it is.
template <class Unit>
void appendQuoted(std::string& out, const Unit* s, std::size_t n)
{
    // Room for the worst case, every unit a six-character escape; cut back after.
    const std::size_t start = out.size();
    // The output is pre-sized so it can be written through a raw pointer without reallocating; the
    // worst case is every unit escaped, e.g. n=3 control units need 2 quotes + 3×6 = 20
    // characters, and the final resize trims the unused tail.
    out.resize(start + 2 + 6 * n);
    char* w = out.data() + start;
    *w++ = '"';
    for (std::size_t i = 0; i < n; ++i) {
        // Each unit is read as one byte; the QString overload only passes char16_t units after
        // checking that all are below 0x80, so no bits are dropped there.
        const auto c = static_cast<unsigned char>(s[i]);
        // UTF-8 bytes 0x80 and above also pass this test, so multi-byte characters are copied
        // unescaped.
        if (c >= 0x20 && c != '"' && c != '\\') {
            *w++ = char(c);
            continue;
        }
        *w++ = '\\';
        switch (c) {
        case '"': *w++ = '"'; break;
        case '\\': *w++ = '\\'; break;
        case '\b': *w++ = 'b'; break;
        case '\f': *w++ = 'f'; break;
        case '\n': *w++ = 'n'; break;
        case '\r': *w++ = 'r'; break;
        case '\t': *w++ = 't'; break;
        default: {
            static constexpr char hex[] = "0123456789abcdef";
            *w++ = 'u';
            *w++ = '0';
            *w++ = '0';
            *w++ = hex[c >> 4];
            *w++ = hex[c & 0xf];
        }
        }
    }
    *w++ = '"';
    // w points one past the closing quote, so this keeps exactly what was written.
    out.resize(std::size_t(w - out.data()));
}

void appendQuoted(std::string& out, std::string_view s)
{
    appendQuoted(out, s.data(), s.size());
}

// Ids and sealed texts are ASCII, written from the string's own units; anything else
// is converted to UTF-8 first.
void appendQuoted(std::string& out, const QString& s)
{
    // QChar is one 16-bit unit, so the string's storage can be scanned as char16_t; an all-ASCII
    // string is escaped straight from those units without building a UTF-8 copy.
    const auto* units = reinterpret_cast<const char16_t*>(s.constData());
    const auto n = std::size_t(s.size());
    if (std::all_of(units, units + n, [](char16_t u) { return u < 0x80; })) {
        appendQuoted(out, units, n);
        return;
    }
    // Non-ASCII text is encoded to UTF-8 and escaped byte by byte.
    const QByteArray bytes = s.toUtf8();
    appendQuoted(out, bytes.constData(), std::size_t(bytes.size()));
}

void appendOptional(std::string& out, const std::optional<QString>& s)
{
    // An absent optional is written as JSON null, so the key is always present in the payload.
    if (s)
        appendQuoted(out, *s);
    else
        out += "null";
}

void appendNumber(std::string& out, qint64 n)
{
    // 24 bytes hold the longest qint64, "-9223372036854775808" at 20 characters; to_chars writes
    // no terminator, so only the range up to ptr is appended.
    char digits[24];
    const auto end = std::to_chars(digits, digits + sizeof digits, n).ptr;
    out.append(digits, end);
}

void appendOptional(std::string& out, const std::optional<qint64>& n)
{
    if (n)
        appendNumber(out, *n);
    else
        out += "null";
}

} // namespace

FrameSenders::Json FrameSenders::makeFrame(const char* type, const QString& to,
                                           const std::optional<QString>& groupId,
                                           const std::optional<Json>& payload)
{
    // ordered_json keeps insertion order, so the keys come out as type, to, group_id, payload;
    // group_id and payload are only added when given.
    Json frame = Json::object();
    frame["type"] = type;
    frame["to"] = utf8(to);
    if (groupId)
        frame["group_id"] = utf8(*groupId);
    // The payload is stored as a string holding its JSON text, so it reaches the wire escaped a
    // second time.
    if (payload)
        frame["payload"] = payload->dump();
    return frame;
}

std::string FrameSenders::messageFrame(const ChatMessage& m, const QString& wireContent)
{
    std::string payload;
    // About 400 characters for the fixed keys and short fields, plus the worst case of every
    // content unit becoming a six-character escape.
    payload.reserve(std::size_t(400 + 6 * wireContent.size()));
    payload += "{\"id\":";
    appendQuoted(payload, m.id);
    payload += ",\"from\":";
    appendQuoted(payload, m.from);
    payload += ",\"to\":";
    appendQuoted(payload, m.to);
    payload += ",\"group_id\":";
    appendOptional(payload, m.groupId);
    payload += ",\"content\":";
    appendQuoted(payload, wireContent);
    payload += ",\"msg_type\":";
    appendQuoted(payload, messageTypeName(m.type));
    payload += ",\"timestamp\":";
    appendNumber(payload, m.timestamp.toMSecsSinceEpoch());
    // The wire form's, whatever the receipt will say.
    payload += ",\"status\":\"sent\",\"file_name\":";
    appendOptional(payload, m.fileName);
    payload += ",\"file_size\":";
    appendOptional(payload, m.fileSize);
    payload += ",\"file_url\":";
    appendOptional(payload, m.fileUrl);
    payload += ",\"mime_type\":";
    appendOptional(payload, m.mimeType);
    payload += ",\"audio_duration\":";
    appendOptional(payload, m.audioDuration);
    payload += '}';

    std::string frame;
    // The whole payload is quoted again below, where each of its characters may grow to six.
    frame.reserve(100 + 6 * payload.size());
    // A group message goes to the group id in "to" and repeats it as group_id; a direct message
    // goes to m.to with no group_id key, as makeFrame leaves it out.
    frame += m.groupId ? "{\"type\":\"group-chat\",\"to\":" : "{\"type\":\"chat-relay\",\"to\":";
    appendQuoted(frame, m.groupId ? *m.groupId : m.to);
    if (m.groupId) {
        frame += ",\"group_id\":";
        appendQuoted(frame, *m.groupId);
    }
    frame += ",\"payload\":";
    // Quoting the finished payload text turns it into a JSON string, like the payload->dump()
    // string makeFrame stores.
    appendQuoted(frame, payload);
    frame += '}';
    return frame;
}

bool FrameSenders::message(const ChatMessage& message, const QString& wireContent)
{
    // The frame text is UTF-8 in a std::string and is turned back into a QString for the text
    // sender.
    return m_sendText(QString::fromStdString(messageFrame(message, wireContent)));
}

bool FrameSenders::typing(const QString& to, const std::optional<QString>& groupId)
{
    return m_send(makeFrame("typing", to, groupId));
}

bool FrameSenders::readReceipt(const QString& to, qint64 nowMs)
{
    // The receipt's only payload field is the caller's time in milliseconds under "ts".
    return m_send(makeFrame("read-receipt", to, std::nullopt, Json{{"ts", nowMs}}));
}

bool FrameSenders::keyExchange(const QString& to, const QString& ownPublicKey)
{
    return m_send(
        makeFrame("key-exchange", to, std::nullopt, Json{{"public_key", utf8(ownPublicKey)}}));
}

// --- call signalling ---

bool FrameSenders::offer(const QString& to, const Json& payload)
{
    return m_send(makeFrame("offer", to, std::nullopt, payload));
}

bool FrameSenders::answer(const QString& to, const Json& payload)
{
    return m_send(makeFrame("answer", to, std::nullopt, payload));
}

bool FrameSenders::iceCandidate(const QString& to, const Json& payload)
{
    return m_send(makeFrame("ice-candidate", to, std::nullopt, payload));
}

bool FrameSenders::callInvite(const QString& to, bool video)
{
    return m_send(makeFrame("call-invite", to, std::nullopt, Json{{"video", video}}));
}

bool FrameSenders::callAccept(const QString& to)
{
    return m_send(makeFrame("call-accept", to));
}

bool FrameSenders::callReject(const QString& to)
{
    return m_send(makeFrame("call-reject", to));
}

bool FrameSenders::callEnd(const QString& to)
{
    return m_send(makeFrame("call-end", to));
}

// --- conference signalling ---

bool FrameSenders::confInvite(const QString& groupId, const QString& groupName, const QString& mode)
{
    // Conference control frames use the group id as both recipient and group_id; conf-offer,
    // conf-answer and conf-ice address one member and carry the group alongside.
    return m_send(makeFrame("conf-invite", groupId, groupId,
                            Json{{"group_name", utf8(groupName)}, {"mode", utf8(mode)}}));
}

bool FrameSenders::confAccept(const QString& groupId)
{
    return m_send(makeFrame("conf-accept", groupId, groupId));
}

bool FrameSenders::confLeave(const QString& groupId)
{
    return m_send(makeFrame("conf-leave", groupId, groupId));
}

bool FrameSenders::confOffer(const QString& to, const QString& groupId, const Json& payload)
{
    return m_send(makeFrame("conf-offer", to, groupId, payload));
}

bool FrameSenders::confAnswer(const QString& to, const QString& groupId, const Json& payload)
{
    return m_send(makeFrame("conf-answer", to, groupId, payload));
}

bool FrameSenders::confIce(const QString& to, const QString& groupId, const Json& payload)
{
    return m_send(makeFrame("conf-ice", to, groupId, payload));
}
