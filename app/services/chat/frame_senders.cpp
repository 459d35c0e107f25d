#include "services/chat/frame_senders.h"

namespace {

std::string utf8(const QString& s)
{
    return s.toStdString();
}

} // namespace

FrameSenders::Json FrameSenders::makeFrame(const char* type, const QString& to,
                                           const std::optional<QString>& groupId,
                                           const std::optional<Json>& payload)
{
    Json frame = Json::object();
    frame["type"] = type;
    frame["to"] = utf8(to);
    if (groupId)
        frame["group_id"] = utf8(*groupId);
    if (payload)
        frame["payload"] = payload->dump();
    return frame;
}

bool FrameSenders::chatRelay(const QString& to, const Json& message)
{
    return m_send(makeFrame("chat-relay", to, std::nullopt, message));
}

bool FrameSenders::groupChat(const QString& groupId, const Json& message)
{
    return m_send(makeFrame("group-chat", groupId, groupId, message));
}

bool FrameSenders::typing(const QString& to, const std::optional<QString>& groupId)
{
    return m_send(makeFrame("typing", to, groupId));
}

bool FrameSenders::readReceipt(const QString& to, qint64 nowMs)
{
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
