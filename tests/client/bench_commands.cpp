// Commands for the chat benchmark: a burst of timed messages and the receiving side's
// latency figures.

#include "client_host.h"
#include "services/chat_service.h"
#include "services/database_service.h"

#include <QCoro/QCoroTimer>
#include <QDateTime>
#include <QTimer>
#include <algorithm>
#include <chrono>

namespace {

const QString benchPrefix = QStringLiteral("bench:");

// Messages sent between two returns to the event loop, as the raw relay's sender does:
// sendMessage completes without suspending, and the socket writes only from the event
// loop, so an unbroken loop would hold every frame back until the last one is sent.
constexpr int sendBurst = 200;

// Sends "count" messages to "to", each carrying its send time in milliseconds. With
// "settle", answers once every one of them has its server's answer, with how many the
// server refused ("refused").
CommandRegistration benchSend("bench-send", [](ClientHost& host, Json args) -> QCoro::Task<Json> {
    const QString to = argString(args, "to");
    const int count = args.value("count", 1000);
    const QString filler(args.value("size", 64), QLatin1Char('x'));
    int failed = 0;
    const qint64 start = QDateTime::currentMSecsSinceEpoch();
    for (int i = 0; i < count; ++i) {
        const QString content = benchPrefix + QString::number(i) + QLatin1Char(':') +
                                QString::number(QDateTime::currentMSecsSinceEpoch()) +
                                QLatin1Char(':') + filler;
        if (!co_await host.chat().sendMessage(to, content))
            ++failed;
        if ((i + 1) % sendBurst == 0) {
            co_await QCoro::sleepFor(std::chrono::milliseconds(0));
        }
    }
    const qint64 ms = QDateTime::currentMSecsSinceEpoch() - start;
    int refused = 0;
    // Messages settle in about the order they were sent: the burst is read once, from
    // the oldest message still waiting on.
    qsizetype next = -1;
    while (args.value("settle", false)) {
        const MessageListPtr list = host.chat().getMessages(to);
        if (next < 0)
            next = std::max<qsizetype>(0, list->size() - count);
        for (; next < list->size(); ++next) {
            const ChatMessage& m = list->at(next);
            if (!m.content.startsWith(benchPrefix))
                continue;
            if (m.status == MessageStatus::sending)
                break;
            refused += m.status == MessageStatus::failed;
        }
        if (next >= list->size())
            break;
        co_await QCoro::sleepFor(std::chrono::milliseconds(20));
    }
    // Those the server refused, or whose connection ended before its answer; the ones
    // that could not be sent at all are "failed".
    refused = std::max(0, refused - failed);
    co_return Json{{"sent", count - failed}, {"failed", failed}, {"refused", refused}, {"ms", ms}};
});

// Waits until "count" bench messages from "from" are held, then answers the
// send-to-receive latencies (receipt time of each message minus its send time).
// Messages already looked at are not read again on the next poll, unless the
// conversation changed other than by additions.
CommandRegistration benchWait("bench-wait", [](ClientHost& host, Json args) -> QCoro::Task<Json> {
    const QString from = argString(args, "from");
    const int count = args.value("count", 1000);
    const qint64 deadline = QDateTime::currentMSecsSinceEpoch() + args.value("timeout_ms", 600000);
    QList<qint64> latencies;
    qint64 firstSend = 0;
    qint64 lastReceive = 0;
    MessageListPtr seenList;
    qsizetype seen = 0;
    QString lastSeenId;
    while (true) {
        const MessageListPtr list = host.chat().getMessages(from);
        if (list != seenList || list->size() < seen ||
            (seen > 0 && list->at(seen - 1).id != lastSeenId)) {
            seenList = list;
            seen = 0;
            latencies.clear();
            firstSend = 0;
            lastReceive = 0;
        }
        for (; seen < list->size(); ++seen) {
            const ChatMessage& m = list->at(seen);
            if (!m.content.startsWith(benchPrefix))
                continue;
            const qint64 sent = m.content.section(QLatin1Char(':'), 2, 2).toLongLong();
            const qint64 received = m.timestamp.toMSecsSinceEpoch();
            latencies << received - sent;
            firstSend = firstSend ? std::min(firstSend, sent) : sent;
            lastReceive = std::max(lastReceive, received);
        }
        lastSeenId = seen > 0 ? list->at(seen - 1).id : QString();
        if (latencies.size() >= count || QDateTime::currentMSecsSinceEpoch() > deadline)
            break;
        co_await QCoro::sleepFor(std::chrono::milliseconds(20));
    }
    std::sort(latencies.begin(), latencies.end());
    const auto pct = [&](double p) {
        return latencies.isEmpty() ? 0 : latencies[qsizetype(p * (latencies.size() - 1))];
    };
    co_return Json{{"received", latencies.size()},
                   {"first_send", firstSend},
                   {"last_receive", lastReceive},
                   {"p50_ms", pct(0.5)},
                   {"p99_ms", pct(0.99)}};
});

// Waits until "count" messages from "from" are stored, then answers how many are.
CommandRegistration
    benchWaitStored("bench-wait-stored", [](ClientHost& host, Json args) -> QCoro::Task<Json> {
        const std::string from = argString(args, "from").toStdString();
        const int count = args.value("count", 1000);
        const qint64 deadline =
            QDateTime::currentMSecsSinceEpoch() + args.value("timeout_ms", 600000);
        qint64 stored = 0;
        while (true) {
            const auto rows = host.chat().db().database()->rawQuery(
                "SELECT COUNT(*) AS n FROM messages WHERE from_user = ?", Json::array({from}));
            stored = rows.empty() ? 0 : rows.front().value("n", qint64(0));
            if (stored >= count || QDateTime::currentMSecsSinceEpoch() > deadline)
                break;
            co_await QCoro::sleepFor(std::chrono::milliseconds(20));
        }
        co_return Json{{"stored", stored}};
    });

} // namespace
