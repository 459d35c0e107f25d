#pragma once

// The WebSocket side of the server: one session per authenticated connection
// (a user may hold several), relaying of frames to the addressed user or to the
// other members of the addressed group with "from" set to the sender, presence
// for a user's peers, and frames kept in storage for users who are offline.

#include "json_forms.h"
#include "storage.h"

#include <QObject>
#include <string>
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
    // Whether `a` may see the presence of `b`: themselves, or peers.
    bool sharesPresence(const std::string& a, const std::string& b);
    // Tells the members of a new group about it ("group-created").
    void groupCreated(const GroupRecord& group);

private:
    void onNewConnections(QAbstractHttpServer* server);
    void open(QWebSocket* socket);
    void onText(QWebSocket* socket, const QString& message);
    void onClosed(QWebSocket* socket);

    void handleFrame(QWebSocket* socket, const std::string& sender, const std::string& line);
    // Sends to every connection of the user; when none is open, keeps the frame
    // for later if `keep` is set and drops it otherwise.
    void deliver(const std::string& userId, const std::string& text, bool keep);
    void sendTo(QWebSocket* socket, const Json& frame);
    void sendPresence(const UserRecord& user, bool online);
    void notePeers(const std::string& a, const std::string& b);

    Storage& m_storage;
    Accounts& m_accounts;
    std::unordered_map<std::string, std::vector<QWebSocket*>> m_connections;
    std::unordered_map<QWebSocket*, std::string> m_userOf;
    std::unordered_set<std::string> m_knownPairs;
};
