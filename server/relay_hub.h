#pragma once

// The WebSocket side of the server: one session per authenticated connection
// (a user may hold several), relaying of frames to the addressed user or to the
// other members of the addressed group with "from" set to the sender, presence
// for a user's peers, and frames kept in storage for users who are offline.

#include "frame_scan.h"
#include "json_forms.h"
#include "kept_frames.h"
#include "storage.h"

#include <QByteArray>
#include <QObject>
#include <chrono>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

class Accounts;
class QAbstractHttpServer;
class QWebSocket;

class RelayHub : public QObject {
    Q_OBJECT
public:
    RelayHub(Storage& storage, Accounts& accounts, QObject* parent = nullptr);

    void attach(QAbstractHttpServer* server);

    bool isOnline(const std::string& userId) const;
    // Whether `a` may see the presence of `b`: themselves, or `b` has sent `a` a chat
    // message or taken part in a group `a` is in.
    bool sharesPresence(const std::string& a, const std::string& b);
    // Tells the members of a new group about it ("group-created").
    void groupCreated(const GroupRecord& group);
    // A user left a group that had these members (the user included).
    void groupLeft(const std::string& groupId, const std::string& userId,
                   const std::vector<std::string>& formerMembers);

private:
    void onNewConnections(QAbstractHttpServer* server);
    void open(QWebSocket* socket);
    void onText(QWebSocket* socket, const QString& message);
    void onClosed(QWebSocket* socket);

    // Forgets a session: it no longer receives anything; the user goes offline with
    // their last session.
    void endSession(QWebSocket* socket);
    // Ends a session the server will not serve any longer (too much unread output or
    // unhandled input); its socket is closed once control is back in the event loop.
    void dropSession(QWebSocket* socket);
    // Handles frames of the session's input within the budget; true when some are left.
    bool handleInput(QWebSocket* socket, int frameBudget, qint64 byteBudget);
    void schedulePump();
    // Hands what this pass wrote to the network now: a socket's buffer is otherwise
    // written only in the event loop's next turn, after whatever else that turn does.
    void sendWritten();
    // One turn for every session with input waiting.
    void pump();

    void handleFrame(QWebSocket* socket, const std::string& sender, std::string_view line);
    // Sends to every connection of the user; nothing when none is open. Frames worth
    // keeping go through m_kept instead.
    void deliver(const std::string& userId, const QString& text);
    // Writes to one session unless that would take its unread output past the bound,
    // in which case the session is ended; false then.
    bool write(QWebSocket* socket, const QString& text);
    void sendTo(QWebSocket* socket, const Json& frame);
    // Tells the sender that a frame was not taken.
    void refuse(QWebSocket* socket, const std::string& kind,
                const std::optional<std::string>& messageId, const std::string& target,
                const char* reason);
    // A warning about a frame of this session, within the session's warning budget.
    void warn(QWebSocket* socket, const std::function<QString()>& line);
    // Tells the user's online viewers.
    void sendPresence(const UserRecord& user, bool online);
    static QString presenceText(const UserRecord& user, bool online);
    // A chat message from `sender` lets `recipient` see the sender's presence.
    void noteChat(const std::string& sender, const std::string& recipient);
    // Writing to a group lets its members see the sender's presence.
    void noteTakingPart(const std::string& sender, const std::string& groupId);

    Storage& m_storage;
    Accounts& m_accounts;
    struct Session {
        std::string userId;
        std::chrono::steady_clock::time_point warningWindow{};
        int warnings = 0;
        // Messages received and not yet handled, oldest first; sessions take turns,
        // so one that sends without pause cannot hold up the others.
        std::deque<QByteArray> inbox;
        size_t inboxOffset = 0; // where the next line of the first message starts
        qint64 inboxBytes = 0;
    };
    std::deque<QWebSocket*> m_busy; // sessions with input waiting, in turn
    std::vector<QWebSocket*> m_written; // written to in this pass, in order
    bool m_pumpScheduled = false;
    std::unordered_map<std::string, std::vector<QWebSocket*>> m_connections;
    std::unordered_map<QWebSocket*, Session> m_sessions;
    // For users who are online only, so nothing here grows with history: who may see
    // their presence, and the groups they are known to take part in.
    std::unordered_map<std::string, std::unordered_set<std::string>> m_viewers;
    std::unordered_map<std::string, std::unordered_set<std::string>> m_takingPart;
    std::vector<framescan::Member> m_members; // reused for every frame
    KeptFrames m_kept;
};
