#pragma once

// The messaging session of the logged-in user, as the screens and the call services
// see it. The work is done by its parts (services/chat/): ChatConnection (the
// WebSocket with heartbeat and reconnection), ConversationStore (contacts, groups,
// messages and their database writes), UserDirectory (look-ups and profiles) and
// FrameSenders (the outgoing frames); this class starts and ends the session, handles
// received frames and sends messages, and publishes the signalling it carries for
// calls and conferences on three signals (webrtcSignals, callSignals, confSignals).
// Consumers connect those with Qt::QueuedConnection, so frames reach them
// asynchronously and in arrival order; a frame nobody listens to is lost.
//
// State is read through the getters. The store's models (contacts, groups, each
// conversation's messages) and signals tell each change at once, row by row; changed()
// tells it once per event-loop turn however many changes the turn brought, as soon as
// the messages of the turn are on disk (they are written on the store's writer thread;
// turns that pass meanwhile are told together by one more changed()).

#include "core/ordered_map.h"
#include "models/chat_group.h"
#include "models/chat_message.h"
#include "models/chat_user.h"
#include "services/chat/chat_timings.h"
#include "services/chat/conversation_store.h"
#include "services/chat/frame_senders.h"

#include <QCoro/QCoroTask>
#include <QDateTime>
#include <QHash>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QSet>
#include <QString>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>

class ApiClient;
class ChatListModel;
class AuthService;
class ChatConnection;
class DatabaseService;
class E2EEncryption;
class QTimer;
class Transfers;
class QWebSocket;
class UserDirectory;

using Json = nlohmann::ordered_json;
Q_DECLARE_METATYPE(Json)

// The optional attachment fields of sendMessage.
struct SendMessageOptions {
    MessageType type = MessageType::text;
    std::optional<QString> fileName;
    std::optional<qint64> fileSize;
    std::optional<QString> fileUrl;
    std::optional<QString> mimeType;
    std::optional<qint64> audioDuration; // whole seconds
};

class ChatService : public QObject {
    Q_OBJECT

public:
    explicit ChatService(QObject* parent = nullptr);
    // Tests run the session's timers faster through timings.
    ChatService(ChatTimings timings, QObject* parent = nullptr);
    ~ChatService() override;

    // --- state ---
    const OrderedMap<QString, ChatUser>& contacts() const;
    const OrderedMap<QString, ChatGroup>& groups() const;
    // Per peer or group id, the messages held in memory, oldest first (see getMessages).
    const OrderedMap<QString, MessageListPtr>& conversations() const;
    const OrderedMap<QString, bool>& typingFlags() const;
    const std::optional<QString>& activeChatId() const;
    const std::optional<QString>& myAvatarUrl() const;
    const QSet<QString>& leftGroupIds() const;
    bool isConnected() const;
    bool sessionStarted() const { return m_sessionStarted; }
    // Whether received frames are still queued or being handled.
    bool handlingArrivals() const { return m_handlingArrivals; }
    // Whether received messages cannot be written to the database now; they stay in
    // memory, are tried again and are not acknowledged to the server meanwhile.
    bool storageFailing() const;
    int reconnectAttempts() const;
    const std::optional<QDateTime>& lastConnectAttempt() const;
    const QDateTime& lastActivity() const;
    QWebSocket* channel() const;
    AuthService* auth() const;
    DatabaseService& db();
    QTimer* reconnectTimer() const;
    QTimer* heartbeatTimer() const;
    QTimer* stableTimer() const;
    const ChatTimings& timings() const { return m_timings; }
    // The conversation state: its models and signals, for the pages that show it and
    // the tests that set it up.
    ConversationStore& store() const { return *m_store; }
    // The contacts (in the order of contactList) and the groups (in the order of
    // groupList) as list models, changed row by row.
    ChatListModel* contactListModel() const;
    ChatListModel* groupListModel() const;

    // --- session (connection, lifecycle) ---
    void updateAuth(AuthService* auth);
    void connect();
    void disconnect();
    void dispose();
    // Asks for changed(), once for everything that changes in this event-loop turn.
    void notifyListeners();

    std::optional<QString> currentUserId() const;
    QList<ChatUser> contactList() const;
    QList<ChatGroup> groupList() const;
    bool isTyping(const QString& id) const;
    // The conversation's live list; an empty list that is not kept when none is held.
    // A conversation is read from the database (its newest page) when first asked for.
    MessageListPtr getMessages(const QString& id) const;

    // The account service's E2EEncryption, or a fresh empty one when none is bound.
    std::shared_ptr<E2EEncryption> _e2e() const;

    bool _send(const Json& frame);
    // Queues one received message; the queue hands its frames to _handle one at a
    // time, in arrival order, each to its end before the next one starts.
    void _onMessage(const QString& data);
    void _scheduleReconnect();
    void _startHeartbeat();
    void _stopHeartbeat();
    QCoro::Task<void> _loadLocalData();

    // --- received frames ---
    // Dispatches one frame and awaits its handler. A failure of a chat or key-exchange
    // handler is written as a diagnostic and ends that frame only; any other failure
    // (a bad envelope, a synchronous handler) reaches the caller.
    QCoro::Task<void> _handle(Json frame);
    void _handleOnlineUsers(const Json& payload);
    void _handlePresence(const Json& payload);
    void _handleTyping(const QString& from, const std::optional<QString>& groupId);
    void _handleReadReceipt(const QString& from);
    void _handleGroupsList(const Json& payload);
    void _handleGroupCreated(const Json& payload);
    void _handleOfflineCount(const Json& payload);
    // The server holds an own message ({"id","ok"}): it becomes sent, or failed.
    void _handleReceipt(const Json& payload);
    // False when the conversation already holds a message with that id.
    bool _addMessage(const QString& peerId, const ChatMessage& message);
    QCoro::Task<void> _handleIncomingChat(Json frame);
    QCoro::Task<void> _handleGroupChat(Json frame);
    QCoro::Task<void> _handleKeyExchange(Json frame);

    // --- sending and conversation operations ---
    QCoro::Task<bool> sendMessage(QString to, QString content,
                                  std::optional<QString> groupId = std::nullopt,
                                  SendMessageOptions options = {});
    // An own message shown before it can be sent (an attachment in `sending` while its
    // file goes up), then sent with its final fields, or marked failed and kept.
    void showOutgoing(const ChatMessage& message);
    QCoro::Task<bool> sendShown(ChatMessage message);
    void failOutgoing(ChatMessage message);
    void sendTyping(const QString& to, const std::optional<QString>& groupId = std::nullopt);
    void sendReadReceipt(const QString& to);
    QCoro::Task<void> initiateKeyExchange(QString peerId);
    void setActiveChat(const std::optional<QString>& id, bool isGroup = false);
    void addContact(const ChatUser& user);
    QCoro::Task<bool> removeContact(QString id);
    QCoro::Task<void> deleteMessage(QString conversationId, QString messageId);

    bool sendOffer(const QString& to, const Json& payload);
    bool sendAnswer(const QString& to, const Json& payload);
    bool sendIceCandidate(const QString& to, const Json& payload);
    bool sendCallInvite(const QString& to, bool video);
    bool sendCallAccept(const QString& to);
    bool sendCallReject(const QString& to);
    bool sendCallEnd(const QString& to);
    bool sendConfInvite(const QString& groupId, const QString& groupName, const QString& mode);
    bool sendConfAccept(const QString& groupId);
    bool sendConfLeave(const QString& groupId);
    bool sendConfOffer(const QString& to, const QString& groupId, const Json& payload);
    bool sendConfAnswer(const QString& to, const QString& groupId, const Json& payload);
    bool sendConfIce(const QString& to, const QString& groupId, const Json& payload);

    // --- files, avatar and groups over HTTP ---
    // Attachments as transfers: sending files as messages, fetching messages' files.
    Transfers* transfers() const { return m_transfers; }
    // The upload reply with "encrypted" and "original_name" added, or nothing.
    QCoro::Task<std::optional<Json>> uploadFile(QString filePath, QString fileName,
                                                std::optional<QString> peerId = std::nullopt);
    // The file's plain bytes, or nothing (also for a sealed file that cannot be opened).
    QCoro::Task<std::optional<QByteArray>> downloadDecryptedFile(QString fileUrl, QString peerId);
    QCoro::Task<std::optional<ChatGroup>> createGroup(QString name, QStringList memberIds);
    QCoro::Task<bool> leaveGroup(QString groupId);
    QCoro::Task<bool> updateAvatar(QString avatarUrl);

    // --- profiles over HTTP ---
    QCoro::Task<void> fetchMyProfile();
    QCoro::Task<void> _refreshContactProfiles();

signals:
    void changed();
    void myAvatarChanged();
    void connectionChanged();
    // Received messages could not be stored (told once until writes work again).
    void storageFailed();

    void webrtcSignals(const Json& frame);
    void callSignals(const Json& frame);
    void confSignals(const Json& frame);

private:
    void emitChanged();
    void batchWritten();
    QCoro::Task<void> handleArrivals();
    // Handles the lines of one received message in order; a line that is not a JSON
    // object, or fails outside an asynchronous handler, drops the rest.
    QCoro::Task<void> handleReceived(QStringList lines);
    static QString newUuid();
    // Sends an own message already in its conversation; false (and failed) when the
    // frame could not be written.
    bool deliverOwn(ChatMessage message, const QString& wireContent);

    // Delivery with a server that keeps what it relays: the server's hello is answered,
    // kept frames are acknowledged once their rows are on disk, and own messages wait
    // for the server's receipt.
    void answerHello(const QString& line);
    void noteHandled(qint64 seq);
    void sendAcks();
    void settleOwnMessage(const QString& messageId, MessageStatus status);
    void failAwaitingReceipts();

    ChatTimings m_timings;
    QPointer<AuthService> m_auth;
    ApiClient* m_api;
    ConversationStore* m_store;
    ChatConnection* m_connection;
    UserDirectory* m_directory;
    Transfers* m_transfers;
    FrameSenders m_senders;
    bool m_sessionStarted = false;

    QList<QStringList> m_arrivals; // received messages not yet handled
    bool m_handlingArrivals = false;
    bool m_changePending = false;
    std::optional<quint64> m_awaitedBatch; // changed() waits for this batch's write
    bool m_changeAfterAwaited = false;
    bool m_signalsClosed = false;
    bool m_disposed = false;

    bool m_serverAcks = false;     // this connection's server keeps frames until acknowledged
    bool m_serverReceipts = false; // ... and answers each message with a receipt
    // Kept frames handled: their number, and the batch their rows went into.
    QList<std::pair<qint64, quint64>> m_handledSeqs;
    bool m_acksScheduled = false;
    // Own messages waiting for the server's receipt: id -> conversation and the index
    // the message was appended at.
    QHash<QString, std::pair<QString, qsizetype>> m_awaitingReceipt;
};
