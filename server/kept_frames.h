#pragma once

// The frames worth keeping (chat, files, key exchanges, read receipts) go through
// here. Each is kept in storage for its addressee until the addressee's client says it
// has stored it, so neither a client nor the server stopping at the wrong moment loses
// one; the sender is told once the server holds it.
//
// The exchange, on top of the frames every client knows:
//   server -> client, first frame of a session:
//   {"type":"hello","payload":{"acks":true,"receipts":true}} client -> server, in answer:
//   {"type":"hello","payload":{"acks":true,"receipts":true}} server -> client: kept frames carry
//   "seq", a number growing in the order they were kept client -> server: {"type":"ack","seq":n}
//   once everything up to n is stored server -> sender: {"type":"receipt","payload":{"id":<message
//   id>,"ok":true}}, or
//                     "ok":false with "error" when the message was refused
// A client that does not answer the hello (an older one) is served as before: frames
// go to it live and are not kept while it is connected, and what was kept while it was
// away is handed to it and then forgotten.
//
// One session per user receives the kept frames (its receiver): they go out in pages
// of bounded size, the next once the one before last is acknowledged, so a large
// backlog is never read whole. The user's other sessions get live copies.
//
// A frame for a receiver that has caught up is carried instead of kept: it goes out at
// once with its number and is held in memory until acknowledged; the sender's receipt
// follows the acknowledgement, so the frame is on a disk (the receiver's) before the
// sender is told. What is not acknowledged within kCarryMs, or when the receiver's
// session ends, is kept after all and the receipt follows that. Live traffic then costs
// the server no disk writes, and a server that stops loses only frames whose senders
// were never told they were sent.

#include "json_forms.h"
#include "storage.h"

#include <QElapsedTimer>
#include <QObject>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

class QTimer;
class QWebSocket;

class KeptFrames : public QObject {
    Q_OBJECT
public:
    // Writes one message to a session.
    using Writer = std::function<void(QWebSocket*, const QString&)>;

    KeptFrames(Storage& storage, Writer write, QObject* parent = nullptr);

    // A session opened: its hello goes out first.
    void opened(QWebSocket* socket, const std::string& userId);
    void closed(QWebSocket* socket);
    // The client's hello: it acknowledges what it stores (and wants receipts).
    void hello(QWebSocket* socket, const Json& frame);
    // {"type":"ack","seq":n} from the client.
    void acknowledged(QWebSocket* socket, const Json& frame);
    void acknowledged(QWebSocket* socket, int64_t seq);
    // Any other frame but a ping: a session that has not answered the hello by its first
    // frame is an older client.
    void heardFrom(QWebSocket* socket);

    // Relays one frame of a kept type (already in its final form, "from" set) to the
    // recipients. With `messageId` the sender gets a receipt for it. Delivery and
    // receipt follow once the frame is kept (at the end of the turn).
    void relay(QWebSocket* sender, const std::string& text,
               const std::vector<std::string>& recipients,
               const std::optional<std::string>& messageId);
    // Whether frames for the user are kept (no older client of theirs is connected).
    bool keepsFor(const std::string& userId) const;
    // Tells the sender its message was not relayed (only sessions that asked for receipts).
    void refuse(QWebSocket* sender, const std::optional<std::string>& messageId,
                const std::string& reason);
    // Ends the turn now: what this pass over the input kept is committed and handed out
    // without waiting for the next round of the event loop (where a busy connection's
    // input may come first).
    void endTurn();

signals:
    // A batch of deliveries, receipts and pages has been written.
    void flushed();

public:
    // Frames per page, bytes of frame text per page, pages handed out and not yet
    // acknowledged, and how long an older client is given to answer the hello.
    static constexpr int kPageFrames = 500;
    static constexpr size_t kPageBytes = 512 * 1024;
    static constexpr int kPagesInFlight = 3;
    static constexpr int kHelloWaitMs = 5000;
    // Carried frames per receiver (frames, bytes of frame text) before further frames
    // are kept instead, and how long one waits for its acknowledgement before it is kept.
    static constexpr size_t kCarriedFrames = size_t(kPageFrames) * kPagesInFlight;
    static constexpr size_t kCarriedBytes = kPageBytes * kPagesInFlight;
    static constexpr int kCarryMs = 1000;
    // A turn's kept frames wait for the end of the event loop's round (so that one
    // commit takes the frames of every session read in it) unless they have waited this
    // long or are this many.
    static constexpr qint64 kBatchWaitNs = 500'000;
    static constexpr size_t kBatchFrames = 256;

private:
    enum class Mode { undecided, acking, legacy };
    struct Session {
        std::string userId;
        Mode mode = Mode::undecided;
        bool receipts = false;
        QTimer* decide = nullptr;
        // As the receiver of the user's kept frames:
        int64_t handedOut = 0;        // the last seq written to it
        int64_t acked = 0;            // the last seq it acknowledged
        std::deque<int64_t> pageEnds; // last seq of each page not yet acknowledged
        bool caughtUp = false;        // every kept frame has been handed out
        bool wantsPages = false;
        int64_t backlog = 0; // frames handed out in pages
        bool countSent = false;
        bool draining = false; // an older client's page is still being written
        // Kept frames it was given live before it answered the hello (0: none).
        int64_t liveFirst = 0;
        int64_t liveLast = 0;
        // Carried frames it has not acknowledged, oldest first.
        struct Carried {
            int64_t seq = 0;
            std::string text;
            uint64_t awaiting = 0; // the message's entry in m_awaiting
            std::chrono::steady_clock::time_point at;
        };
        std::deque<Carried> carried;
        size_t carriedBytes = 0;
    };
    struct Recipient {
        std::string userId;
        int64_t seq = 0;               // 0: not kept
        QWebSocket* carrier = nullptr; // carried to this receiver instead of kept
    };
    struct Pending {
        QWebSocket* sender = nullptr; // null once its session ended
        std::string text;
        std::vector<Recipient> recipients;
        std::optional<std::string> messageId;
        bool failed = false;
    };
    // A relayed message whose receipt waits for its carried copies.
    struct Awaiting {
        QWebSocket* sender = nullptr;
        std::optional<std::string> messageId;
        int outstanding = 0;
        bool failed = false;
    };

    void decide(QWebSocket* socket, Mode mode, bool receipts);
    // Picks the session that receives the user's kept frames, if none does.
    void chooseReceiver(const std::string& userId);
    void scheduleFlush();
    // Ends the turn: the kept frames are committed, then delivered, then receipts.
    void flush();
    void deliver(const Recipient& recipient, const std::string& text, uint64_t awaiting);
    // The receiver that a frame of `bytes` for the user can be carried to, if any.
    QWebSocket* carrierFor(const std::string& userId, size_t bytes);
    // Keeps a receiver's `count` oldest carried frames; their receipts follow the batch.
    void keepCarried(Session& session, size_t count);
    void keepOverdue();
    // One carried copy of an awaiting message is acknowledged or kept (`ok`), or lost.
    void settle(uint64_t awaiting, bool ok);
    void handOutPages(QWebSocket* socket);
    void receipt(QWebSocket* sender, const std::string& id, bool ok, const std::string& error);
    static QString withSeq(const std::string& text, int64_t seq);

    Storage& m_storage;
    Writer m_write;
    std::unordered_map<QWebSocket*, Session> m_sessions;
    std::unordered_map<std::string, std::vector<QWebSocket*>> m_userSessions;
    std::unordered_map<std::string, QWebSocket*> m_receivers;
    std::vector<Pending> m_pending;
    std::unordered_map<uint64_t, Awaiting> m_awaiting;
    uint64_t m_lastAwaiting = 0;
    // Carried copies kept in the open batch: settled once it is committed.
    std::vector<uint64_t> m_keptCarried;
    QTimer* m_overdue = nullptr;
    QElapsedTimer m_batchAge; // since the turn's first frame was kept or forgotten
    bool m_flushScheduled = false;
    bool m_flushPosted = false; // an event to flush is on its way
};
