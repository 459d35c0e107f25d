// Received frames: the dispatcher and one handler per frame type. The handlers read
// the frame; the state they change is the store's.

#include "core/json_fields.h"
#include "core/logging.h"
#include "services/auth_service.h"
#include "services/chat/conversation_store.h"
#include "services/chat/frame_error.h"
#include "services/chat/user_directory.h"
#include "services/chat_service.h"
#include "services/e2e_encryption.h"

#include <common/json_depth.h>

namespace {

// Compared against the raw UTF-8 bytes of "content" to recognise a sealed message, which is then
// handed whole to decryption.
constexpr std::string_view e2ePrefixUtf8 = "E2E:";
// Shown in place of the text when a sealed message arrives and no session key exists, even after a
// key exchange has been tried.
const QString awaitingKeyText = QStringLiteral("[加密消息 - 等待密钥交换]");

using FrameReader = FieldReader<FrameError>;

// A payload that must be an object; a frame without one fails.
Json objectPayload(const Json* payload, const char* what)
{
    // A null pointer means the frame has no "payload" key at all. Callers deal with a JSON null
    // payload before calling this.
    if (!payload)
        throw FrameError(std::string(what) + " is missing");
    // Decoding and the object-shape check are left to decodePayload, which is set to report
    // through FrameError.
    return decodePayload<FrameError>(payload, PayloadShape::object, what);
}

// A payload that should be a list: text that is not JSON fails the frame, a value of
// another shape gives nothing (the frame is ignored).
std::optional<Json> listPayload(const Json& payload)
{
    // A decode without an error gives the list. Otherwise only a string payload is examined
    // further: text nested beyond the depth limit, or text that is not JSON, fails the frame with
    // the decoder's error. Valid JSON of another shape, or a non-string value, falls through to
    // nullopt.
    json_fields::Decoded decoded = json_fields::decode(&payload, true, "payload");
    if (decoded.error.empty())
        return std::move(decoded.value);
    if (payload.is_string()) {
        const std::string& text = payload.get_ref<const std::string&>();
        // The depth check runs before Json::accept, so the parser never sees text nested past the
        // limit.
        if (!jsondepth::within(text) || !Json::accept(text))
            throw FrameError(decoded.error);
    }
    return std::nullopt;
}

// A received message built field by field from a chat payload; the payload's "from",
// "timestamp" and "status" are not read.
ChatMessage messageFromPayload(const FrameReader& payload, const QString& id, const QString& from,
                               const QString& to, std::optional<QString> groupId,
                               const QString& content, MessageStatus status)
{
    // A missing or non-string "msg_type", or a name messageTypeFromName does not recognise, leaves
    // the type as text.
    MessageType type = MessageType::text;
    if (const Json* t = payload.find("msg_type"); t && t->is_string())
        type = messageTypeFromName(QString::fromStdString(t->get_ref<const std::string&>()))
                   .value_or(MessageType::text);
    // File fields stay empty optionals when the payload lacks them. Id, sender, recipient, group
    // and decoded content come from the caller, not from the payload.
    return ChatMessage{.id = id,
                       .from = from,
                       .to = to,
                       .groupId = std::move(groupId),
                       .content = content,
                       .type = type,
                       .status = status,
                       .fileName = payload.optString("file_name"),
                       .fileSize = payload.optInt("file_size"),
                       .fileUrl = payload.optString("file_url"),
                       .mimeType = payload.optString("mime_type"),
                       .audioDuration = payload.optInt("audio_duration")};
}

// A user entry of "online-users" or "presence".
ConversationStore::Presence presenceOf(const FrameReader& entry)
{
    // Absent fields become empty strings and offline. An entry without "user_id" therefore gets an
    // empty id, which callers drop.
    return {entry.optString("user_id").value_or(QString()),
            entry.optString("username").value_or(QString()),
            entry.optString("avatar_url").value_or(QString()),
            entry.optBool("online").value_or(false)};
}

// The asynchronous handlers: their failure ends the frame, not the message.
QCoro::Task<void> awaitHandler(QCoro::Task<void> handler, std::string type)
{
    // Any exception from the wrapped handler is logged under the frame type and swallowed, so the
    // dispatcher carries on as if the handler had completed normally.
    try {
        co_await std::move(handler);
    } catch (const std::exception& e) {
        qCDebug(lcWs).noquote() << QStringLiteral("[WS] %1 frame dropped: %2")
                                       .arg(QString::fromStdString(type),
                                            QString::fromUtf8(e.what()));
    }
}

} // namespace

// Routes one decoded frame by its "type". Synchronous handlers run inline, and their exceptions
// leave _handle. Chat, group-chat and key-exchange handlers go through awaitHandler, so their
// failures are only logged. Call and conference signalling frames are re-emitted whole, but only
// while m_signalsClosed is false.
QCoro::Task<void> ChatService::_handle(Json frame)
{
    const FrameReader envelope(frame, "frame");
    const std::string type = envelope.string("type").toStdString();
    const QString from = envelope.optString("from").value_or(QString());
    // A frame without "payload" passes this static null value, and each payload handler returns
    // early on null.
    static const Json noPayload;
    const Json& payload = envelope.find("payload") ? *envelope.find("payload") : noPayload;

    if (type == "pong") {
        co_return;
    } else if (type == "online-users") {
        _handleOnlineUsers(payload);
    } else if (type == "presence") {
        _handlePresence(payload);
    } else if (type == "chat-relay" || type == "file-transfer") {
        // The frame is moved into the handler because this branch does not use it again.
        co_await awaitHandler(_handleIncomingChat(std::move(frame)), type);
    } else if (type == "group-chat") {
        co_await awaitHandler(_handleGroupChat(std::move(frame)), type);
    } else if (type == "typing") {
        _handleTyping(from, envelope.optString("group_id"));
    } else if (type == "read-receipt") {
        _handleReadReceipt(from);
    } else if (type == "groups-list") {
        _handleGroupsList(payload);
    } else if (type == "group-created" || type == "group-joined") {
        _handleGroupCreated(payload);
    } else if (type == "key-exchange") {
        co_await awaitHandler(_handleKeyExchange(std::move(frame)), type);
    } else if (type == "offline-count") {
        _handleOfflineCount(payload);
    } else if (type == "receipt") {
        _handleReceipt(payload);
    } else if (type == "offer" || type == "answer" || type == "ice-candidate") {
        // Once signals are closed, WebRTC frames are dropped silently rather than queued.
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

// Replaces the online set with the users in a list payload. Entries without an id, and the current
// user, are skipped.
void ChatService::_handleOnlineUsers(const Json& rawPayload)
{
    if (rawPayload.is_null())
        return;
    const std::optional<Json> payload = listPayload(rawPayload);
    if (!payload)
        return;
    const std::optional<QString> me = currentUserId();
    QList<ConversationStore::Presence> online;
    for (const Json& entry : *payload) {
        ConversationStore::Presence presence = presenceOf(FrameReader(entry, "user entry"));
        // When no user is signed in, me is nullopt, the inequality holds for every id, and so
        // every non-empty id is kept.
        if (!presence.id.isEmpty() && presence.id != me)
            online.append(std::move(presence));
    }
    m_store->applyOnlineUsers(online);
    notifyListeners();
}

// Applies one user's presence change. An entry with an empty id, or the current user's own id, is
// ignored.
void ChatService::_handlePresence(const Json& rawPayload)
{
    if (rawPayload.is_null())
        return;
    const Json payload = objectPayload(&rawPayload, "presence payload");
    const ConversationStore::Presence presence = presenceOf(FrameReader(payload));
    if (presence.id.isEmpty() || presence.id == currentUserId())
        return;
    m_store->applyPresence(presence); // a stranger changes nothing, but is announced
    notifyListeners();
}

void ChatService::_handleTyping(const QString& from, const std::optional<QString>& groupId)
{
    // A typing frame with "group_id" is recorded against the group, otherwise against the sender.
    // For example, from "u1" with group "g7" marks "g7", while from "u1" alone marks "u1".
    m_store->typingSeen(groupId.value_or(from)); // announced by the store's typingChanged
}

void ChatService::_handleReadReceipt(const QString& from)
{
    // Listeners are notified only when markReadBy reports that something changed.
    if (m_store->markReadBy(from, currentUserId()))
        notifyListeners();
}

// Stores and saves every group in the list except those in leftGroupIds, so a server list cannot
// bring back a group the user has left.
void ChatService::_handleGroupsList(const Json& rawPayload)
{
    if (rawPayload.is_null())
        return;
    const std::optional<Json> payload = listPayload(rawPayload);
    if (!payload)
        return;
    for (const Json& element : *payload) {
        const ChatGroup group = ChatGroup::fromJson(element);
        if (m_store->leftGroupIds().contains(group.id))
            continue;
        m_store->putGroup(group);
        m_store->saveGroup(group);
    }
    notifyListeners();
}

// Applies the same left-group rule to the single group in a group-created or group-joined frame.
void ChatService::_handleGroupCreated(const Json& rawPayload)
{
    if (rawPayload.is_null())
        return;
    const ChatGroup group = ChatGroup::fromJson(objectPayload(&rawPayload, "group payload"));
    if (m_store->leftGroupIds().contains(group.id))
        return;
    m_store->putGroup(group);
    m_store->saveGroup(group);
    notifyListeners();
}

void ChatService::_handleOfflineCount(const Json& rawPayload)
{
    if (rawPayload.is_null())
        return;
    // The payload's contents are not read. Any non-null payload only triggers a notification.
    notifyListeners();
}

// Settles one of the user's own messages that is waiting for the server to confirm or reject it.
void ChatService::_handleReceipt(const Json& rawPayload)
{
    if (rawPayload.is_null())
        return;
    const Json payload = objectPayload(&rawPayload, "receipt payload");
    const FrameReader receipt(payload, "receipt payload");
    const QString id = receipt.optString("id").value_or(QString());
    // Ignores a receipt whose id is not awaited, which includes a receipt without "id" unless the
    // empty id happens to be awaited.
    if (!m_awaitingReceipt.contains(id))
        return;
    // A missing "ok" counts as a rejection, so only an explicit true marks the message sent.
    const bool held = receipt.optBool("ok").value_or(false);
    if (!held)
        qCDebug(lcWs).noquote() << QStringLiteral("[MSG] Not sent: %1 (%2)")
                                       .arg(id, receipt.optString("error").value_or(QString()));
    settleOwnMessage(id, held ? MessageStatus::sent : MessageStatus::failed);
}

// Stores a received message under the peer's conversation and returns false for a duplicate. A
// read receipt goes back only when the store reports the message was added to the conversation on
// screen and it did not come from the current user.
bool ChatService::_addMessage(const QString& peerId, const ChatMessage& message)
{
    const ConversationStore::Received result = m_store->addReceivedMessage(peerId, message);
    if (result == ConversationStore::Received::duplicate) {
        qCDebug(lcWs).noquote() << (QStringLiteral("[MSG] Skipped duplicate: ") + message.id);
        return false;
    }
    if (result == ConversationStore::Received::addedOnScreen && message.from != currentUserId())
        sendReadReceipt(message.from);
    notifyListeners();
    return true;
}

// Handles a chat-relay or file-transfer frame. It opens sealed text, builds the message, drops ids
// already used elsewhere, creates an unknown peer as a contact, then stores the message and queues
// it for writing.
QCoro::Task<void> ChatService::_handleIncomingChat(Json frameValue)
{
    QPointer<ChatService> self(this);
    const FrameReader frame(frameValue, "chat frame");
    const Json payloadValue = objectPayload(frame.find("payload"), "chat payload");
    const FrameReader payload(payloadValue, "chat payload");
    const std::optional<QString> sender = frame.optString("from");
    if (!sender)
        throw FrameError("chat frame without \"from\"");

    // Sealed text is opened from the payload's UTF-8, not from a UTF-16 copy of it.
    const std::string_view text = payload.optText("content").value_or(std::string_view());
    QString content;
    // With no session key, one key exchange is tried and the key is checked again. _e2e() is
    // called anew after the await instead of reusing the earlier handle.
    if (text.starts_with(e2ePrefixUtf8)) {
        auto e2e = _e2e();
        bool keyed = e2e->hasSessionKey(*sender);
        if (!keyed) {
            co_await initiateKeyExchange(*sender);
            if (!self)
                co_return;
            e2e = _e2e();
            keyed = e2e->hasSessionKey(*sender);
        }
        content = keyed ? e2e->decryptNow(*sender, text) : awaitingKeyText;
    } else {
        // Plain text is decoded from the UTF-8 bytes with an explicit length.
        content = QString::fromUtf8(text.data(), qsizetype(text.size()));
    }

    const std::optional<QString> me = currentUserId();
    const std::optional<QString> givenId = payload.optString("id");
    // A message without "id" gets a fresh UUID, so it is never treated as a duplicate of a stored
    // one.
    const QString id = givenId ? *givenId : newUuid();
    // A missing "to" defaults to the current user's id, or to an empty string when nobody is
    // signed in.
    const QString to = payload.optString("to").value_or(me.value_or(QString()));
    // Comparing with a nullopt me gives false, so without a signed-in user every message counts as
    // someone else's.
    const bool mine = *sender == me;
    const ChatMessage message =
        messageFromPayload(payload, id, *sender, to, std::nullopt, content,
                           mine ? MessageStatus::sent : MessageStatus::delivered);
    // The user's own echoed message is filed under its recipient, and any other message under its
    // sender. For example, a message between "a" (the current user) and "b" goes to conversation
    // "b" in both directions.
    const QString peer = mine ? message.to : *sender;
    // Ids are chosen by the sender: one that belongs to a stored message of another
    // conversation or sender makes this a duplicate.
    if (m_store->takenByAnother(message)) {
        qCDebug(lcWs).noquote() << (QStringLiteral("[MSG] Skipped duplicate: ") + message.id);
        co_return;
    }

    // An unknown peer becomes a contact marked online. It takes the directory's data when the
    // lookup finds the user, otherwise the username "User" and no avatar or key.
    if (!m_store->contact(peer)) {
        const std::optional<ChatUser> found = co_await m_directory->findUser(peer);
        if (!self)
            co_return;
        const ChatUser contact{.id = peer,
                               .username = found ? found->username : QStringLiteral("User"),
                               .avatarUrl = found ? found->avatarUrl : std::nullopt,
                               .publicKey = found ? found->publicKey : std::nullopt,
                               .isOnline = true,
                               .lastSeen = std::nullopt,
                               .lastMessage = std::nullopt,
                               .unreadCount = 0};
        m_store->putContact(contact);
        m_store->saveContact(contact);
    }

    // Only a message that _addMessage accepted is queued for writing.
    if (_addMessage(peer, message))
        m_store->queueReceived(message); // written with the turn's other frames
}

// Handles a group-chat frame. It drops groups the user has left and ids already used elsewhere,
// opens sealed text with a group or sender key, and stores the message under the group.
QCoro::Task<void> ChatService::_handleGroupChat(Json frameValue)
{
    QPointer<ChatService> self(this);
    const FrameReader frame(frameValue, "group chat frame");
    const Json payloadValue = objectPayload(frame.find("payload"), "group chat payload");
    const FrameReader payload(payloadValue, "group chat payload");
    // The frame's "group_id" wins over the payload's. When neither is present, the group id is an
    // empty string.
    const QString groupId =
        frame.optString("group_id").value_or(payload.optString("group_id").value_or(QString()));
    const std::optional<QString> sender = frame.optString("from");
    if (!sender)
        throw FrameError("group chat frame without \"from\"");
    // Messages for groups the user has left are dropped before any key exchange or decryption.
    if (m_store->leftGroupIds().contains(groupId))
        co_return;

    const std::string_view text = payload.optText("content").value_or(std::string_view());
    QString content;
    if (text.starts_with(e2ePrefixUtf8)) {
        // Keys are agreed with users only, so a sealed group message is opened with the
        // sender's key.
        if (!_e2e()->hasSessionKey(groupId)) {
            co_await initiateKeyExchange(*sender);
            if (!self)
                co_return;
        }
        // After the possible exchange, a group key is tried first, then the sender's key, and only
        // then is the waiting text shown.
        auto e2e = _e2e();
        if (e2e->hasSessionKey(groupId))
            content = e2e->decryptNow(groupId, text);
        else if (e2e->hasSessionKey(*sender))
            content = e2e->decryptNow(*sender, text);
        else
            content = awaitingKeyText;
    } else {
        content = QString::fromUtf8(text.data(), qsizetype(text.size()));
    }

    const std::optional<QString> givenId = payload.optString("id");
    const QString id = givenId ? *givenId : newUuid();
    // The group id is passed both as the recipient and as the group.
    const ChatMessage message = messageFromPayload(payload, id, *sender, groupId, groupId, content,
                                                   MessageStatus::delivered);
    // Ids already held by another conversation or sender are rejected before
    // addReceivedGroupMessage makes its own duplicate check.
    if (m_store->takenByAnother(message)) {
        qCDebug(lcWs).noquote() << (QStringLiteral("[MSG] Skipped duplicate group msg: ") +
                                    message.id);
        co_return;
    }
    const ConversationStore::Received result = m_store->addReceivedGroupMessage(groupId, message);
    if (result == ConversationStore::Received::duplicate) {
        qCDebug(lcWs).noquote() << (QStringLiteral("[MSG] Skipped duplicate group msg: ") +
                                    message.id);
        co_return;
    }
    // The read receipt goes only for a message added to the group on screen that came from someone
    // else.
    if (result == ConversationStore::Received::addedOnScreen && *sender != currentUserId())
        sendReadReceipt(*sender); // to the sender, not the group
    m_store->queueReceived(message);
    notifyListeners(); // changed() follows the write of the turn's frames
}

// Derives a session key with the sender from the payload's "public_key". A missing or empty key
// ends the handler quietly, and no key of our own is sent back here.
QCoro::Task<void> ChatService::_handleKeyExchange(Json frameValue)
{
    const FrameReader frame(frameValue, "key-exchange frame");
    const std::optional<QString> sender = frame.optString("from");
    if (!sender)
        throw FrameError("key-exchange frame without \"from\"");
    const Json payloadValue = objectPayload(frame.find("payload"), "key-exchange payload");
    const QString key = FrameReader(payloadValue, "key-exchange payload")
                            .optString("public_key")
                            .value_or(QString());
    if (key.isEmpty())
        co_return;
    auto e2e = _e2e();
    // An exception from key derivation propagates to awaitHandler, which logs it and drops the
    // frame.
    co_await e2e->deriveSessionKey(*sender, key);
    qCDebug(lcE2e).noquote()
        << (QStringLiteral("[E2E] Session key derived from key-exchange with ") + *sender);
}
