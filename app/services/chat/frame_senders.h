#pragma once

// The frames the session sends, one operation per frame type. Each builds its frame
// ({"type", "to", "group_id", "payload"} in this order, unused keys left out, the
// payload object as JSON text) and hands it to the sending primitive, whose result it
// returns. Nothing is queued, stamped or retried here.

#include "models/chat_message.h"

#include <QString>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>

class FrameSenders {
public:
    using Json = nlohmann::ordered_json;
    using Send = std::function<bool(const Json& frame)>;
    // The same primitive for a frame already written as JSON text.
    using SendText = std::function<bool(const QString& frame)>;

    FrameSenders(Send send, SendText sendText)
        : m_send(std::move(send)), m_sendText(std::move(sendText))
    {
    }

    static Json makeFrame(const char* type, const QString& to,
                          const std::optional<QString>& groupId = std::nullopt,
                          const std::optional<Json>& payload = std::nullopt);

    // A message's wire form (ChatMessage::toJson with "content" the wire content and
    // "status" "sent") to a user ("chat-relay") or, with a group id, to the group
    // ("group-chat").
    bool message(const ChatMessage& message, const QString& wireContent);
    // That frame's text: the bytes makeFrame(...).dump() gives for it, written directly,
    // as a burst sends thousands and building the JSON objects cost more than the rest
    // of sending.
    static std::string messageFrame(const ChatMessage& message, const QString& wireContent);
    bool typing(const QString& to, const std::optional<QString>& groupId);
    bool readReceipt(const QString& to, qint64 nowMs);
    bool keyExchange(const QString& to, const QString& ownPublicKey);

    bool offer(const QString& to, const Json& payload);
    bool answer(const QString& to, const Json& payload);
    bool iceCandidate(const QString& to, const Json& payload);
    bool callInvite(const QString& to, bool video);
    bool callAccept(const QString& to);
    bool callReject(const QString& to);
    bool callEnd(const QString& to);

    bool confInvite(const QString& groupId, const QString& groupName, const QString& mode);
    bool confAccept(const QString& groupId);
    bool confLeave(const QString& groupId);
    bool confOffer(const QString& to, const QString& groupId, const Json& payload);
    bool confAnswer(const QString& to, const QString& groupId, const Json& payload);
    bool confIce(const QString& to, const QString& groupId, const Json& payload);

private:
    Send m_send;
    SendText m_sendText;
};
