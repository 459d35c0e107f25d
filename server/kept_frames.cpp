#include "kept_frames.h"

#include "diagnostics.h"

#include <QMetaObject>
#include <QTimer>
#include <QWebSocket>
#include <algorithm>
#include <exception>

namespace {

QString shortId(const std::string& id)
{
    return QString::fromStdString(id.substr(0, 8));
}

// Text that goes into a JSON string as it is: printable ASCII without quote or
// backslash.
bool plainText(const std::string& text)
{
    return std::all_of(text.begin(), text.end(), [](char c) {
        return c >= 0x20 && c < 0x7f && c != '"' && c != '\\';
    });
}

const std::string kHello =
    forms::dump(Json{{"type", "hello"}, {"payload", Json{{"acks", true}, {"receipts", true}}}});

} // namespace

KeptFrames::KeptFrames(Storage& storage, Writer write, QObject* parent)
    : QObject(parent), m_storage(storage), m_write(std::move(write)), m_overdue(new QTimer(this))
{
    m_overdue->setInterval(kCarryMs / 4);
    connect(m_overdue, &QTimer::timeout, this, &KeptFrames::keepOverdue);
}

void KeptFrames::opened(QWebSocket* socket, const std::string& userId)
{
    Session& session = m_sessions[socket];
    session.userId = userId;
    m_userSessions[userId].push_back(socket);
    m_write(socket, QString::fromStdString(kHello));
    session.decide = new QTimer(this);
    session.decide->setSingleShot(true);
    connect(session.decide, &QTimer::timeout, this,
            [this, socket] { decide(socket, Mode::legacy, false); });
    session.decide->start(kHelloWaitMs);
}

void KeptFrames::closed(QWebSocket* socket)
{
    const auto found = m_sessions.find(socket);
    if (found == m_sessions.end())
        return;
    const std::string userId = found->second.userId;
    // What was carried to it and not acknowledged is kept after all.
    keepCarried(found->second, found->second.carried.size());
    for (Pending& pending : m_pending) {
        for (Recipient& recipient : pending.recipients) {
            if (recipient.carrier != socket)
                continue;
            recipient.carrier = nullptr;
            try {
                m_storage.keepFrame(recipient.userId, pending.text, recipient.seq);
            } catch (const std::exception&) {
                pending.failed = true;
            }
        }
    }
    if (!m_keptCarried.empty() || !m_pending.empty())
        scheduleFlush();
    delete found->second.decide;
    m_sessions.erase(found);
    auto& sessions = m_userSessions[userId];
    sessions.erase(std::remove(sessions.begin(), sessions.end(), socket), sessions.end());
    if (sessions.empty())
        m_userSessions.erase(userId);
    for (Pending& pending : m_pending)
        if (pending.sender == socket)
            pending.sender = nullptr;
    for (auto& [id, awaiting] : m_awaiting)
        if (awaiting.sender == socket)
            awaiting.sender = nullptr;
    const auto receiver = m_receivers.find(userId);
    if (receiver != m_receivers.end() && receiver->second == socket) {
        // What it had not acknowledged goes to another session of the user, or waits.
        m_receivers.erase(receiver);
        chooseReceiver(userId);
    }
}

void KeptFrames::hello(QWebSocket* socket, const Json& frame)
{
    const auto payload = frame.find("payload");
    const auto flag = [&](const char* key) {
        if (payload == frame.end() || !payload->is_object())
            return false;
        const auto value = payload->find(key);
        return value != payload->end() && value->is_boolean() && value->get<bool>();
    };
    decide(socket, flag("acks") ? Mode::acking : Mode::legacy, flag("receipts"));
}

void KeptFrames::heardFrom(QWebSocket* socket)
{
    const auto found = m_sessions.find(socket);
    if (found != m_sessions.end() && found->second.mode == Mode::undecided)
        decide(socket, Mode::legacy, false);
}

void KeptFrames::decide(QWebSocket* socket, Mode mode, bool receipts)
{
    const auto found = m_sessions.find(socket);
    if (found == m_sessions.end() || found->second.mode != Mode::undecided)
        return;
    Session& session = found->second;
    session.mode = mode;
    session.receipts = receipts;
    session.decide->stop();
    chooseReceiver(session.userId);
}

void KeptFrames::chooseReceiver(const std::string& userId)
{
    if (m_receivers.count(userId))
        return;
    const auto sessions = m_userSessions.find(userId);
    if (sessions == m_userSessions.end())
        return;
    QWebSocket* chosen = nullptr;
    for (QWebSocket* socket : sessions->second) {
        const Mode mode = m_sessions[socket].mode;
        if (mode == Mode::acking) {
            chosen = socket;
            break;
        }
        if (mode == Mode::legacy && !chosen)
            chosen = socket;
    }
    if (!chosen)
        return;
    Session& session = m_sessions[chosen];
    if (session.mode == Mode::legacy) {
        // An older client takes what was kept while it was away, and nothing is kept
        // while it is connected.
        bool any = false;
        try {
            any = m_storage.hasKept(userId);
        } catch (const std::exception& error) {
            qCWarning(lcServer).noquote()
                << QStringLiteral("[WS] Reading kept frames of %1 failed: %2")
                       .arg(shortId(userId), QString::fromUtf8(error.what()));
        }
        if (!any)
            return;
    }
    m_receivers[userId] = chosen;
    session.handedOut = 0;
    session.acked = 0;
    session.pageEnds.clear();
    session.caughtUp = false;
    session.wantsPages = true;
    scheduleFlush();
}

bool KeptFrames::keepsFor(const std::string& userId) const
{
    // Kept unless an older client of the user is connected: it would never acknowledge.
    const auto sessions = m_userSessions.find(userId);
    if (sessions == m_userSessions.end())
        return true;
    return std::none_of(sessions->second.begin(), sessions->second.end(),
                        [&](QWebSocket* s) { return m_sessions.at(s).mode == Mode::legacy; });
}

void KeptFrames::acknowledged(QWebSocket* socket, const Json& frame)
{
    const auto seq = frame.find("seq");
    if (seq != frame.end() && seq->is_number_integer())
        acknowledged(socket, seq->get<int64_t>());
}

void KeptFrames::acknowledged(QWebSocket* socket, int64_t seq)
{
    const auto found = m_sessions.find(socket);
    if (found == m_sessions.end())
        return;
    Session& session = found->second;
    const auto receiver = m_receivers.find(session.userId);
    if (session.mode != Mode::acking || receiver == m_receivers.end() || receiver->second != socket)
        return;
    // Never past what this session was given.
    const int64_t upTo = std::min(seq, session.handedOut);
    if (upTo <= session.acked)
        return;
    session.acked = upTo;
    try {
        m_storage.forgetKept(session.userId, upTo);
    } catch (const std::exception& error) {
        // Handed out again at the next session; the client knows them by id.
        qCWarning(lcServer).noquote()
            << QStringLiteral("[WS] Forgetting kept frames of %1 failed: %2")
                   .arg(shortId(session.userId), QString::fromUtf8(error.what()));
    }
    while (!session.pageEnds.empty() && session.pageEnds.front() <= upTo)
        session.pageEnds.pop_front();
    session.wantsPages = !session.caughtUp;
    std::vector<uint64_t> stored;
    while (!session.carried.empty() && session.carried.front().seq <= upTo) {
        session.carriedBytes -= session.carried.front().text.size();
        stored.push_back(session.carried.front().awaiting);
        session.carried.pop_front();
    }
    // The flush also ends the batch the forgetting is in. Like kept frames, the
    // forgetting waits a little for company: a client acknowledging each frame would
    // otherwise cost a commit each.
    if (!m_batchAge.isValid())
        m_batchAge.start();
    scheduleFlush();
    // Receipts may end sessions, this one among them.
    for (uint64_t awaiting : stored)
        settle(awaiting, true);
}

void KeptFrames::relay(QWebSocket* sender, const std::string& text,
                       const std::vector<std::string>& recipients,
                       const std::optional<std::string>& messageId)
{
    Pending pending{sender, text, {}, messageId, false};
    pending.recipients.reserve(recipients.size());
    for (const std::string& userId : recipients) {
        Recipient recipient{userId, 0, nullptr};
        if (!pending.failed && keepsFor(userId)) {
            try {
                recipient.carrier = carrierFor(userId, text.size());
                recipient.seq =
                    recipient.carrier ? m_storage.nextSeq() : m_storage.keepFrame(userId, text);
            } catch (const std::exception& error) {
                pending.failed = true;
                qCWarning(lcServer).noquote()
                    << QStringLiteral("[WS] Keeping a frame for %1 failed: %2")
                           .arg(shortId(userId), QString::fromUtf8(error.what()));
            }
        }
        pending.recipients.push_back(std::move(recipient));
    }
    if (!m_batchAge.isValid())
        m_batchAge.start();
    m_pending.push_back(std::move(pending));
    scheduleFlush();
}

QWebSocket* KeptFrames::carrierFor(const std::string& userId, size_t bytes)
{
    const auto receiver = m_receivers.find(userId);
    if (receiver == m_receivers.end())
        return nullptr;
    const Session& session = m_sessions.at(receiver->second);
    if (session.mode != Mode::acking || !session.caughtUp ||
        session.carried.size() >= kCarriedFrames || session.carriedBytes + bytes > kCarriedBytes)
        return nullptr;
    return receiver->second;
}

void KeptFrames::keepCarried(Session& session, size_t count)
{
    for (; count > 0 && !session.carried.empty(); --count) {
        Session::Carried& carried = session.carried.front();
        try {
            m_storage.keepFrame(session.userId, carried.text, carried.seq);
        } catch (const std::exception& error) {
            qCWarning(lcServer).noquote()
                << QStringLiteral("[WS] Keeping a frame for %1 failed: %2")
                       .arg(shortId(session.userId), QString::fromUtf8(error.what()));
        }
        // Settled with the batch: a batch that failed keeps nothing.
        m_keptCarried.push_back(carried.awaiting);
        session.carriedBytes -= carried.text.size();
        session.carried.pop_front();
    }
}

void KeptFrames::keepOverdue()
{
    const auto due = std::chrono::steady_clock::now() - std::chrono::milliseconds(kCarryMs);
    bool carrying = false;
    for (auto& [socket, session] : m_sessions) {
        size_t overdue = 0;
        while (overdue < session.carried.size() && session.carried[overdue].at <= due)
            ++overdue;
        keepCarried(session, overdue);
        carrying = carrying || !session.carried.empty();
    }
    if (!carrying)
        m_overdue->stop();
    if (!m_keptCarried.empty())
        scheduleFlush();
}

void KeptFrames::settle(uint64_t id, bool ok)
{
    const auto found = m_awaiting.find(id);
    if (found == m_awaiting.end())
        return;
    Awaiting& awaiting = found->second;
    awaiting.failed = awaiting.failed || !ok;
    if (--awaiting.outstanding > 0)
        return;
    const Awaiting done = std::move(awaiting);
    m_awaiting.erase(found);
    if (done.messageId)
        receipt(done.sender, *done.messageId, !done.failed,
                done.failed ? "not stored by the server" : "");
}

void KeptFrames::refuse(QWebSocket* sender, const std::optional<std::string>& messageId,
                        const std::string& reason)
{
    if (messageId)
        receipt(sender, *messageId, false, reason);
}

void KeptFrames::scheduleFlush()
{
    if (m_flushScheduled)
        return;
    m_flushScheduled = true;
    // A turn usually ends the batch itself (endTurn): the event posted for an earlier
    // one still comes round, and one is enough.
    if (m_flushPosted)
        return;
    m_flushPosted = true;
    QMetaObject::invokeMethod(
        this,
        [this] {
            m_flushPosted = false;
            if (m_flushScheduled) // else ended already
                flush();
        },
        Qt::QueuedConnection);
}

void KeptFrames::endTurn()
{
    if (!m_flushScheduled)
        return;
    // Frames waiting for a commit wait a little longer for company, up to a bound.
    if (m_storage.keptBatchOpen() && m_batchAge.isValid() &&
        m_batchAge.nsecsElapsed() < kBatchWaitNs && m_pending.size() < kBatchFrames)
        return;
    flush();
}

void KeptFrames::flush()
{
    m_flushScheduled = false;
    m_batchAge.invalidate();
    const bool kept = m_storage.commitKept();
    for (uint64_t awaiting : std::exchange(m_keptCarried, {}))
        settle(awaiting, kept);
    for (const Pending& pending : std::exchange(m_pending, {})) {
        const bool needsKeeping =
            pending.failed || std::any_of(pending.recipients.begin(), pending.recipients.end(),
                                          [](const Recipient& r) { return r.seq != 0; });
        if (needsKeeping && (pending.failed || !kept)) {
            // Kept for nobody, so given to nobody: the sender knows it did not go.
            if (pending.messageId)
                receipt(pending.sender, *pending.messageId, false, "not stored by the server");
            continue;
        }
        const int carried = int(std::count_if(pending.recipients.begin(), pending.recipients.end(),
                                              [](const Recipient& r) { return r.carrier; }));
        uint64_t awaiting = 0;
        if (carried > 0) {
            // Its receipt waits for the copies carried to receivers.
            awaiting = ++m_lastAwaiting;
            m_awaiting[awaiting] = {pending.sender, pending.messageId, carried, false};
        }
        for (const Recipient& recipient : pending.recipients)
            deliver(recipient, pending.text, awaiting);
        if (carried == 0 && pending.messageId)
            receipt(pending.sender, *pending.messageId, true, {});
    }
    // A write may end a session, so the receivers are looked up again for each.
    std::vector<QWebSocket*> receivers;
    for (const auto& entry : m_receivers)
        receivers.push_back(entry.second);
    for (QWebSocket* socket : receivers) {
        const auto found = m_sessions.find(socket);
        if (found != m_sessions.end() && std::exchange(found->second.wantsPages, false))
            handOutPages(socket);
    }
    // Forgetting what legacy sessions were handed out ends with this turn too, and so
    // does keeping what was carried to sessions that the writes above ended.
    const bool ended = m_storage.commitKept();
    if (!ended)
        qCWarning(lcServer).noquote() << QStringLiteral("[WS] Forgetting kept frames failed");
    for (uint64_t awaiting : std::exchange(m_keptCarried, {}))
        settle(awaiting, ended);
    emit flushed();
}

void KeptFrames::deliver(const Recipient& recipient, const std::string& text, uint64_t awaiting)
{
    if (recipient.carrier) {
        const auto found = m_sessions.find(recipient.carrier);
        if (found == m_sessions.end() || !found->second.caughtUp) {
            // Its receiver went (a write ended it): kept after all.
            try {
                m_storage.keepFrame(recipient.userId, text, recipient.seq);
            } catch (const std::exception&) {
            }
            m_keptCarried.push_back(awaiting);
            scheduleFlush();
        } else {
            // Held before it is written: the write may end the session, which keeps it.
            found->second.carried.push_back(
                {recipient.seq, text, awaiting, std::chrono::steady_clock::now()});
            found->second.carriedBytes += text.size();
            if (!m_overdue->isActive())
                m_overdue->start();
        }
    }
    const auto sessions = m_userSessions.find(recipient.userId);
    if (sessions == m_userSessions.end())
        return;
    const auto receiver = m_receivers.find(recipient.userId);
    QWebSocket* receiving = receiver == m_receivers.end() ? nullptr : receiver->second;
    QString plain; // made once, for the first session that takes the frame as it is
    // A copy, as a write may end a session; most users have one.
    const std::vector<QWebSocket*> sockets = sessions->second;
    for (QWebSocket* socket : sockets) {
        const auto found = m_sessions.find(socket);
        if (found == m_sessions.end())
            continue;
        Session& session = found->second;
        if (recipient.seq != 0 && socket == receiving) {
            // Behind, it gets the frame with its pages, in order.
            if (session.caughtUp) {
                session.handedOut = recipient.seq; // before the write, which may end it
                m_write(socket, withSeq(text, recipient.seq));
            }
        } else {
            if (recipient.seq != 0 && session.mode == Mode::undecided) {
                // Kept as well: a client that then acknowledges gets it again with the
                // backlog (and knows it by its id); an older one is not given it twice.
                if (session.liveFirst == 0)
                    session.liveFirst = recipient.seq;
                session.liveLast = recipient.seq;
            }
            if (plain.isNull())
                plain = QString::fromStdString(text);
            m_write(socket, plain);
        }
    }
}

void KeptFrames::handOutPages(QWebSocket* socket)
{
    if (!m_sessions.count(socket))
        return;
    Session& session = m_sessions.at(socket);
    const bool legacy = session.mode == Mode::legacy;
    while (!session.caughtUp && !session.draining &&
           (legacy || int(session.pageEnds.size()) < kPagesInFlight)) {
        std::vector<Storage::KeptFrame> page;
        try {
            page = m_storage.keptPage(session.userId, session.handedOut, kPageFrames, kPageBytes);
        } catch (const std::exception& error) {
            qCWarning(lcServer).noquote()
                << QStringLiteral("[WS] Reading kept frames of %1 failed: %2")
                       .arg(shortId(session.userId), QString::fromUtf8(error.what()));
            return;
        }
        size_t bytes = 0;
        for (const Storage::KeptFrame& frame : page)
            bytes += frame.frame.size();
        // A page cut short by neither bound is the end of what is kept.
        bool last = page.size() < size_t(kPageFrames) && bytes < kPageBytes;
        if (legacy && session.liveFirst != 0) {
            // It has had these live while it had not answered the hello.
            const auto seen = std::find_if(page.begin(), page.end(), [&](const auto& frame) {
                return frame.seq >= session.liveFirst;
            });
            last = last || seen != page.end();
            page.erase(seen, page.end());
        }
        for (const Storage::KeptFrame& frame : page)
            m_write(socket, legacy ? QString::fromStdString(frame.frame)
                                   : withSeq(frame.frame, frame.seq));
        if (!m_sessions.count(socket))
            return; // the write ended it
        if (!page.empty()) {
            session.handedOut = page.back().seq;
            session.backlog += int64_t(page.size());
            if (!legacy)
                session.pageEnds.push_back(session.handedOut);
        }
        if (legacy) {
            // An older client: forgotten once written, and the next page once this one
            // has left the socket.
            try {
                m_storage.forgetKept(session.userId,
                                     last ? std::max(session.handedOut, session.liveLast)
                                          : session.handedOut);
            } catch (const std::exception&) {
            }
        }
        if (last) {
            session.caughtUp = true;
            if (session.backlog > 0 && !session.countSent) {
                session.countSent = true;
                m_write(socket, QString::fromStdString(forms::dump(
                                    Json{{"type", "offline-count"},
                                         {"payload", Json{{"count", session.backlog}}}})));
            }
            return;
        }
        if (legacy && socket->bytesToWrite() > 0) {
            session.draining = true;
            auto drained = std::make_shared<QMetaObject::Connection>();
            *drained = connect(socket, &QWebSocket::bytesWritten, this, [this, socket, drained] {
                if (socket->bytesToWrite() > 0)
                    return;
                disconnect(*drained);
                const auto found = m_sessions.find(socket);
                if (found == m_sessions.end())
                    return;
                found->second.draining = false;
                found->second.wantsPages = true;
                scheduleFlush();
            });
        }
    }
}

void KeptFrames::receipt(QWebSocket* sender, const std::string& id, bool ok,
                         const std::string& error)
{
    if (!sender)
        return;
    const auto found = m_sessions.find(sender);
    if (found == m_sessions.end() || !found->second.receipts)
        return;
    if (ok && plainText(id)) {
        // The usual receipt, written as the JSON form below would write it.
        QString text;
        text.reserve(qsizetype(id.size()) + 48);
        text += QLatin1String(R"({"type":"receipt","payload":{"id":")");
        text += QLatin1String(id.data(), qsizetype(id.size()));
        text += QLatin1String(R"(","ok":true}})");
        m_write(sender, text);
        return;
    }
    Json payload{{"id", id}, {"ok", ok}};
    if (!ok)
        payload["error"] = error;
    m_write(sender,
            QString::fromStdString(forms::dump(Json{{"type", "receipt"}, {"payload", payload}})));
}

QString KeptFrames::withSeq(const std::string& text, int64_t seq)
{
    // The frame is a JSON object: "seq" goes in before its closing brace.
    const std::string tail = ",\"seq\":" + std::to_string(seq) + '}';
    QString out = QString::fromUtf8(text.data(), qsizetype(text.size()) - 1);
    out += QLatin1String(tail.data(), qsizetype(tail.size()));
    return out;
}
