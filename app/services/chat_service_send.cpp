// Sending messages and signalling frames, and the conversation operations.

#include "services/auth_service.h"
#include "services/chat/conversation_store.h"
#include "services/chat/user_directory.h"
#include "services/chat_service.h"

#include "core/preview_text.h"
#include "services/database_service.h"
#include "services/e2e_encryption.h"

#include <QDateTime>

// Seals the content with the group's or peer's session key when one exists, and otherwise sends it
// unsealed. The message stored locally always holds the plaintext, while only wireContent goes
// out. Returns false when this service is destroyed during encryption, or when sending fails.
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
                        // With a server that answers with receipts, sent once it holds it.
                        .status = m_serverReceipts ? MessageStatus::sending
                                                   : MessageStatus::sent,
                        .fileName = options.fileName,
                        .fileSize = options.fileSize,
                        .fileUrl = options.fileUrl,
                        .mimeType = options.mimeType,
                        .audioDuration = options.audioDuration};

    // The message is appended before delivery, so it appears even when delivery fails; deliverOwn
    // then corrects its status.
    m_store->appendMessage(groupId.value_or(to), message);
    co_return deliverOwn(std::move(message), wireContent);
}

// Shows an outgoing message in its conversation without sending it; sendShown or failOutgoing
// settles it later.
void ChatService::showOutgoing(const ChatMessage& message)
{
    m_store->appendMessage(message.groupId.value_or(message.to), message);
    notifyListeners();
}

// Marks a shown message as failed, replaces it in memory by id, and queues it for writing. It is
// not sent.
void ChatService::failOutgoing(ChatMessage message)
{
    message.status = MessageStatus::failed;
    const QString conversationId = message.groupId.value_or(message.to);
    m_store->replaceMessage(conversationId, message);
    notifyListeners();
    m_store->queueSent(message);
}

// Sends a message already shown through showOutgoing. The content is sealed if a key exists, and
// the stored copy is replaced with the new status.
QCoro::Task<bool> ChatService::sendShown(ChatMessage message)
{
    QPointer<ChatService> self(this);
    const QString keyId = message.groupId.value_or(message.to);
    QString wireContent = message.content;
    auto e2e = _e2e();
    if (e2e->hasSessionKey(keyId)) {
        wireContent = co_await e2e->encrypt(keyId, message.content);
        if (!self)
            co_return false;
    }
    // Like a text: sent once the server's receipt says it holds it.
    message.status = m_serverReceipts ? MessageStatus::sending : MessageStatus::sent;
    m_store->replaceMessage(keyId, message);
    co_return deliverOwn(std::move(message), wireContent);
}

// Updates the group's or contact's last-message preview, hands the message to m_senders, and
// records the outcome. A failed send marks the message failed, and a sent message still marked
// sending is registered to await the server's receipt.
bool ChatService::deliverOwn(ChatMessage message, const QString& wireContent)
{
    const QString to = message.to;
    const std::optional<QString> groupId = message.groupId;
    const QString conversationId = groupId.value_or(to);
    const QString content = message.content;

    if (groupId) {
        if (const ChatGroup* group = m_store->group(*groupId)) {
            ChatGroup updated = *group;
            updated.lastMessage = previewText::cut(content);
            m_store->putGroup(updated);
        }
    } else if (const ChatUser* contact = m_store->contact(to)) {
        ChatUser updated = *contact;
        updated.lastMessage = previewText::cut(content);
        m_store->putContact(updated);
    }
    // True means m_senders accepted the message, not that the server holds it.
    const bool sent = m_senders.message(message, wireContent);

    if (!sent) {
        message.status = MessageStatus::failed;
        m_store->setMessageStatus(conversationId, message.id, MessageStatus::failed);
    } else if (message.status == MessageStatus::sending) {
        const MessageListPtr list = m_store->messages(conversationId);
        // The entry records the conversation and the index of the last message in its list, or -1
        // when the store has no list for it.
        m_awaitingReceipt.insert(message.id, {conversationId, list ? list->size() - 1 : -1});
    }
    notifyListeners();
    // Written with the turn's other messages; a failure is reported then.
    m_store->queueSent(message);
    return sent;
}

void ChatService::sendTyping(const QString& to, const std::optional<QString>& groupId)
{
    m_senders.typing(to, groupId);
}

void ChatService::sendReadReceipt(const QString& to)
{
    // The receipt carries the current time in milliseconds since the epoch.
    m_senders.readReceipt(to, QDateTime::currentMSecsSinceEpoch());
}

// Looks up the peer's public key, derives a session key from it, then sends our own public key to
// the peer. A missing user, or a missing or empty key, ends it silently.
QCoro::Task<void> ChatService::initiateKeyExchange(QString peerId)
{
    QPointer<ChatService> self(this);
    const std::optional<ChatUser> user = co_await m_directory->findUser(peerId);
    if (!self || !user || !user->publicKey || user->publicKey->isEmpty())
        co_return;
    auto e2e = _e2e();
    co_await e2e->deriveSessionKey(peerId, *user->publicKey);
    const QString ownKey = co_await e2e->getPublicKeyBase64();
    if (!self)
        co_return;
    m_senders.keyExchange(peerId, ownKey);
}

void ChatService::setActiveChat(const std::optional<QString>& id, bool isGroup)
{
    m_store->setActiveChat(id, isGroup);
    notifyListeners();
}

void ChatService::addContact(const ChatUser& user)
{
    m_store->putContact(user);
    m_store->saveContact(user);
    notifyListeners();
}

// The database rows are deleted before the in-memory copies. An exception from the database leaves
// memory unchanged and returns false.
QCoro::Task<bool> ChatService::removeContact(QString id)
{
    try {
        DatabaseService& db = m_store->db();
        db.deleteContact(id);
        db.deleteConversation(id, false);
        m_store->removeContact(id);
        m_store->removeConversation(id);
        notifyListeners();
        co_return true;
    } catch (const std::exception&) {
        co_return false;
    }
}

QCoro::Task<void> ChatService::deleteMessage(QString conversationId, QString messageId)
{
    // The list is checked before the database delete, and memory is updated only when the
    // conversation is loaded. The database row is deleted either way.
    const bool held = m_store->messages(conversationId) != nullptr; // read before the delete
    m_store->db().deleteMessage(messageId);
    if (held) {
        m_store->removeMessage(conversationId, messageId);
        notifyListeners();
    }
    co_return;
}

// --- call signalling ---

bool ChatService::sendOffer(const QString& to, const Json& payload)
{
    // Each signalling method passes its arguments to m_senders and returns whether the frame was
    // sent.
    return m_senders.offer(to, payload);
}

bool ChatService::sendAnswer(const QString& to, const Json& payload)
{
    return m_senders.answer(to, payload);
}

bool ChatService::sendIceCandidate(const QString& to, const Json& payload)
{
    return m_senders.iceCandidate(to, payload);
}

bool ChatService::sendCallInvite(const QString& to, bool video)
{
    return m_senders.callInvite(to, video);
}

bool ChatService::sendCallAccept(const QString& to)
{
    return m_senders.callAccept(to);
}

bool ChatService::sendCallReject(const QString& to)
{
    return m_senders.callReject(to);
}

bool ChatService::sendCallEnd(const QString& to)
{
    return m_senders.callEnd(to);
}

// --- conference signalling ---

bool ChatService::sendConfInvite(const QString& groupId, const QString& groupName,
                                 const QString& mode)
{
    // Conference frames are addressed by group id; offer, answer and ICE frames also name one
    // member.
    return m_senders.confInvite(groupId, groupName, mode);
}

bool ChatService::sendConfAccept(const QString& groupId)
{
    return m_senders.confAccept(groupId);
}

bool ChatService::sendConfLeave(const QString& groupId)
{
    return m_senders.confLeave(groupId);
}

bool ChatService::sendConfOffer(const QString& to, const QString& groupId, const Json& payload)
{
    return m_senders.confOffer(to, groupId, payload);
}

bool ChatService::sendConfAnswer(const QString& to, const QString& groupId, const Json& payload)
{
    return m_senders.confAnswer(to, groupId, payload);
}

bool ChatService::sendConfIce(const QString& to, const QString& groupId, const Json& payload)
{
    return m_senders.confIce(to, groupId, payload);
}
