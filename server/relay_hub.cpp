#include "relay_hub.h"

#include "accounts.h"
#include "bounds.h"
#include "diagnostics.h"
#include "frame_scan.h"

#include <QAbstractHttpServer>
#include <QDateTime>
#include <QPointer>
#include <QUrlQuery>
#include <QWebSocket>
#include <algorithm>
#include <charconv>
#include <optional>
#include <common/json_depth.h>
#include <exception>
#include <limits>

namespace {

// Sessions opened per turn of the event loop.
constexpr int kSessionsPerTurn = 4;

const std::unordered_set<std::string> kRelayedTypes = {
    "chat-relay",   "group-chat",  "file-transfer", "typing",        "read-receipt",
    "key-exchange", "offer",       "answer",        "ice-candidate", "call-invite",
    "call-accept",  "call-reject", "call-end",      "conf-invite",   "conf-accept",
    "conf-leave",   "conf-offer",  "conf-answer",   "conf-ice",
};

const std::unordered_set<std::string> kChatTypes = {"chat-relay", "group-chat", "file-transfer"};

// Frames worth keeping for an offline user; typing, calls and conferences only
// make sense live.
const std::unordered_set<std::string> kKeptTypes = {
    "chat-relay", "group-chat", "file-transfer", "key-exchange", "read-receipt",
};

QString shortId(const std::string& id)
{
    return QString::fromStdString(id.substr(0, 8));
}

// The last member with the key, as the parser of a receiving client takes it.
const framescan::Member* lastMember(const std::vector<framescan::Member>& members,
                                    std::string_view key)
{
    for (auto it = members.rbegin(); it != members.rend(); ++it)
        if (it->key == key)
            return &*it;
    return nullptr;
}

// What a frame names, read once: the group ids in "group_id", on the frame and in its
// payload (an object, or JSON text holding one): a receiving client files the frame
// under the frame's group id, else the payload's, so both count, and so does every
// repeat of the key. A null id names nothing. And the message id, the payload's "id".
struct FrameNames {
    std::vector<std::string> groupIds;
    bool groupNotText = false; // an id that is not a string names no group anyone is in
    bool tooDeep = false;      // payload text nested too deeply to look into
    std::optional<std::string> messageId;
};

void collectGroups(const std::vector<framescan::Member>& members, FrameNames& names)
{
    for (const auto& member : members) {
        if (member.key != "group_id" || framescan::isNull(member.value))
            continue;
        if (member.value.front() == '"')
            names.groupIds.push_back(framescan::decodeString(member.value));
        else
            names.groupNotText = true;
    }
}

// Whether the full parser could read an object from `text`: an optional byte order
// mark and white space, then a brace. Anything else it reads (a long array, say) would
// only be built to be thrown away.
bool mayBeObject(std::string_view text)
{
    if (text.starts_with("\xEF\xBB\xBF"))
        text.remove_prefix(3);
    const size_t first = text.find_first_not_of(" \t\n\r");
    return first != std::string_view::npos && text[first] == '{';
}

// The groups of a payload text that the fast reader refused: the full parser decides
// whether it is an object, as the receiving client's does.
void collectGroupsSlowly(const std::string& text, FrameNames& names)
{
    if (!mayBeObject(text))
        return;
    const Json inner = Json::parse(text, nullptr, false);
    if (!inner.is_object())
        return;
    const auto id = inner.find("group_id");
    if (id == inner.end() || id->is_null())
        return;
    if (id->is_string())
        names.groupIds.push_back(id->get<std::string>());
    else
        names.groupNotText = true;
}

FrameNames frameNames(const std::vector<framescan::Member>& frame)
{
    FrameNames names;
    collectGroups(frame, names);
    const framescan::Member* last = lastMember(frame, "payload");
    std::vector<framescan::Member> inner;
    std::string text;
    for (const auto& member : frame) {
        if (member.key != "payload")
            continue;
        bool read = false;
        if (member.value.front() == '{') {
            read = framescan::scanObject(member.value, inner, jsondepth::kMaxDepth);
        } else if (member.value.front() == '"') {
            text = framescan::decodeString(member.value);
            read = framescan::scanObject(text, inner, jsondepth::kMaxDepth);
            if (!read && !jsondepth::within(text)) {
                // The full parser recurses per level: not for this.
                names.tooDeep = true;
                return names;
            }
            if (!read)
                collectGroupsSlowly(text, names);
        }
        if (!read)
            continue;
        collectGroups(inner, names);
        if (&member == last)
            if (const framescan::Member* id = lastMember(inner, "id");
                id && framescan::isString(id->value))
                names.messageId = framescan::decodeString(id->value);
    }
    return names;
}

} // namespace

RelayHub::RelayHub(Storage& storage, Accounts& accounts, QObject* parent)
    : QObject(parent), m_storage(storage), m_accounts(accounts),
      m_kept(
          storage, [this](QWebSocket* socket, const QString& text) { write(socket, text); }, this)
{
    connect(&m_kept, &KeptFrames::flushed, this, &RelayHub::sendWritten);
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
    return a == b || m_storage.mayView(a, b);
}

void RelayHub::onNewConnections(QAbstractHttpServer* server)
{
    // A few at a time: a storm of new sessions must not hold up the open ones.
    for (int taken = 0; server->hasPendingWebSocketConnections(); ++taken) {
        if (taken == kSessionsPerTurn) {
            QMetaObject::invokeMethod(
                this, [this, server] { onNewConnections(server); }, Qt::QueuedConnection);
            return;
        }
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
    socket->setMaxAllowedIncomingMessageSize(bounds::kMaxMessageBytes);
    // Read at most about one of the largest frames at a time, so a session that sends
    // without pause leaves room for the others between reads. (Smaller than a frame
    // would stall it: Qt waits for the whole frame in the buffer.)
    socket->setReadBufferSize(qint64(bounds::kMaxMessageBytes) + 64 * 1024);
    socket->setMaxAllowedIncomingFrameSize(bounds::kMaxMessageBytes);
    // One frame per message: a client may refuse a character split across frames.
    socket->setOutgoingFrameSize(bounds::kOutgoingFrameBytes);
    connect(socket, &QWebSocket::textMessageReceived, this,
            [this, socket](const QString& message) { onText(socket, message); });
    connect(socket, &QWebSocket::binaryMessageReceived, this, [this, socket] {
        const auto found = m_sessions.find(socket);
        if (found != m_sessions.end())
            warn(socket, [&] {
                return QStringLiteral("[WS] Dropped a binary message from %1")
                    .arg(shortId(found->second.userId));
            });
    });
    connect(socket, &QWebSocket::disconnected, this, [this, socket] { onClosed(socket); });

    // Past the bound the oldest session goes: a client that reconnects before its
    // dead connections time out must still get in.
    if (const auto it = m_connections.find(user->id);
        it != m_connections.end() && int(it->second.size()) >= bounds::kMaxSocketsPerUser) {
        QWebSocket* oldest = it->second.front();
        qCWarning(lcServer).noquote()
            << QStringLiteral("[WS] %1 has %2 sessions; the oldest is closed")
                   .arg(shortId(user->id))
                   .arg(it->second.size() + 1);
        it->second.erase(it->second.begin());
        m_sessions.erase(oldest);
        m_kept.closed(oldest);
        oldest->close(QWebSocketProtocol::CloseCodePolicyViolated,
                      QStringLiteral("too many sessions"));
        oldest->deleteLater();
    }
    auto& connections = m_connections[user->id];
    const bool first = connections.empty();
    connections.push_back(socket);
    m_sessions[socket] = Session{user->id};
    qCDebug(lcServer).noquote() << QStringLiteral("[WS] %1 connected (%2 open)")
                                       .arg(shortId(user->id))
                                       .arg(connections.size());
    m_kept.opened(socket, user->id); // its hello is the session's first frame
    if (!m_sessions.count(socket))
        return;

    Json online = Json::array();
    for (const auto& owner : m_storage.visibleTo(user->id))
        if (isOnline(owner))
            if (auto record = m_storage.userById(owner))
                online.push_back(forms::presenceEntry(*record, true));
    sendTo(socket, Json{{"type", "online-users"}, {"payload", online}});

    Json groups = Json::array();
    for (const auto& group : m_storage.groupsOf(user->id))
        groups.push_back(forms::group(group));
    sendTo(socket, Json{{"type", "groups-list"}, {"payload", groups}});

    if (first) {
        const auto viewers = m_storage.viewersOf(user->id);
        m_viewers[user->id] = {viewers.begin(), viewers.end()};
        sendPresence(*user, true);
    }

    // What was kept for the user follows once the client has answered the hello.
}

void RelayHub::onClosed(QWebSocket* socket)
{
    socket->deleteLater();
    // What the client sent before it left is still handled.
    while (
        handleInput(socket, std::numeric_limits<int>::max(), std::numeric_limits<qint64>::max())) {
    }
    endSession(socket);
}

void RelayHub::endSession(QWebSocket* socket)
{
    const auto found = m_sessions.find(socket);
    if (found == m_sessions.end())
        return;
    const std::string userId = found->second.userId;
    m_sessions.erase(found);
    m_kept.closed(socket);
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
    } catch (const std::exception& error) {
        // Viewers are still told below.
        qCWarning(lcServer).noquote()
            << QStringLiteral("[WS] Keeping the last-seen time failed: %1").arg(error.what());
    }
    try {
        if (auto user = m_storage.userById(userId))
            sendPresence(*user, false);
    } catch (const std::exception& error) {
        qCWarning(lcServer).noquote()
            << QStringLiteral("[WS] Session end failed: %1").arg(error.what());
    }
    // What is known about users is kept while they are online only.
    m_viewers.erase(userId);
    m_takingPart.erase(userId);
}

void RelayHub::dropSession(QWebSocket* socket)
{
    if (!m_sessions.count(socket))
        return;
    // Ended now, so nothing more is written to it; the socket goes once control is
    // back in the event loop (this may run inside a loop over the user's sessions).
    QPointer<QWebSocket> guard(socket);
    endSession(socket);
    QMetaObject::invokeMethod(
        this,
        [guard] {
            if (guard) {
                guard->abort();
                guard->deleteLater();
            }
        },
        Qt::QueuedConnection);
}

void RelayHub::warn(QWebSocket* socket, const std::function<QString()>& line)
{
    const auto found = m_sessions.find(socket);
    if (found == m_sessions.end())
        return;
    Session& session = found->second;
    const auto now = std::chrono::steady_clock::now();
    if (now - session.warningWindow >= bounds::kFrameWarningWindow) {
        if (session.warnings > bounds::kMaxFrameWarnings)
            qCWarning(lcServer).noquote()
                << QStringLiteral("[WS] %1 more malformed frames from %2 were not logged")
                       .arg(session.warnings - bounds::kMaxFrameWarnings)
                       .arg(shortId(session.userId));
        session.warningWindow = now;
        session.warnings = 0;
    }
    if (++session.warnings <= bounds::kMaxFrameWarnings)
        qCWarning(lcServer).noquote() << line();
}

void RelayHub::onText(QWebSocket* socket, const QString& message)
{
    const auto found = m_sessions.find(socket);
    if (found == m_sessions.end())
        return;
    Session& session = found->second;
    QByteArray utf8 = message.toUtf8();
    session.inboxBytes += utf8.size();
    if (session.inboxBytes > bounds::kMaxUnhandledInputBytes) {
        qCWarning(lcServer).noquote()
            << QStringLiteral("[WS] Closed a session of %1 that sends faster than it is served")
                   .arg(shortId(session.userId));
        dropSession(socket);
        return;
    }
    const bool idle = session.inbox.empty();
    session.inbox.push_back(std::move(utf8));
    if (!idle)
        return; // already waiting for its turn
    // A turn now, as the session had nothing waiting: what is left waits behind the
    // others. (Behind them all, a message would wait for every busy session's turn and
    // for the reads of the next round of the event loop.)
    if (handleInput(socket, bounds::kFramesPerTurn, bounds::kInputBytesPerTurn))
        m_busy.push_back(socket);
    schedulePump();
    m_kept.endTurn();
    sendWritten();
}

bool RelayHub::handleInput(QWebSocket* socket, int frameBudget, qint64 byteBudget)
{
    qint64 bytes = 0;
    for (int frames = 0; frames < frameBudget && bytes < byteBudget;) {
        const auto found = m_sessions.find(socket);
        if (found == m_sessions.end() || found->second.inbox.empty())
            return false;
        Session& session = found->second;
        // A shared copy: it stays valid whatever handling the frame does to the session.
        const QByteArray message = session.inbox.front();
        const std::string_view all(message.constData(), size_t(message.size()));
        // One message may carry several frames, one per line.
        const size_t start = session.inboxOffset;
        size_t end = all.find('\n', start);
        if (end == std::string_view::npos)
            end = all.size();
        if (end >= all.size()) {
            session.inbox.pop_front();
            session.inboxOffset = 0;
            session.inboxBytes -= message.size();
        } else {
            session.inboxOffset = end + 1;
        }
        const std::string_view line = all.substr(start, end - start);
        bytes += qint64(line.size()) + 1;
        if (line.find_first_not_of(" \t\r\v\f") == std::string_view::npos)
            continue;
        ++frames;
        const std::string sender = session.userId;
        try {
            handleFrame(socket, sender, line);
        } catch (const std::exception& error) {
            warn(socket, [&] {
                return QStringLiteral("[WS] Frame from %1 failed: %2")
                    .arg(shortId(sender), QString::fromUtf8(error.what()));
            });
        }
    }
    const auto found = m_sessions.find(socket);
    return found != m_sessions.end() && !found->second.inbox.empty();
}

void RelayHub::schedulePump()
{
    if (m_pumpScheduled || m_busy.empty())
        return;
    m_pumpScheduled = true;
    QMetaObject::invokeMethod(this, &RelayHub::pump, Qt::QueuedConnection);
}

void RelayHub::pump()
{
    m_pumpScheduled = false;
    // One turn for each session that was waiting when the pass began; the event loop
    // reads the sockets between passes.
    for (size_t turns = m_busy.size(); turns > 0 && !m_busy.empty(); --turns) {
        QWebSocket* socket = m_busy.front();
        m_busy.pop_front();
        if (handleInput(socket, bounds::kFramesPerTurn, bounds::kInputBytesPerTurn))
            m_busy.push_back(socket);
    }
    schedulePump();
    m_kept.endTurn();
    sendWritten();
}

void RelayHub::sendWritten()
{
    for (QWebSocket* socket : std::exchange(m_written, {}))
        if (m_sessions.count(socket)) // else ended, and perhaps gone
            socket->flush();
}

void RelayHub::handleFrame(QWebSocket* socket, const std::string& sender, std::string_view line)
{
    const auto who = [&sender] { return shortId(sender); };
    std::vector<framescan::Member>& members = m_members;
    std::string normalized;
    if (!framescan::scanObject(line, members, jsondepth::kMaxDepth)) {
        // Checked before the full parser sees it: it recurses per level.
        if (!jsondepth::within(line)) {
            warn(socket, [&] {
                return QStringLiteral("[WS] Dropped a frame nested too deeply from %1").arg(who());
            });
            return;
        }
        // Not for the fast reader: the full parser decides, and its compact form is read.
        const Json frame = Json::parse(line, nullptr, false);
        if (frame.is_discarded() || !frame.is_object()) {
            warn(socket, [&] {
                return QStringLiteral("[WS] Dropped a malformed frame from %1").arg(who());
            });
            return;
        }
        normalized = frame.dump();
        if (!framescan::scanObject(normalized, members, jsondepth::kMaxDepth)) {
            warn(socket, [&] {
                return QStringLiteral("[WS] Dropped a malformed frame from %1").arg(who());
            });
            return;
        }
    }
    const framescan::Member* type = lastMember(members, "type");
    if (!type || !framescan::isString(type->value)) {
        warn(socket, [&] {
            return QStringLiteral("[WS] Dropped a frame without a type from %1").arg(who());
        });
        return;
    }
    const std::string kind = framescan::decodeString(type->value);
    if (kind == "ping") {
        sendTo(socket, Json{{"type", "pong"}});
        return;
    }
    if (kind == "ack") {
        // The usual acknowledgement, a plain integer, is read from the scan.
        const framescan::Member* seq = lastMember(members, "seq");
        int64_t n = 0;
        if (seq && !seq->value.empty() && seq->value.find_first_not_of("-0123456789") ==
                                              std::string_view::npos) {
            const char* end = seq->value.data() + seq->value.size();
            const auto [at, error] = std::from_chars(seq->value.data(), end, n);
            if (error == std::errc() && at == end) {
                m_kept.acknowledged(socket, n);
                return;
            }
        }
    }
    if (kind == "hello" || kind == "ack") {
        const Json frame = Json::parse(line, nullptr, false);
        if (kind == "hello")
            m_kept.hello(socket, frame);
        else
            m_kept.acknowledged(socket, frame);
        return;
    }
    m_kept.heardFrom(socket);
    // Types come from outside: only a short piece of one goes to the log.
    const QString shownKind = QString::fromStdString(kind.substr(0, 40));
    if (!kRelayedTypes.count(kind)) {
        warn(socket, [&] {
            return QStringLiteral("[WS] Dropped a frame of unknown type \"%1\" from %2")
                .arg(shownKind, who());
        });
        return;
    }
    const framescan::Member* to = lastMember(members, "to");
    if (!to || !framescan::isString(to->value)) {
        warn(socket, [&] {
            return QStringLiteral("[WS] Dropped a \"%1\" frame without an addressee from %2")
                .arg(shownKind, who());
        });
        return;
    }
    const std::string target = framescan::decodeString(to->value);

    // A frame that names a group is only relayed for the group's members.
    const FrameNames named = frameNames(members);
    if (named.tooDeep) {
        warn(socket, [&] {
            return QStringLiteral("[WS] Dropped a frame nested too deeply from %1").arg(who());
        });
        return;
    }
    // Chat messages are answered with a receipt naming them.
    const std::optional<std::string> receiptId =
        kChatTypes.count(kind) ? named.messageId : std::nullopt;
    const QString notMember =
        QStringLiteral("[WS] Dropped a \"%1\" frame for a group %2 is not in");
    if (named.groupNotText ||
        std::any_of(named.groupIds.begin(), named.groupIds.end(),
                    [&](const auto& id) { return !m_storage.isMember(id, sender); })) {
        warn(socket, [&] { return notMember.arg(shownKind, who()); });
        m_kept.refuse(socket, receiptId, "not a member of the group");
        return;
    }

    std::vector<std::string> recipients;
    bool toGroup = false;
    // User and group ids are both random UUIDs made here, so they never collide.
    if (isOnline(target) || m_storage.userExists(target)) {
        recipients.push_back(target);
    } else if (m_storage.groupExists(target)) {
        if (!m_storage.isMember(target, sender)) {
            warn(socket, [&] { return notMember.arg(shownKind, who()); });
            m_kept.refuse(socket, receiptId, "not a member of the group");
            return;
        }
        toGroup = true;
        for (auto& member : m_storage.membersOf(target))
            if (member != sender)
                recipients.push_back(std::move(member));
    } else {
        warn(socket, [&] {
            return QStringLiteral("[WS] Dropped a \"%1\" frame for an unknown addressee from %2")
                .arg(shownKind, who());
        });
        m_kept.refuse(socket, receiptId, "unknown addressee");
        return;
    }

    // Nor does it go to anybody outside a group it names: the group's signalling (a
    // conference offer, say) is not a way to reach a stranger.
    std::erase_if(recipients, [&](const std::string& recipient) {
        const bool outside =
            std::any_of(named.groupIds.begin(), named.groupIds.end(),
                        [&](const auto& id) { return !m_storage.isMember(id, recipient); });
        if (outside)
            warn(socket, [&] {
                return QStringLiteral(
                           "[WS] Dropped a \"%1\" frame from %2 for %3, who is not in its group")
                    .arg(shownKind, shortId(sender), shortId(recipient));
            });
        return outside;
    });
    if (recipients.empty()) {
        m_kept.refuse(socket, receiptId, "not a member of the group");
        return;
    }

    // The sender is who the session belongs to, whatever the frame claims; "from" goes
    // right after "type" and the rest follows as it came. Ids are made here and need
    // no escaping.
    std::string relayed;
    relayed.reserve(line.size() + sender.size() + 16);
    relayed += "{\"type\":";
    relayed += type->value;
    relayed += ",\"from\":\"";
    relayed += sender;
    relayed += '"';
    for (const auto& member : members) {
        // "seq" is the server's own: it numbers what the server keeps.
        if (member.key == "type" || member.key == "from" || member.key == "seq")
            continue;
        relayed += ',';
        relayed += member.rawKey;
        relayed += ':';
        relayed += member.value;
    }
    relayed += '}';

    const bool keep = kKeptTypes.count(kind) > 0;
    bool refused = false;
    // Only the frames of a conversation (the kept kinds: messages, files, keys, read
    // receipts) make the sender's presence visible, to the recipient or to the group
    // written in; typing and signalling alone establish nothing.
    const bool message = keep || kind == "group-chat";
    // The bookkeeping failing (a full disk) never costs the frame its delivery.
    try {
        if (message && toGroup) {
            noteTakingPart(sender, target);
        } else if (message && !named.groupIds.empty()) {
            for (const auto& id : named.groupIds)
                noteTakingPart(sender, id);
        } else if (message) {
            for (const auto& recipient : recipients)
                noteChat(sender, recipient);
        }
    } catch (const std::exception& error) {
        qCWarning(lcServer).noquote()
            << QStringLiteral("[WS] Presence bookkeeping failed: %1").arg(error.what());
    }
    if (keep) {
        // Past the bound of what is kept for a user, nothing more is kept for them.
        std::erase_if(recipients, [&](const std::string& recipient) {
            if (!m_kept.keepsFor(recipient))
                return false;
            const Storage::KeptTally tally = m_storage.keptTally(recipient);
            const bool full = tally.frames + 1 > bounds::kMaxKeptFrames ||
                              tally.bytes + int64_t(relayed.size()) > bounds::kMaxKeptBytes;
            refused = refused || full;
            return full;
        });
        if (refused)
            m_kept.refuse(socket, receiptId, "kept-full");
        else
            m_kept.relay(socket, relayed, recipients, receiptId);
    } else {
        const QString text = QString::fromStdString(relayed);
        for (const auto& recipient : recipients)
            deliver(recipient, text);
    }
    if (refused && m_sessions.count(socket))
        refuse(socket, kind, named.messageId, target, "kept-full");
}

void RelayHub::deliver(const std::string& userId, const QString& text)
{
    if (const auto it = m_connections.find(userId); it != m_connections.end()) {
        // A copy: a session that cannot take more is ended, which changes the list.
        const std::vector<QWebSocket*> sockets = it->second;
        for (QWebSocket* socket : sockets)
            write(socket, text);
    }
}

bool RelayHub::write(QWebSocket* socket, const QString& text)
{
    // Counted in UTF-16 units: a bound on the same order as the bytes, without
    // encoding the text first.
    if (socket->bytesToWrite() + text.size() > bounds::kMaxUnreadOutputBytes) {
        if (const auto found = m_sessions.find(socket); found != m_sessions.end())
            qCWarning(lcServer).noquote()
                << QStringLiteral("[WS] Closed a session of %1 that does not read what it is sent")
                       .arg(shortId(found->second.userId));
        dropSession(socket);
        return false;
    }
    socket->sendTextMessage(text);
    if (m_written.empty() || m_written.back() != socket)
        m_written.push_back(socket);
    return true;
}

void RelayHub::sendTo(QWebSocket* socket, const Json& frame)
{
    write(socket, QString::fromStdString(forms::dump(frame)));
}

void RelayHub::refuse(QWebSocket* socket, const std::string& kind,
                      const std::optional<std::string>& messageId, const std::string& target,
                      const char* reason)
{
    // The message id, when the payload carries one, lets the sender mark it failed.
    const Json id = messageId ? Json(*messageId) : Json(nullptr);
    qCDebug(lcServer).noquote() << QStringLiteral("[WS] Refused a \"%1\" frame from %2: %3")
                                       .arg(QString::fromStdString(kind.substr(0, 40)),
                                            shortId(m_sessions[socket].userId),
                                            QLatin1String(reason));
    sendTo(socket, Json{{"type", "relay-refused"},
                        {"payload", Json{{"to", target}, {"id", id}, {"reason", reason}}}});
}

void RelayHub::sendPresence(const UserRecord& user, bool online)
{
    const auto viewers = m_viewers.find(user.id);
    if (viewers == m_viewers.end())
        return;
    const QString text = presenceText(user, online);
    for (const auto& viewer : viewers->second)
        if (isOnline(viewer))
            deliver(viewer, text);
}

QString RelayHub::presenceText(const UserRecord& user, bool online)
{
    return QString::fromStdString(
        forms::dump(Json{{"type", "presence"}, {"payload", forms::presenceEntry(user, online)}}));
}

void RelayHub::noteChat(const std::string& sender, const std::string& recipient)
{
    if (sender == recipient)
        return;
    // The sender is online, so their viewers are at hand: known ones cost nothing.
    auto& viewers = m_viewers[sender];
    if (viewers.count(recipient))
        return;
    const bool added = m_storage.grantPresence(sender, recipient);
    viewers.insert(recipient);
    if (!added)
        return;
    // A recipient who is online learns at once that the sender is.
    if (isOnline(recipient))
        if (const auto user = m_storage.userById(sender))
            deliver(recipient, presenceText(*user, true));
}

void RelayHub::noteTakingPart(const std::string& sender, const std::string& groupId)
{
    auto& groups = m_takingPart[sender];
    if (groups.count(groupId))
        return;
    const bool added = m_storage.addParticipant(groupId, sender);
    groups.insert(groupId);
    if (!added)
        return;
    const auto user = m_storage.userById(sender);
    auto& viewers = m_viewers[sender];
    for (const auto& member : m_storage.membersOf(groupId)) {
        if (member == sender || !viewers.insert(member).second)
            continue;
        if (user && isOnline(member))
            deliver(member, presenceText(*user, true));
    }
}

void RelayHub::groupLeft(const std::string& groupId, const std::string& userId,
                         const std::vector<std::string>& formerMembers)
{
    // Who sees whom may have changed for everyone in the group: read it again for
    // those online.
    m_takingPart[userId].erase(groupId);
    for (const auto& member : formerMembers) {
        if (const auto it = m_viewers.find(member); it != m_viewers.end()) {
            const auto viewers = m_storage.viewersOf(member);
            it->second = {viewers.begin(), viewers.end()};
        }
    }
}

void RelayHub::groupCreated(const GroupRecord& group)
{
    // The maker takes part in the group: its members may see the maker's presence.
    if (const auto it = m_viewers.find(group.ownerId); it != m_viewers.end())
        for (const auto& member : group.members)
            if (member != group.ownerId)
                it->second.insert(member);
    if (const auto it = m_takingPart.find(group.ownerId); it != m_takingPart.end())
        it->second.insert(group.id);
    const QString text = QString::fromStdString(
        forms::dump(Json{{"type", "group-created"}, {"payload", forms::group(group)}}));
    for (const auto& member : group.members)
        deliver(member, text);
}
