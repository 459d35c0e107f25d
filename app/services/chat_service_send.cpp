// Sending messages and signalling frames, and the conversation operations.

#include "services/auth_service.h"
#include "services/chat/detached_write.h"
#include "services/chat_service.h"
#include "services/database_service.h"
#include "services/e2e_encryption.h"

#include <QDebug>

namespace {

void log(const QString& line)
{
    qDebug().noquote() << line;
}

std::string utf8(const QString& s)
{
    return s.toStdString();
}

// {"type", "to", "group_id", "payload"} in this order; unused keys are left out. The
// payload object travels as JSON text.
Json makeFrame(const char* type, const QString& to, const std::optional<QString>& groupId = {},
               const std::optional<Json>& payload = {})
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

} // namespace

QCoro::Task<bool> ChatService::sendMessage(QString to, QString content,
                                           std::optional<QString> groupId,
                                           SendMessageOptions options)
{
    QPointer<ChatService> self(this);
    const QString keyId = groupId.value_or(to);
    QString wireContent = content;
    auto e2e = _e2e();
    if (e2e->hasSessionKey(keyId)) {
        wireContent = co_await e2e->encrypt(keyId, content);
        if (!self)
            co_return false;
    }

    ChatMessage message{.id = newUuid(),
                        .from = currentUserId().value_or(QString()),
                        .to = to,
                        .groupId = groupId,
                        .content = content,
                        .type = options.type,
                        .status = MessageStatus::sent,
                        .fileName = options.fileName,
                        .fileSize = options.fileSize,
                        .fileUrl = options.fileUrl,
                        .mimeType = options.mimeType,
                        .audioDuration = options.audioDuration};

    const QString conversationId = groupId.value_or(to);
    MessageListPtr list = conversations.value(conversationId);
    if (!list)
        list = conversations.insert(conversationId, std::make_shared<MessageList>());
    list->append(message);

    Json payload = message.toJson();
    payload["content"] = utf8(wireContent);

    bool sent = false;
    if (groupId) {
        if (ChatGroup* group = groups.find(*groupId))
            group->lastMessage = content;
        sent = _send(makeFrame("group-chat", *groupId, groupId, payload));
    } else {
        if (ChatUser* contact = contacts.find(to))
            contact->lastMessage = content;
        sent = _send(makeFrame("chat-relay", to, std::nullopt, payload));
    }

    if (!sent) {
        message.status = MessageStatus::failed;
        for (ChatMessage& held : *list) {
            if (held.id == message.id)
                held.status = MessageStatus::failed;
        }
    }
    notifyListeners();

    try {
        m_db->insertMessage(message);
    } catch (const std::exception& e) {
        log(QStringLiteral("[DB] Insert message failed: ") + QString::fromUtf8(e.what()));
    }
    co_return sent;
}

void ChatService::sendTyping(const QString& to, const std::optional<QString>& groupId)
{
    _send(makeFrame("typing", to, groupId));
}

void ChatService::sendReadReceipt(const QString& to)
{
    _send(makeFrame("read-receipt", to, std::nullopt,
                    Json{{"ts", QDateTime::currentMSecsSinceEpoch()}}));
}

QCoro::Task<void> ChatService::initiateKeyExchange(QString peerId)
{
    QPointer<ChatService> self(this);
    std::optional<ChatUser> user;
    if (auth) {
        user = co_await auth->findUser(peerId, std::nullopt);
        if (!self)
            co_return;
    }
    if (!user || !user->publicKey || user->publicKey->isEmpty())
        co_return;
    auto e2e = _e2e();
    co_await e2e->deriveSessionKey(peerId, *user->publicKey);
    const QString ownKey = co_await e2e->getPublicKeyBase64();
    if (!self)
        co_return;
    _send(makeFrame("key-exchange", peerId, std::nullopt, Json{{"public_key", utf8(ownKey)}}));
}

void ChatService::setActiveChat(const std::optional<QString>& id, bool isGroup)
{
    activeChatId = id;
    if (id) {
        ChatGroup* group = isGroup ? groups.find(*id) : nullptr;
        if (group)
            group->unreadCount = 0;
        else if (ChatUser* contact = contacts.find(*id))
            contact->unreadCount = 0;
    }
    notifyListeners();
}

void ChatService::addContact(const ChatUser& user)
{
    contacts.insert(user.id, user);
    detachedWrite([&] { m_db->saveContact(user); });
    notifyListeners();
}

QCoro::Task<bool> ChatService::removeContact(QString id)
{
    QPointer<ChatService> self(this);
    try {
        m_db->deleteContact(id);
        m_db->deleteConversation(id, false);
        if (!self)
            co_return false;
        contacts.remove(id);
        conversations.remove(id);
        m_messageIds.remove(id);
        notifyListeners();
        co_return true;
    } catch (const std::exception&) {
        co_return false;
    }
}

QCoro::Task<void> ChatService::deleteMessage(QString conversationId, QString messageId)
{
    QPointer<ChatService> self(this);
    m_db->deleteMessage(messageId);
    if (!self)
        co_return;
    if (const MessageListPtr* list = conversations.find(conversationId)) {
        removeMessage(conversationId, *list, messageId);
        notifyListeners();
    }
}

// --- call signalling ---

bool ChatService::sendOffer(const QString& to, const Json& payload)
{
    return _send(makeFrame("offer", to, std::nullopt, payload));
}

bool ChatService::sendAnswer(const QString& to, const Json& payload)
{
    return _send(makeFrame("answer", to, std::nullopt, payload));
}

bool ChatService::sendIceCandidate(const QString& to, const Json& payload)
{
    return _send(makeFrame("ice-candidate", to, std::nullopt, payload));
}

bool ChatService::sendCallInvite(const QString& to, bool video)
{
    return _send(makeFrame("call-invite", to, std::nullopt, Json{{"video", video}}));
}

bool ChatService::sendCallAccept(const QString& to)
{
    return _send(makeFrame("call-accept", to));
}

bool ChatService::sendCallReject(const QString& to)
{
    return _send(makeFrame("call-reject", to));
}

bool ChatService::sendCallEnd(const QString& to)
{
    return _send(makeFrame("call-end", to));
}

// --- conference signalling ---

bool ChatService::sendConfInvite(const QString& groupId, const QString& groupName,
                                 const QString& mode)
{
    return _send(makeFrame("conf-invite", groupId, groupId,
                           Json{{"group_name", utf8(groupName)}, {"mode", utf8(mode)}}));
}

bool ChatService::sendConfAccept(const QString& groupId)
{
    return _send(makeFrame("conf-accept", groupId, groupId));
}

bool ChatService::sendConfLeave(const QString& groupId)
{
    return _send(makeFrame("conf-leave", groupId, groupId));
}

bool ChatService::sendConfOffer(const QString& to, const QString& groupId, const Json& payload)
{
    return _send(makeFrame("conf-offer", to, groupId, payload));
}

bool ChatService::sendConfAnswer(const QString& to, const QString& groupId, const Json& payload)
{
    return _send(makeFrame("conf-answer", to, groupId, payload));
}

bool ChatService::sendConfIce(const QString& to, const QString& groupId, const Json& payload)
{
    return _send(makeFrame("conf-ice", to, groupId, payload));
}
