#include "relay_hub.h"

#include "accounts.h"
#include "diagnostics.h"

#include <QAbstractHttpServer>
#include <QDateTime>
#include <QUrlQuery>
#include <QWebSocket>
#include <algorithm>
#include <common/json_depth.h>
#include <exception>

namespace {

// Largest WebSocket message accepted; signalling and chat frames are far smaller.
constexpr quint64 kMaxMessageBytes = 4 * 1024 * 1024;

const std::unordered_set<std::string> kRelayedTypes = {
    "chat-relay",   "group-chat",  "file-transfer", "typing",        "read-receipt",
    "key-exchange", "offer",       "answer",        "ice-candidate", "call-invite",
    "call-accept",  "call-reject", "call-end",      "conf-invite",   "conf-accept",
    "conf-leave",   "conf-offer",  "conf-answer",   "conf-ice",
};

// Frames worth keeping for an offline user; typing, calls and conferences only
// make sense live.
const std::unordered_set<std::string> kKeptTypes = {
    "chat-relay", "group-chat", "file-transfer", "key-exchange", "read-receipt",
};

QString shortId(const std::string& id)
{
    return QString::fromStdString(id.substr(0, 8));
}

// The group ids a frame names in "group_id", on the frame and in its payload (an
// object, or JSON text holding one): a receiving client files the frame under the
// frame's group id, else the payload's, so both count. A null id names nothing.
struct NamedGroups {
    std::vector<std::string> ids;
    bool notText = false; // an id that is not a string names no group anyone is in
    bool tooDeep = false; // payload text nested too deeply to look into
};

NamedGroups namedGroups(const Json& frame)
{
    NamedGroups named;
    const auto collect = [&named](const Json& object) {
        const auto id = object.find("group_id");
        if (id == object.end() || id->is_null())
            return;
        if (id->is_string())
            named.ids.push_back(id->get<std::string>());
        else
            named.notText = true;
    };
    collect(frame);
    const auto payload = frame.find("payload");
    if (payload == frame.end())
        return named;
    if (payload->is_object()) {
        collect(*payload);
    } else if (payload->is_string()) {
        const auto& text = payload->get_ref<const std::string&>();
        if (!jsondepth::within(text)) {
            named.tooDeep = true;
            return named;
        }
        const Json inner = Json::parse(text, nullptr, false);
        if (inner.is_object())
            collect(inner);
    }
    return named;
}

} // namespace

RelayHub::RelayHub(Storage& storage, Accounts& accounts, QObject* parent)
    : QObject(parent), m_storage(storage), m_accounts(accounts)
{
}

void RelayHub::attach(QAbstractHttpServer* server)
{
    connect(server, &QAbstractHttpServer::newWebSocketConnection, this,
            [this, server] { onNewConnections(server); });
}

bool RelayHub::isOnline(const std::string& userId) const
{
    const auto it = m_connections.find(userId);
    return it != m_connections.end() && !it->second.empty();
}

bool RelayHub::sharesPresence(const std::string& a, const std::string& b)
{
    return a == b || m_storage.peersOf(a).count(b) > 0;
}

void RelayHub::onNewConnections(QAbstractHttpServer* server)
{
    while (server->hasPendingWebSocketConnections()) {
        std::unique_ptr<QWebSocket> owned = server->nextPendingWebSocketConnection();
        if (!owned)
            continue;
        QWebSocket* socket = owned.release();
        socket->setParent(this);
        try {
            open(socket);
        } catch (const std::exception& error) {
            qCWarning(lcServer).noquote()
                << QStringLiteral("[WS] Session start failed: %1").arg(error.what());
            socket->abort();
            socket->deleteLater();
        }
    }
}

void RelayHub::open(QWebSocket* socket)
{
    // The gate has checked the token already; a session is still never opened without one.
    const QUrl url = socket->requestUrl();
    const QString token =
        QUrlQuery(url).queryItemValue(QStringLiteral("token"), QUrl::FullyDecoded);
    const auto userId = url.path() == QStringLiteral("/ws")
                            ? m_accounts.userForToken(token.toStdString())
                            : std::nullopt;
    const auto user = userId ? m_storage.userById(*userId) : std::nullopt;
    if (!user) {
        socket->close(QWebSocketProtocol::CloseCodePolicyViolated, QStringLiteral("unauthorized"));
        socket->deleteLater();
        return;
    }
    // A client may have gone while its connection waited to be taken up; its
    // "disconnected" has passed already, so a session opened now would never end and
    // would swallow what is sent to the user instead of keeping it.
    if (socket->state() != QAbstractSocket::ConnectedState) {
        qCDebug(lcServer).noquote()
            << QStringLiteral("[WS] %1 left before its session opened").arg(shortId(user->id));
        socket->deleteLater();
        return;
    }
    socket->setMaxAllowedIncomingMessageSize(kMaxMessageBytes);
    socket->setMaxAllowedIncomingFrameSize(kMaxMessageBytes);
    connect(socket, &QWebSocket::textMessageReceived, this,
            [this, socket](const QString& message) { onText(socket, message); });
    connect(socket, &QWebSocket::binaryMessageReceived, this, [this, socket] {
        qCWarning(lcServer).noquote() << QStringLiteral("[WS] Dropped a binary message from %1")
                                             .arg(shortId(m_userOf[socket]));
    });
    connect(socket, &QWebSocket::disconnected, this, [this, socket] { onClosed(socket); });

    auto& connections = m_connections[user->id];
    const bool first = connections.empty();
    connections.push_back(socket);
    m_userOf[socket] = user->id;
    qCDebug(lcServer).noquote() << QStringLiteral("[WS] %1 connected (%2 open)")
                                       .arg(shortId(user->id))
                                       .arg(connections.size());

    const auto peers = m_storage.peersOf(user->id);
    Json online = Json::array();
    for (const auto& peer : peers)
        if (isOnline(peer))
            if (auto record = m_storage.userById(peer))
                online.push_back(forms::presenceEntry(*record, true));
    sendTo(socket, Json{{"type", "online-users"}, {"payload", online}});

    Json groups = Json::array();
    for (const auto& group : m_storage.groupsOf(user->id))
        groups.push_back(forms::group(group));
    sendTo(socket, Json{{"type", "groups-list"}, {"payload", groups}});

    if (first)
        sendPresence(*user, true);

    const auto kept = m_storage.takeOffline(user->id);
    for (const auto& frame : kept)
        socket->sendTextMessage(QString::fromStdString(frame));
    if (!kept.empty())
        sendTo(socket,
               Json{{"type", "offline-count"}, {"payload", Json{{"count", int64_t(kept.size())}}}});
}

void RelayHub::onClosed(QWebSocket* socket)
{
    socket->deleteLater();
    const auto found = m_userOf.find(socket);
    if (found == m_userOf.end())
        return;
    const std::string userId = found->second;
    m_userOf.erase(found);
    auto& connections = m_connections[userId];
    connections.erase(std::remove(connections.begin(), connections.end(), socket),
                      connections.end());
    qCDebug(lcServer).noquote() << QStringLiteral("[WS] %1 disconnected (%2 open)")
                                       .arg(shortId(userId))
                                       .arg(connections.size());
    if (!connections.empty())
        return;
    m_connections.erase(userId);
    try {
        m_storage.setLastSeen(userId, QDateTime::currentSecsSinceEpoch());
        if (auto user = m_storage.userById(userId))
            sendPresence(*user, false);
    } catch (const std::exception& error) {
        qCWarning(lcServer).noquote()
            << QStringLiteral("[WS] Session end failed: %1").arg(error.what());
    }
}

void RelayHub::onText(QWebSocket* socket, const QString& message)
{
    const auto found = m_userOf.find(socket);
    if (found == m_userOf.end())
        return;
    const std::string sender = found->second;
    // One message may carry several frames, one per line.
    const QByteArray utf8 = message.toUtf8();
    for (const QByteArray& line : utf8.split('\n')) {
        if (line.trimmed().isEmpty())
            continue;
        try {
            handleFrame(socket, sender, line.toStdString());
        } catch (const std::exception& error) {
            qCWarning(lcServer).noquote()
                << QStringLiteral("[WS] Frame from %1 failed: %2")
                       .arg(shortId(sender), QString::fromUtf8(error.what()));
        }
    }
}

void RelayHub::handleFrame(QWebSocket* socket, const std::string& sender, const std::string& line)
{
    // Checked before parsing: the parser, and the copy relayed below, recurse per level.
    if (!jsondepth::within(line)) {
        qCWarning(lcServer).noquote()
            << QStringLiteral("[WS] Dropped a frame nested too deeply from %1")
                   .arg(shortId(sender));
        return;
    }
    const Json frame = Json::parse(line, nullptr, false);
    if (frame.is_discarded() || !frame.is_object()) {
        qCWarning(lcServer).noquote()
            << QStringLiteral("[WS] Dropped a malformed frame from %1").arg(shortId(sender));
        return;
    }
    const auto type = frame.find("type");
    if (type == frame.end() || !type->is_string()) {
        qCWarning(lcServer).noquote()
            << QStringLiteral("[WS] Dropped a frame without a type from %1").arg(shortId(sender));
        return;
    }
    const std::string& kind = type->get_ref<const std::string&>();
    if (kind == "ping") {
        sendTo(socket, Json{{"type", "pong"}});
        return;
    }
    if (!kRelayedTypes.count(kind)) {
        qCWarning(lcServer).noquote()
            << QStringLiteral("[WS] Dropped a frame of unknown type \"%1\" from %2")
                   .arg(QString::fromStdString(kind), shortId(sender));
        return;
    }
    const auto to = frame.find("to");
    if (to == frame.end() || !to->is_string()) {
        qCWarning(lcServer).noquote()
            << QStringLiteral("[WS] Dropped a \"%1\" frame without an addressee from %2")
                   .arg(QString::fromStdString(kind), shortId(sender));
        return;
    }
    const std::string& target = to->get_ref<const std::string&>();

    // A frame that names a group is only relayed for the group's members.
    const NamedGroups named = namedGroups(frame);
    if (named.tooDeep) {
        qCWarning(lcServer).noquote()
            << QStringLiteral("[WS] Dropped a frame nested too deeply from %1")
                   .arg(shortId(sender));
        return;
    }
    if (named.notText || std::any_of(named.ids.begin(), named.ids.end(), [&](const auto& id) {
            return !m_storage.isMember(id, sender);
        })) {
        qCWarning(lcServer).noquote()
            << QStringLiteral("[WS] Dropped a \"%1\" frame for a group %2 is not in")
                   .arg(QString::fromStdString(kind), shortId(sender));
        return;
    }

    std::vector<std::string> recipients;
    bool toGroup = false;
    // User and group ids are both random UUIDs made here, so they never collide.
    if (isOnline(target) || m_storage.userExists(target)) {
        recipients.push_back(target);
    } else if (m_storage.groupExists(target)) {
        if (!m_storage.isMember(target, sender)) {
            qCWarning(lcServer).noquote()
                << QStringLiteral("[WS] Dropped a \"%1\" frame for a group %2 is not in")
                       .arg(QString::fromStdString(kind), shortId(sender));
            return;
        }
        toGroup = true;
        for (auto& member : m_storage.membersOf(target))
            if (member != sender)
                recipients.push_back(std::move(member));
    } else {
        qCWarning(lcServer).noquote()
            << QStringLiteral("[WS] Dropped a \"%1\" frame for an unknown addressee from %2")
                   .arg(QString::fromStdString(kind), shortId(sender));
        return;
    }

    // Nor does it go to anybody outside a group it names: the group's signalling (a
    // conference offer, say) is not a way to reach a stranger.
    std::erase_if(recipients, [&](const std::string& recipient) {
        const bool outside = std::any_of(named.ids.begin(), named.ids.end(), [&](const auto& id) {
            return !m_storage.isMember(id, recipient);
        });
        if (outside)
            qCWarning(lcServer).noquote()
                << QStringLiteral("[WS] Dropped a \"%1\" frame from %2 for %3, who is not in its group")
                       .arg(QString::fromStdString(kind), shortId(sender), shortId(recipient));
        return outside;
    });
    if (recipients.empty())
        return;

    // The sender is who the session belongs to, whatever the frame claims.
    Json relayed = Json::object();
    relayed["type"] = *type;
    relayed["from"] = sender;
    for (const auto& [key, value] : frame.items())
        if (key != "type" && key != "from")
            relayed[key] = value;
    const std::string text = forms::dump(relayed);

    const bool keep = kKeptTypes.count(kind) > 0;
    for (const auto& recipient : recipients) {
        if (!toGroup)
            notePeers(sender, recipient);
        deliver(recipient, text, keep);
    }
}

void RelayHub::deliver(const std::string& userId, const std::string& text, bool keep)
{
    const auto it = m_connections.find(userId);
    if (it == m_connections.end() || it->second.empty()) {
        if (keep)
            m_storage.pushOffline(userId, text);
        return;
    }
    const QString message = QString::fromStdString(text);
    for (QWebSocket* socket : it->second)
        socket->sendTextMessage(message);
}

void RelayHub::sendTo(QWebSocket* socket, const Json& frame)
{
    socket->sendTextMessage(QString::fromStdString(forms::dump(frame)));
}

void RelayHub::sendPresence(const UserRecord& user, bool online)
{
    const std::string text =
        forms::dump(Json{{"type", "presence"}, {"payload", forms::presenceEntry(user, online)}});
    for (const auto& peer : m_storage.peersOf(user.id))
        if (isOnline(peer))
            deliver(peer, text, false);
}

void RelayHub::notePeers(const std::string& a, const std::string& b)
{
    if (a == b)
        return;
    std::string key = a < b ? a + '\n' + b : b + '\n' + a;
    if (!m_knownPairs.insert(std::move(key)).second)
        return;
    if (!m_storage.addPeerPair(a, b))
        return;
    // Newly acquainted users who are both online learn of each other at once.
    if (isOnline(a) && isOnline(b)) {
        const auto userA = m_storage.userById(a);
        const auto userB = m_storage.userById(b);
        if (userA && userB) {
            deliver(b,
                    forms::dump(Json{{"type", "presence"},
                                     {"payload", forms::presenceEntry(*userA, true)}}),
                    false);
            deliver(a,
                    forms::dump(Json{{"type", "presence"},
                                     {"payload", forms::presenceEntry(*userB, true)}}),
                    false);
        }
    }
}

void RelayHub::groupCreated(const GroupRecord& group)
{
    const std::string text =
        forms::dump(Json{{"type", "group-created"}, {"payload", forms::group(group)}});
    for (const auto& member : group.members)
        deliver(member, text, false);
}
