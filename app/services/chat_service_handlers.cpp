// Received frames: the dispatcher and one handler per frame type.

#include "services/auth_service.h"
#include "services/chat/detached_write.h"
#include "services/chat/frame_fields.h"
#include "services/chat_service.h"
#include "services/database_service.h"
#include "services/e2e_encryption.h"

#include <QDebug>
#include <QTimer>

namespace {

// Milliseconds a typing flag stays set after a typing frame. The session timings scale it through
// interval(), so tests can run it faster.
constexpr int typingResetMs = 3000;

// Content that starts with this prefix is sealed and needs a session key before it can be shown as
// text.
const QString e2ePrefix = QStringLiteral("E2E:");
// The content stored in place of a sealed message when no session key could be had for it, so the
// message still appears.
const QString awaitingKeyText = QStringLiteral("[加密消息 - 等待密钥交换]");

void log(const QString& line)
{
    qDebug().noquote() << line;
}

// Returns the frame's "payload" member, or a static null JSON when it is absent, so handlers can
// test is_null() instead of a pointer. The static lives for the whole program, so the returned
// reference stays valid.
const Json& payloadOf(const Json& frame)
{
    static const Json null;
    const Json* p = frame::field(frame, "payload");
    return p ? *p : null;
}

// A received message built field by field from a chat payload; the payload's "from",
// "timestamp" and "status" are not read.
ChatMessage messageFromPayload(const Json& payload, const QString& id, const QString& from,
                               const QString& to, std::optional<QString> groupId,
                               const QString& content, MessageStatus status)
{
    // A missing, non-string or unknown "msg_type" leaves the message as text.
    MessageType type = MessageType::text;
    if (const Json* t = frame::field(payload, "msg_type"); t && t->is_string())
        type = messageTypeFromName(QString::fromStdString(t->get<std::string>()))
                   .value_or(MessageType::text);
    return ChatMessage{.id = id,
                       .from = from,
                       .to = to,
                       .groupId = std::move(groupId),
                       .content = content,
                       .type = type,
                       .status = status,
                       .fileName = frame::optString(payload, "file_name"),
                       .fileSize = frame::optInt(payload, "file_size"),
                       .fileUrl = frame::optString(payload, "file_url"),
                       .mimeType = frame::optString(payload, "mime_type"),
                       .audioDuration = frame::optInt(payload, "audio_duration")};
}

// Whether the store holds a message with this id that belongs to another sender,
// addressee or group. Such a received message is a duplicate: ids are chosen by the
// sender, and one must not take the place of a message of another conversation.
bool takenByAnother(DatabaseService& db, const ChatMessage& message)
{
    // The id is looked up in the whole database, not just in one conversation. Example: "m1" from
    // A to me is stored; a later "m1" from B is taken by another and skipped, while "m1" again
    // from A returns false here and is left to the conversation's own duplicate check.
    const std::optional<ChatMessage> stored = db.messageById(message.id);
    return stored && (stored->from != message.from || stored->to != message.to ||
                      stored->groupId != message.groupId);
}

} // namespace

// A frame without a string "type" throws FrameError, which names the JSON type that was found, or
// "absent".
QCoro::Task<void> ChatService::_handle(Json frame)
{
    const Json* typeValue = frame::field(frame, "type");
    if (!typeValue || !typeValue->is_string())
        throw FrameError(
            QStringLiteral("\"type\" is %1, expected string")
                .arg(typeValue ? frame::typeName(*typeValue) : QStringLiteral("absent"))
                .toStdString());
    const std::string type = typeValue->get<std::string>();
    const QString from = frame::string(frame, "from");

    // The asynchronous handlers: their failure ends the frame, not the message.
    const auto awaitHandler = [](QCoro::Task<void> handler, std::string type) -> QCoro::Task<void> {
        try {
            // Only exceptions derived from std::exception are caught here; anything else still
            // reaches the caller.
            co_await std::move(handler);
        } catch (const std::exception& e) {
            log(QStringLiteral("[WS] %1 frame dropped: %2")
                    .arg(QString::fromStdString(type), QString::fromUtf8(e.what())));
        }
    };

    if (type == "pong") {
        co_return;
    } else if (type == "online-users") {
        _handleOnlineUsers(payloadOf(frame));
    } else if (type == "presence") {
        _handlePresence(payloadOf(frame));
    } else if (type == "chat-relay" || type == "file-transfer") {
        // The frame is moved into the handler and is not used again after this branch.
        co_await awaitHandler(_handleIncomingChat(std::move(frame)), type);
    } else if (type == "group-chat") {
        co_await awaitHandler(_handleGroupChat(std::move(frame)), type);
    } else if (type == "typing") {
        _handleTyping(from, frame::optString(frame, "group_id"));
    } else if (type == "read-receipt") {
        _handleReadReceipt(from);
    } else if (type == "groups-list") {
        _handleGroupsList(payloadOf(frame));
    } else if (type == "group-created" || type == "group-joined") {
        _handleGroupCreated(payloadOf(frame));
    } else if (type == "key-exchange") {
        co_await awaitHandler(_handleKeyExchange(std::move(frame)), type);
    } else if (type == "offline-count") {
        _handleOfflineCount(payloadOf(frame));
    } else if (type == "offer" || type == "answer" || type == "ice-candidate") {
        // Once m_signalsClosed is set, call and conference signalling frames are dropped instead
        // of being emitted.
        if (!m_signalsClosed)
            emit webrtcSignals(frame);
    } else if (type == "call-invite" || type == "call-accept" || type == "call-reject" ||
               type == "call-end") {
        if (!m_signalsClosed)
            emit callSignals(frame);
    } else if (type == "conf-invite" || type == "conf-accept" || type == "conf-leave" ||
               type == "conf-offer" || type == "conf-answer" || type == "conf-ice") {
        if (!m_signalsClosed)
            emit confSignals(frame);
    }
    // Any other type, "ping" included, is ignored.
}

// Works in two passes. The first builds the set of listed ids, skipping empty ids and the own id,
// and marks every contact that was online but is not listed as offline, with lastSeen set to now.
// The second marks each listed known contact online and refreshes its name and avatar when given.
// Listed users who are not contacts are not added.
void ChatService::_handleOnlineUsers(const Json& rawPayload)
{
    if (rawPayload.is_null())
        return;
    const Json payload = frame::decodePayload(rawPayload);
    if (!payload.is_array())
        return;
    const std::optional<QString> me = currentUserId();

    QSet<QString> online;
    for (const Json& entry : payload) {
        // An entry that is not an object throws and abandons the frame. Because the first pass
        // only collects ids, no contact has changed at that point.
        frame::requireObject(entry, "user entry");
        const QString id = frame::string(entry, "user_id");
        if (!id.isEmpty() && id != me)
            online.insert(id);
    }

    for (auto& [id, contact] : contacts) {
        if (!online.contains(id) && contact.isOnline) {
            contact.isOnline = false;
            contact.lastSeen = QDateTime::currentDateTime();
        }
    }

    for (const Json& entry : payload) {
        const QString id = frame::string(entry, "user_id");
        const QString name = frame::string(entry, "username");
        const QString avatar = frame::string(entry, "avatar_url");
        if (id.isEmpty() || id == me)
            continue;
        ChatUser* contact = contacts.find(id);
        if (!contact)
            continue;
        // The update works on a copy, so the comparison below still sees the old avatar. Only an
        // avatar change is written to the database; online state and name stay in memory.
        ChatUser updated = *contact;
        if (!name.isEmpty())
            updated.username = name;
        if (!avatar.isEmpty())
            updated.avatarUrl = avatar;
        updated.isOnline = true;
        updated.lastSeen.reset();
        const bool avatarChanged = updated.avatarUrl != contact->avatarUrl;
        *contact = updated;
        if (avatarChanged)
            detachedWrite([&] { m_db->saveContact(updated); });
    }
    notifyListeners();
}

void ChatService::_handlePresence(const Json& rawPayload)
{
    if (rawPayload.is_null())
        return;
    const Json payload = frame::decodePayload(rawPayload);
    frame::requireObject(payload, "presence payload");
    const QString id = frame::string(payload, "user_id");
    const QString name = frame::string(payload, "username");
    // A missing "online" counts as offline, which also sets lastSeen to now.
    const bool online = frame::optBool(payload, "online").value_or(false);
    const QString avatar = frame::string(payload, "avatar_url");

    if (id.isEmpty() || id == currentUserId())
        return;
    ChatUser* contact = contacts.find(id);
    // An unknown user is not added, but listeners are still notified.
    if (!contact) {
        notifyListeners();
        return;
    }
    ChatUser updated = *contact;
    if (!name.isEmpty())
        updated.username = name;
    if (!avatar.isEmpty())
        updated.avatarUrl = avatar;
    updated.isOnline = online;
    if (!online)
        updated.lastSeen = QDateTime::currentDateTime();
    const bool avatarChanged = updated.avatarUrl != contact->avatarUrl;
    *contact = updated;
    if (avatarChanged)
        detachedWrite([&] { m_db->saveContact(updated); });
    notifyListeners();
}

void ChatService::_handleTyping(const QString& from, const std::optional<QString>& groupId)
{
    // A group's typing flag is keyed by the group id, and a direct chat's by the sender.
    const QString key = groupId.value_or(from);
    typingFlags.insert(key, true);
    notifyListeners();
    // Every frame schedules its own reset; a later frame does not postpone an earlier one.
    QTimer::singleShot(m_timings.interval(typingResetMs), this, [this, key] {
        typingFlags.insert(key, false);
        notifyListeners();
    });
}

void ChatService::_handleReadReceipt(const QString& from)
{
    // Only a conversation already held in memory is updated. Each own message in it that is not
    // yet read becomes read.
    const MessageListPtr* list = conversations.find(from);
    if (!list)
        return;
    const std::optional<QString> me = currentUserId();
    for (ChatMessage& message : **list) {
        // When the own id is unknown, no message changes, but listeners are still notified.
        if (me && message.from == *me && message.status != MessageStatus::read) {
            message.status = MessageStatus::read;
            detachedWrite([&] { m_db->updateMessageStatus(message.id); });
        }
    }
    notifyListeners();
}

void ChatService::_handleGroupsList(const Json& rawPayload)
{
    if (rawPayload.is_null())
        return;
    const Json payload = frame::decodePayload(rawPayload);
    if (!payload.is_array())
        return;
    // Each listed group is inserted or replaced and saved, except the groups the user has left, so
    // a server list cannot bring a left group back.
    for (const Json& element : payload) {
        const ChatGroup group = ChatGroup::fromJson(element);
        if (leftGroupIds.contains(group.id))
            continue;
        groups.insert(group.id, group);
        detachedWrite([&] { m_db->saveGroup(group); });
    }
    notifyListeners();
}

void ChatService::_handleGroupCreated(const Json& rawPayload)
{
    if (rawPayload.is_null())
        return;
    // Both group-created and group-joined land here and follow the same rule about left groups.
    const ChatGroup group = ChatGroup::fromJson(frame::decodePayload(rawPayload));
    if (leftGroupIds.contains(group.id))
        return;
    groups.insert(group.id, group);
    detachedWrite([&] { m_db->saveGroup(group); });
    notifyListeners();
}

void ChatService::_handleOfflineCount(const Json& rawPayload)
{
    if (rawPayload.is_null())
        return;
    // The count itself is not read; a non-null payload only triggers a change notification.
    notifyListeners();
}

bool ChatService::_addMessage(const QString& peerId, const ChatMessage& message)
{
    MessageListPtr list = conversations.value(peerId);
    // The conversation's list is created on its first message, so the duplicate test below always
    // has a list to check.
    if (!list)
        list = conversations.insert(peerId, std::make_shared<MessageList>());
    if (messageIds(peerId, list).contains(message.id)) {
        log(QStringLiteral("[MSG] Skipped duplicate: ") + message.id);
        return false;
    }
    list->append(message);

    // Only a known contact gets a preview and an unread count. A file's preview is a tag plus the
    // file name, and a voice message gets a fixed tag. In the active chat, a message from someone
    // else is answered with a read receipt instead of raising the unread count.
    if (ChatUser* contact = contacts.find(peerId)) {
        switch (message.type) {
        case MessageType::file:
            contact->lastMessage = QStringLiteral("[文件] ") + message.fileName.value_or(QString());
            break;
        case MessageType::voice:
            contact->lastMessage = QStringLiteral("[语音消息]");
            break;
        default:
            contact->lastMessage = message.content;
        }
        if (activeChatId != peerId)
            contact->unreadCount += 1;
        else if (message.from != currentUserId())
            sendReadReceipt(message.from);
        detachedWrite([&] { m_db->saveContact(*contact); });
    }
    notifyListeners();
    return true;
}

// Decodes the payload, opens sealed content, builds the message, drops ids held by another
// conversation, makes sure the peer is a contact, appends the message and then inserts it into the
// database.
QCoro::Task<void> ChatService::_handleIncomingChat(Json frameValue)
{
    QPointer<ChatService> self(this);
    const Json payload = frame::decodePayload(payloadOf(frameValue));
    frame::requireObject(payload, "chat payload");
    const std::optional<QString> sender = frame::optString(frameValue, "from");
    if (!sender)
        throw FrameError("chat frame without \"from\"");

    QString content = frame::string(payload, "content");
    if (content.startsWith(e2ePrefix)) {
        // When no key is held, a key exchange is started and awaited. If a key exists afterwards
        // the content is decrypted; otherwise the placeholder is stored.
        if (!_e2e()->hasSessionKey(*sender)) {
            co_await initiateKeyExchange(*sender);
            // The service may be destroyed during any await, so every later member access is
            // guarded by self.
            if (!self)
                co_return;
        }
        auto e2e = _e2e();
        if (e2e->hasSessionKey(*sender)) {
            content = co_await e2e->decrypt(*sender, content);
            if (!self)
                co_return;
        } else {
            content = awaitingKeyText;
        }
    }

    const std::optional<QString> me = currentUserId();
    // A missing id gets a fresh UUID, so such a message is never taken for a duplicate.
    const QString id = frame::optString(payload, "id").value_or(newUuid());
    // A missing "to" means the message is addressed to the own id, or to an empty string when that
    // id is unknown.
    const QString to = frame::optString(payload, "to").value_or(me.value_or(QString()));
    // A message whose sender is the own id is filed under its addressee with status sent. Any
    // other message is filed under its sender as delivered.
    const bool mine = *sender == me;
    const ChatMessage message =
        messageFromPayload(payload, id, *sender, to, std::nullopt, content,
                           mine ? MessageStatus::sent : MessageStatus::delivered);
    const QString peer = mine ? message.to : *sender;
    if (takenByAnother(*m_db, message)) {
        log(QStringLiteral("[MSG] Skipped duplicate: ") + message.id);
        co_return;
    }

    // An unknown peer becomes a contact marked online. Its name comes from the auth service's
    // look-up, or is "User" when the look-up finds nothing or no auth service is bound.
    if (!contacts.contains(peer)) {
        std::optional<ChatUser> found;
        if (auth) {
            found = co_await auth->findUser(peer, std::nullopt);
            if (!self)
                co_return;
        }
        const ChatUser contact{.id = peer,
                               .username = found ? found->username : QStringLiteral("User"),
                               .avatarUrl = found ? found->avatarUrl : std::nullopt,
                               .publicKey = found ? found->publicKey : std::nullopt,
                               .isOnline = true,
                               .lastSeen = std::nullopt,
                               .lastMessage = std::nullopt,
                               .unreadCount = 0};
        contacts.insert(peer, contact);
        detachedWrite([&] { m_db->saveContact(contact); });
    }

    // A duplicate within the conversation stops here, before the database insert.
    if (!_addMessage(peer, message))
        co_return;
    try {
        // A failed insert is only logged, and the message stays in memory.
        m_db->insertReceivedMessage(message);
    } catch (const std::exception& e) {
        log(QStringLiteral("[DB] Insert error: ") + QString::fromUtf8(e.what()));
    }
}

QCoro::Task<void> ChatService::_handleGroupChat(Json frameValue)
{
    QPointer<ChatService> self(this);
    const Json payload = frame::decodePayload(payloadOf(frameValue));
    frame::requireObject(payload, "group chat payload");
    // The group id is taken from the frame, else from the payload, else it is empty.
    const QString groupId =
        frame::optString(frameValue, "group_id")
            .value_or(frame::optString(payload, "group_id").value_or(QString()));
    const std::optional<QString> sender = frame::optString(frameValue, "from");
    if (!sender)
        throw FrameError("group chat frame without \"from\"");
    // Frames for a left group are dropped. This test comes after the sender test, so a frame
    // without "from" still throws.
    if (leftGroupIds.contains(groupId))
        co_return;

    QString content = frame::string(payload, "content");
    if (content.startsWith(e2ePrefix)) {
        // Keys are agreed with users only, so a sealed group message is opened with the
        // sender's key.
        if (!_e2e()->hasSessionKey(groupId)) {
            co_await initiateKeyExchange(*sender);
            if (!self)
                co_return;
        }
        auto e2e = _e2e();
        // The group's own key is tried first, then the sender's key, and otherwise the placeholder
        // is used. One self test follows whichever decryption ran.
        if (e2e->hasSessionKey(groupId))
            content = co_await e2e->decrypt(groupId, content);
        else if (e2e->hasSessionKey(*sender))
            content = co_await e2e->decrypt(*sender, content);
        else
            content = awaitingKeyText;
        if (!self)
            co_return;
    }

    const QString id = frame::optString(payload, "id").value_or(newUuid());
    const ChatMessage message = messageFromPayload(payload, id, *sender, groupId, groupId, content,
                                                   MessageStatus::delivered);

    if (takenByAnother(*m_db, message)) {
        log(QStringLiteral("[MSG] Skipped duplicate group msg: ") + message.id);
        co_return;
    }
    // The duplicate test and the append are done here instead of in _addMessage. The preview and
    // unread count go to the group, and the preview is always the content, even for a file or
    // voice message.
    MessageListPtr list = conversations.value(groupId);
    if (!list)
        list = conversations.insert(groupId, std::make_shared<MessageList>());
    if (messageIds(groupId, list).contains(message.id)) {
        log(QStringLiteral("[MSG] Skipped duplicate group msg: ") + message.id);
        co_return;
    }
    list->append(message);

    // A message for an unknown group is kept and stored, but no preview or unread count is
    // updated.
    if (ChatGroup* group = groups.find(groupId)) {
        group->lastMessage = message.content;
        if (activeChatId != groupId)
            group->unreadCount += 1;
        else if (*sender != currentUserId())
            sendReadReceipt(*sender);
    }

    try {
        m_db->insertReceivedMessage(message);
    } catch (const std::exception& e) {
        log(QStringLiteral("[DB] Insert error: ") + QString::fromUtf8(e.what()));
    }
    // Listeners are notified only after the database insert, and only if the service still exists.
    if (self)
        notifyListeners();
}

// Derives and keeps a session key with the sender from the sender's public key. A missing sender
// throws, while an empty key is ignored without error.
QCoro::Task<void> ChatService::_handleKeyExchange(Json frameValue)
{
    QPointer<ChatService> self(this);
    const std::optional<QString> sender = frame::optString(frameValue, "from");
    if (!sender)
        throw FrameError("key-exchange frame without \"from\"");
    const Json payload = frame::decodePayload(payloadOf(frameValue));
    frame::requireObject(payload, "key-exchange payload");
    const QString key = frame::string(payload, "public_key");
    if (key.isEmpty())
        co_return;
    auto e2e = _e2e();
    co_await e2e->deriveSessionKey(*sender, key);
    log(QStringLiteral("[E2E] Session key derived from key-exchange with ") + *sender);
}
