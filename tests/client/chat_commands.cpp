// Commands of the messaging core: account, contacts, messages, session state.

#include "client_host.h"
#include "services/api_client.h"
#include "services/auth_service.h"
#include "services/chat_service.h"
#include "services/database_service.h"
#include "services/e2e_encryption.h"

namespace {

// Turns an optional text into a JSON string, or into JSON null when no value is held, so the key
// is still present in the answer; a held empty QString gives "" rather than null.
Json optText(const std::optional<QString>& v)
{
    return v ? Json(toS(*v)) : Json(nullptr);
}

// Serialises a contact with snake_case keys that are present in every answer: last_seen is
// milliseconds since the epoch or null, and the three optional texts go through optText.
Json userJson(const ChatUser& u)
{
    return Json{{"id", toS(u.id)},
                {"username", toS(u.username)},
                {"avatar_url", optText(u.avatarUrl)},
                {"public_key", optText(u.publicKey)},
                {"online", u.isOnline},
                {"last_seen", u.lastSeen ? Json(u.lastSeen->toMSecsSinceEpoch()) : Json(nullptr)},
                {"last_message", optText(u.lastMessage)},
                {"unread", u.unreadCount}};
}

Json groupJson(const ChatGroup& g)
{
    Json members = Json::array();
    // Members are copied in the order the group holds them.
    for (const QString& m : g.members)
        members.push_back(toS(m));
    return Json{{"id", toS(g.id)},
                {"name", toS(g.name)},
                {"owner_id", toS(g.ownerId)},
                {"members", members},
                {"last_message", optText(g.lastMessage)},
                {"unread", g.unreadCount}};
}

// Each message becomes whatever its toMap() yields, in the list's order.
Json messagesJson(const QList<ChatMessage>& list)
{
    Json out = Json::array();
    for (const ChatMessage& m : list)
        out.push_back(m.toMap());
    return out;
}

// Each use defines a static CommandRegistration named reg_<name>, whose constructor puts the
// handler into ClientHost's table during static initialisation, before any command line is read.
#define COMMAND(name) static CommandRegistration reg_##name

COMMAND(register_)
("register", [](ClientHost& host, Json args) -> QCoro::Task<Json> {
    // A held error text becomes a CommandError, which run() answers as {"ok":false,"error":...}.
    const auto error =
        co_await host.auth().registerUser(argString(args, "username"), argString(args, "password"));
    if (error)
        throw CommandError(toS(*error));
    // userId is read only after the await, so it is the account just registered; when it is unset
    // the answer is an empty string.
    co_return Json{{"user_id", toS(host.auth().userId.value_or(QString()))}};
});

COMMAND(login)
("login", [](ClientHost& host, Json args) -> QCoro::Task<Json> {
    const auto error =
        co_await host.auth().login(argString(args, "username"), argString(args, "password"));
    if (error)
        throw CommandError(toS(*error));
    co_return Json{{"user_id", toS(host.auth().userId.value_or(QString()))}};
});

COMMAND(logout)
("logout", [](ClientHost& host, Json) -> QCoro::Task<Json> {
    // Awaited, so the next command sees the signed-out state.
    co_await host.auth().logout();
    co_return Json();
});

COMMAND(state)
("state", [](ClientHost& host, Json) -> QCoro::Task<Json> {
    ChatService& chat = host.chat();
    // The optional fields are null when unset.
    co_return Json{{"user_id", optText(chat.currentUserId())},
                   {"connected", chat.isConnected()},
                   {"session_started", chat.sessionStarted()},
                   {"reconnect_attempts", chat.reconnectAttempts()},
                   {"active_chat", optText(chat.activeChatId())},
                   {"storage_failing", chat.storageFailing()},
                   {"my_avatar_url", optText(chat.myAvatarUrl())}};
});

COMMAND(connect)
("connect", [](ClientHost& host, Json) -> QCoro::Task<Json> {
    // Not awaited: the command answers as soon as connect() returns, so "connected" is checked
    // afterwards through state.
    host.chat().connect();
    co_return Json();
});

COMMAND(disconnect)
("disconnect", [](ClientHost& host, Json) -> QCoro::Task<Json> {
    host.chat().disconnect();
    co_return Json();
});

// Looks the user up by name and adds them as a contact; answers the contact.
COMMAND(add_contact)
("add-contact", [](ClientHost& host, Json args) -> QCoro::Task<Json> {
    // Searches by username alone, with no id; a missing user fails the command and nothing is
    // added.
    const auto user = co_await host.auth().findUser(std::nullopt, argString(args, "username"));
    if (!user)
        throw CommandError("user not found");
    host.chat().addContact(*user);
    co_return userJson(*user);
});

COMMAND(key_exchange)
("key-exchange", [](ClientHost& host, Json args) -> QCoro::Task<Json> {
    co_await host.chat().initiateKeyExchange(argString(args, "peer"));
    // Answers whether a session key for the peer is held once the exchange has been awaited; false
    // means none existed at that point.
    co_return Json(host.chat()._e2e()->hasSessionKey(argString(args, "peer")));
});

// The user's own public key, as this client holds it.
COMMAND(public_key)
("public-key", [](ClientHost& host, Json) -> QCoro::Task<Json> {
    co_return Json(toS(co_await host.auth().e2e().getPublicKeyBase64()));
});

COMMAND(has_key)
("has-key", [](ClientHost& host, Json args) -> QCoro::Task<Json> {
    co_return Json(host.chat()._e2e()->hasSessionKey(argString(args, "peer")));
});

COMMAND(send)
("send", [](ClientHost& host, Json args) -> QCoro::Task<Json> {
    SendMessageOptions options;
    // An unknown type name falls back to text instead of failing the command.
    if (const auto type = argOptString(args, "type"))
        options.type = messageTypeFromName(*type).value_or(MessageType::text);
    options.fileName = argOptString(args, "file_name");
    options.fileUrl = argOptString(args, "file_url");
    options.mimeType = argOptString(args, "mime_type");
    // file_size and audio_duration are read only when present; a non-numeric value makes get()
    // throw, which run() answers as an error.
    if (args.contains("file_size"))
        options.fileSize = args["file_size"].get<qint64>();
    if (args.contains("audio_duration"))
        options.audioDuration = args["audio_duration"].get<qint64>();
    const bool sent = co_await host.chat().sendMessage(
        argString(args, "to"), argString(args, "content"), argOptString(args, "group_id"), options);
    co_return Json(sent);
});

COMMAND(typing)
("typing", [](ClientHost& host, Json args) -> QCoro::Task<Json> {
    host.chat().sendTyping(argString(args, "to"), argOptString(args, "group_id"));
    co_return Json();
});

COMMAND(read_receipt)
("read-receipt", [](ClientHost& host, Json args) -> QCoro::Task<Json> {
    host.chat().sendReadReceipt(argString(args, "to"));
    co_return Json();
});

COMMAND(set_active)
("set-active", [](ClientHost& host, Json args) -> QCoro::Task<Json> {
    // A missing or null "chat" passes nullopt; is_group defaults to false.
    host.chat().setActiveChat(argOptString(args, "chat"), args.value("is_group", false));
    co_return Json();
});

COMMAND(messages)
("messages", [](ClientHost& host, Json args) -> QCoro::Task<Json> {
    co_return messagesJson(*host.chat().getMessages(argString(args, "chat")));
});

// The stored messages of a one-to-one conversation ("peer") or a group ("group").
COMMAND(db_messages)
("db-messages", [](ClientHost& host, Json args) -> QCoro::Task<Json> {
    DatabaseService& db = host.chat().db();
    // "group" takes precedence; without it "peer" is required.
    if (const auto group = argOptString(args, "group"))
        co_return messagesJson(db.getGroupMessages(*group));
    // The own id is passed for the one-to-one lookup; it is an empty string when no one is signed
    // in.
    co_return messagesJson(
        db.getMessages(argString(args, "peer"), host.auth().userId.value_or(QString())));
});

COMMAND(contacts)
("contacts", [](ClientHost& host, Json) -> QCoro::Task<Json> {
    Json out = Json::array();
    for (const ChatUser& u : host.chat().contactList())
        out.push_back(userJson(u));
    co_return out;
});

COMMAND(groups)
("groups", [](ClientHost& host, Json) -> QCoro::Task<Json> {
    Json out = Json::array();
    for (const ChatGroup& g : host.chat().groupList())
        out.push_back(groupJson(g));
    co_return out;
});

COMMAND(typing_state)
("typing-state", [](ClientHost& host, Json args) -> QCoro::Task<Json> {
    co_return Json(host.chat().isTyping(argString(args, "chat")));
});

COMMAND(create_group)
("create-group", [](ClientHost& host, Json args) -> QCoro::Task<Json> {
    QStringList members;
    // "members" defaults to an empty list; an element that is not a string makes get() throw.
    for (const Json& m : args.value("members", Json::array()))
        members << toQ(m.get<std::string>());
    const auto group = co_await host.chat().createGroup(argString(args, "name"), members);
    if (!group)
        throw CommandError("group creation failed");
    co_return groupJson(*group);
});

// From now on prints {"event":"status","id":...,"status":...} whenever an own message
// changes its status, at the moment it changes.
COMMAND(watch_status)
("watch-status", [](ClientHost& host, Json) -> QCoro::Task<Json> {
    ChatService* chat = &host.chat();
    // The connection's context is host, so it lasts as long as host; each call adds another
    // connection, so calling watch-status twice prints every status event twice.
    QObject::connect(&chat->store(), &ConversationStore::messageChanged, &host,
                     [chat](const QString& conversationId, const QString& messageId) {
                         const MessageListPtr list = chat->getMessages(conversationId);
                         // Walks the conversation from its end and stops at the first message with
                         // that id; only messages whose sender is the current user produce an
                         // event.
                         for (auto m = list->crbegin(); m != list->crend(); ++m) {
                             if (m->id != messageId)
                                 continue;
                             if (m->from == chat->currentUserId())
                                 ClientHost::emitEvent(
                                     Json{{"event", "status"},
                                          {"id", toS(m->id)},
                                          {"status", toS(messageStatusName(m->status))}});
                             break;
                         }
                     });
    co_return Json();
});

// The ids of the stored one-to-one messages from "from", in the order stored.
COMMAND(stored_ids)
("stored-ids", [](ClientHost& host, Json args) -> QCoro::Task<Json> {
    // ORDER BY rowid gives insertion order; the sender is bound as a parameter, not spliced into
    // the SQL.
    const auto rows = host.chat().db().database()->rawQuery(
        "SELECT id FROM messages WHERE from_user = ? ORDER BY rowid",
        Json::array({toS(argString(args, "from"))}));
    Json ids = Json::array();
    for (const Json& row : rows)
        ids.push_back(row["id"]);
    co_return ids;
});

// Sends a frame as it is given (signalling and protocol tests).
COMMAND(raw_send)
("raw-send", [](ClientHost& host, Json args) -> QCoro::Task<Json> {
    // Answers whatever _send() returns for the frame.
    co_return Json(host.chat()._send(args.at("frame")));
});

// Feeds received text to the session as if the server had sent it.
COMMAND(inject)
("inject", [](ClientHost& host, Json args) -> QCoro::Task<Json> {
    host.chat()._onMessage(argString(args, "text"));
    co_return Json();
});

} // namespace
