// Timing of the message store on a real file: one-by-one inserts, loading a
// conversation from a large database, and paging back through one long conversation
// of that database (`long` of its rows, with one peer) as scrolling back does. Build
// in Release for meaningful figures.
//
//   bench_database [inserts=20000] [rows=200000] [conversations=2000] [loads=2000]
//                  [long=10000]

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTemporaryDir>
#include <QTextStream>
#include <algorithm>
#include <plugins/plugin_registry.h>
#include <plugins/sqlite_database.h>
#include <random>
#include <services/database_service.h>
#include <vector>

namespace {

// Timings of one benchmark step, all in milliseconds.
struct Figures {
    double medianMs;
    double p99Ms;
    double meanMs;
    double totalMs;
};

// Sorts its own copy of the nanosecond samples. A quantile q picks index floor(q·n), capped at
// n−1. With 2000 samples p99 is index 1980; with one sample median and p99 are that sample.
Figures summarise(std::vector<qint64> ns)
{
    std::sort(ns.begin(), ns.end());
    const auto at = [&](double q) {
        return ns[std::min(ns.size() - 1, static_cast<std::size_t>(q * double(ns.size())))] / 1e6;
    };
    double total = 0;
    for (const qint64 n : ns)
        total += double(n);
    return {at(0.5), at(0.99), total / double(ns.size()) / 1e6, total / 1e6};
}

// The total is printed in seconds; the other figures stay in milliseconds.
void report(const QString& what, std::size_t calls, const Figures& f)
{
    QTextStream(stdout) << what << ": " << calls << " calls, median "
                        << QString::number(f.medianMs, 'f', 3) << " ms, p99 "
                        << QString::number(f.p99Ms, 'f', 3) << " ms, mean "
                        << QString::number(f.meanMs, 'f', 3) << " ms, total "
                        << QString::number(f.totalMs / 1000, 'f', 2) << " s\n";
}

// The id "msg-n" is unique per n, so distinct n never collide in the store.
ChatMessage makeMessage(qint64 n, const QString& from, const QString& to, qint64 ms)
{
    return ChatMessage{.id = QStringLiteral("msg-%1").arg(n),
                       .from = from,
                       .to = to,
                       .content =
                           QStringLiteral("message number %1 with some ordinary text").arg(n),
                       .type = MessageType::text,
                       .timestamp = QDateTime::fromMSecsSinceEpoch(ms),
                       .status = MessageStatus::sent};
}

// A missing positional argument gives the fallback; a non-numeric one gives 0.
int argument(const QStringList& args, int index, int fallback)
{
    return args.size() > index ? args[index].toInt() : fallback;
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    const int inserts = argument(args, 1, 20000);
    const int rows = argument(args, 2, 200000);
    const int conversations = argument(args, 3, 2000);
    const int loads = argument(args, 4, 2000);
    const int longRows = argument(args, 5, 10000);

    // The native SQLite plugin is registered before any DatabaseService is created.
    PluginRegistry::instance().registerPlugin<SqlitePlugin>(QStringLiteral("SqflitePlugin"),
                                                            std::make_shared<NativeSqlitePlugin>());
    // A fixed seed makes every run generate the same peers and directions.
    std::mt19937 random(42);
    const QString me = QStringLiteral("me");
    // Message i gets timestamp start + i ms, so timestamps increase strictly with i.
    const qint64 start = 1700000000000;

    // 1. insertMessage one by one into a fresh database.
    {
        QTemporaryDir dir;
        // Each phase points the data directory at a fresh temporary folder and resets the shared
        // handle, so the service opens a new file there.
        qputenv("QUORRA_DATA_DIR", dir.path().toUtf8());
        DatabaseService::resetSharedHandleForTests();
        DatabaseService service;
        service.database(); // open outside the timing
        std::vector<qint64> ns;
        ns.reserve(inserts);
        QElapsedTimer timer;
        for (int i = 0; i < inserts; ++i) {
            // Direction alternates: odd i is sent by me to "peer", even i by "peer" to me.
            const auto message = makeMessage(i, i % 2 ? me : QStringLiteral("peer"),
                                             i % 2 ? QStringLiteral("peer") : me, start + i);
            timer.start();
            service.insertMessage(message);
            ns.push_back(timer.nsecsElapsed());
        }
        report(QStringLiteral("insertMessage"), ns.size(), summarise(ns));
    }

    // 2. getMessages on a large database: `rows` messages spread over
    //    `conversations` peers, both directions, interleaved in time.
    {
        QTemporaryDir dir;
        qputenv("QUORRA_DATA_DIR", dir.path().toUtf8());
        DatabaseService::resetSharedHandleForTests();
        DatabaseService service;
        auto db = service.database();
        std::uniform_int_distribution<int> peerOf(0, conversations - 1);
        const QString longPeer = QStringLiteral("long-peer");
        // The whole bulk load runs in one transaction and outside any timing.
        db->transaction([&](SqliteDatabase& tx) {
            for (int i = 0; i < rows; ++i) {
                // Every rows/long-th message belongs to the long conversation.
                const bool inLong = longRows > 0 && i % std::max(1, rows / longRows) == 0;
                const QString peer =
                    inLong ? longPeer : QStringLiteral("peer-%1").arg(peerOf(random));
                const bool mine = random() % 2;
                tx.insert("messages",
                          makeMessage(i, mine ? me : peer, mine ? peer : me, start + i).toMap(),
                          ConflictAlgorithm::Replace);
            }
        });
        // Resetting the shared handle makes the loads below start on a freshly opened file.
        DatabaseService::resetSharedHandleForTests(); // load from a freshly opened file

        std::vector<qint64> ns;
        ns.reserve(loads);
        std::size_t loaded = 0;
        QElapsedTimer timer;
        for (int i = 0; i < loads; ++i) {
            // Peers come from the same distribution as the insert phase. With the defaults about
            // 190000 rows over 2000 peers, so roughly 95 messages per conversation.
            const QString peer = QStringLiteral("peer-%1").arg(peerOf(random));
            timer.start();
            loaded += service.getMessages(peer, me).size();
            ns.push_back(timer.nsecsElapsed());
        }
        report(
            QStringLiteral("getMessages (%1 rows, %2 conversations)").arg(rows).arg(conversations),
            ns.size(), summarise(ns));
        QTextStream(stdout) << "  messages per load: " << double(loaded) / loads << "\n";

        // Scrolling back through the long conversation: its newest page, then each page
        // before the oldest message read so far.
        std::vector<qint64> pages;
        timer.start();
        // The first call gives the newest page. Each later call asks for messages before the
        // oldest one read so far, identified by its timestamp and id.
        QList<ChatMessage> page = service.getMessages(longPeer, me);
        const qint64 newestNs = timer.nsecsElapsed();
        qint64 read = page.size();
        // Paging stops at the first empty page, and that final empty call is also timed.
        while (!page.isEmpty()) {
            const ChatMessage first = page.constFirst();
            timer.start();
            page = service.getMessagesBefore(
                longPeer, me,
                DatabaseService::PageCursor{first.timestamp.toMSecsSinceEpoch(), first.id});
            pages.push_back(timer.nsecsElapsed());
            read += page.size();
        }
        QTextStream(stdout) << "newest page of the long conversation: "
                            << QString::number(double(newestNs) / 1e6, 'f', 3) << " ms\n";
        report(QStringLiteral("older page (%1 messages in the conversation)").arg(read),
               pages.size(), summarise(pages));
    }
    return 0;
}
