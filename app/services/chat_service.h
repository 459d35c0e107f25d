#pragma once

// The messaging session of the logged-in user: the one WebSocket connection to the
// messaging server with its heartbeat and reconnection, the in-memory contacts,
// groups and conversations the screens draw, and the signalling carried for calls
// and conferences, published on three signals (webrtcSignals, callSignals,
// confSignals). Consumers connect those with Qt::QueuedConnection, so frames reach
// them asynchronously and in arrival order; a frame nobody listens to is lost.

#include "models/chat_group.h"
#include "models/chat_message.h"
#include "models/chat_user.h"
#include "services/chat/chat_timings.h"
#include "services/chat/ordered_map.h"

#include <QCoro/QCoroTask>
#include <QDateTime>
#include <QHash>
#include <QList>
#include <QMetaObject>
#include <QObject>
#include <QPointer>
#include <QSet>
#include <QString>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>

class AuthService;
class DatabaseService;
class E2EEncryption;
class QTimer;
class QWebSocket;

using Json = nlohmann::ordered_json;
Q_DECLARE_METATYPE(Json)

// A conversation's messages in the order they were added (oldest first). The list is
// shared: whoever holds it sees later additions and removals.
using MessageList = QList<ChatMessage>;
using MessageListPtr = std::shared_ptr<MessageList>;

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

    // --- state (read directly by screens and the call services) ---
    QWebSocket* channel = nullptr;
    QPointer<AuthService> auth;
    bool isConnected = false;
    int reconnectAttempts = 0;
    std::optional<QDateTime> lastConnectAttempt;
    OrderedMap<QString, ChatUser> contacts;
    OrderedMap<QString, ChatGroup> groups;
    OrderedMap<QString, MessageListPtr> conversations;
    OrderedMap<QString, bool> typingFlags;
    std::optional<QString> activeChatId;
    std::optional<QString> myAvatarUrl;
    bool sessionStarted = false;
    QDateTime lastActivity;
    QSet<QString> leftGroupIds;

    DatabaseService& db() { return *m_db; }
    QTimer* reconnectTimer() const { return m_reconnectTimer; }
    QTimer* heartbeatTimer() const { return m_heartbeatTimer; }
    QTimer* stableTimer() const { return m_stableTimer; }

    // --- session (connection, lifecycle) ---
    void updateAuth(AuthService* auth);
    void connect();
    void disconnect();
    void dispose();
    void notifyListeners();

    std::optional<QString> currentUserId() const;
    QList<ChatUser> contactList() const;
    QList<ChatGroup> groupList() const;
    bool isTyping(const QString& id) const;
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
    // False when the conversation already holds a message with that id.
    bool _addMessage(const QString& peerId, const ChatMessage& message);
    QCoro::Task<void> _handleIncomingChat(Json frame);
    QCoro::Task<void> _handleGroupChat(Json frame);
    QCoro::Task<void> _handleKeyExchange(Json frame);

    // --- sending and conversation operations ---
    QCoro::Task<bool> sendMessage(QString to, QString content,
                                  std::optional<QString> groupId = std::nullopt,
                                  SendMessageOptions options = {});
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

    const ChatTimings& timings() const { return m_timings; }

signals:
    void changed();
    void webrtcSignals(const Json& frame);
    void callSignals(const Json& frame);
    void confSignals(const Json& frame);

private:
    QCoro::Task<void> handleArrivals();
    // Splits one received message into frames and handles them in order; a frame that
    // is not a JSON object, or fails outside an asynchronous handler, drops the rest.
    QCoro::Task<void> handleReceived(QString data);
    void onChannelMessage(const QString& message);
    void onChannelEnded();
    void heartbeatTick();
    void cancelSubscription();
    void closeChannel();
    bool writeText(const QString& text, QString* error);
    // Whether the current connection is still being opened (TCP or WebSocket handshake).
    bool handshakeRunning() const;
    QDateTime now() const { return m_timings.now(); }
    static QString newUuid();
    // The ids held in a conversation's list, brought up to date with the list first.
    const QSet<QString>& messageIds(const QString& conversationId, const MessageListPtr& list);
    // Removes the messages with messageId from the list, and from its ids.
    void removeMessage(const QString& conversationId, const MessageListPtr& list,
                       const QString& messageId);

    ChatTimings m_timings;
    std::unique_ptr<DatabaseService> m_db;
    QTimer* m_reconnectTimer = nullptr;
    QTimer* m_heartbeatTimer = nullptr;
    QTimer* m_stableTimer = nullptr;
    QList<QMetaObject::Connection> m_subscription;

    // Ids of each conversation's messages, so a received message is checked for a
    // duplicate without a scan of the conversation. The lists are public and shared,
    // so an entry remembers which list it describes and how far: messages appended
    // since are indexed on the next look; another list, or one that lost messages
    // behind the session's back, is indexed again from scratch.
    struct MessageIdIndex {
        std::weak_ptr<MessageList> list;
        QSet<QString> ids;
        qsizetype size = 0; // messages indexed
        QString lastId;     // id of the last of them
    };
    QHash<QString, MessageIdIndex> m_messageIds;
    QList<QString> m_arrivals; // received messages not yet handled
    bool m_handlingArrivals = false;
    bool m_signalsClosed = false;
    bool m_disposed = false;
};
