// The video send rate controller against a simulated bottleneck: a link of fixed
// capacity behind a queue that holds half a second and drops what overflows it, with
// or without random loss, stepped a second at a time as the receiver reports come.

#include "rtc/send_rate.h"

#include <QtTest>
#include <algorithm>

namespace {

struct Link {
    double capacityBps = 1e9;
    double randomLoss = 0;
    double otherBps = 0; // sound, headers, retransmissions: sent, but not by the encoder
    int queuePackets = 0; // a queue that holds this many packets; 0: half a second
    double queuedBits = 0;
    static constexpr double baseRtt = 0.02;
    static constexpr double queueSeconds = 0.5;
    static constexpr double videoPacketBits = 1200 * 8;
    static constexpr double otherPacketBits = 160 * 8;

    // One second of sending at `bps`: the loss the receiver reports and the round trip
    // its last report shows.
    std::pair<double, double> carry(double bps)
    {
        const double total = bps + otherBps;
        queuedBits = std::max(0.0, queuedBits + total - capacityBps);
        double dropped = 0;
        // A queue of packets holds less time the smaller its packets are: as video
        // gives way to sound, a full queue's delay falls without the queue draining.
        const double packets = bps / videoPacketBits + otherBps / otherPacketBits;
        const double limit = queuePackets > 0 ? queuePackets * total / packets
                                              : queueSeconds * capacityBps;
        if (queuedBits > limit) {
            dropped = queuedBits - limit;
            queuedBits = limit;
        }
        return {std::min(1.0, dropped / total + randomLoss), baseRtt + queuedBits / capacityBps};
    }
};

struct Run {
    double meanSentBps = 0;
    double longestQueue = 0; // seconds
    double overflowBits = 0; // dropped by the queue
};

// Sends for `seconds` at what the controller says, the report of each second going
// back to it.
Run send(SendRateControl& rate, Link& link, int seconds, qint64& now)
{
    Run run;
    for (int s = 0; s < seconds; ++s, now += 1000) {
        const double sent = rate.estimate();
        const auto [loss, rtt] = link.carry(sent);
        rate.update(loss, rtt, int(sent), now);
        run.meanSentBps += sent / seconds;
        run.longestQueue = std::max(run.longestQueue, rtt - Link::baseRtt);
        run.overflowBits += std::max(0.0, loss - link.randomLoss) * sent;
    }
    return run;
}

} // namespace

class SendRateTest : public QObject {
    Q_OBJECT

private slots:
    // A narrow link appears mid-call: within five reports the rate is under what the
    // link carries, and from then on the queue neither overflows nor grows near the
    // point where it would, while the rate stays close to the link's.
    void bottleneck_data()
    {
        QTest::addColumn<double>("capacity");
        QTest::addColumn<double>("randomLoss");
        QTest::addColumn<double>("other");
        QTest::addColumn<int>("queuePackets");
        QTest::newRow("500 kbit/s") << 500e3 << 0.0 << 0.0 << 0;
        QTest::newRow("300 kbit/s") << 300e3 << 0.0 << 0.0 << 0;
        QTest::newRow("500 kbit/s, 3 % random loss") << 500e3 << 0.03 << 0.0 << 0;
        QTest::newRow("600 kbit/s, sound besides video") << 600e3 << 0.0 << 100e3 << 0;
        QTest::newRow("600 kbit/s, sound, 40 packets queued") << 600e3 << 0.0 << 100e3 << 40;
    }
    void bottleneck()
    {
        QFETCH(double, capacity);
        QFETCH(double, randomLoss);
        QFETCH(double, other);
        QFETCH(int, queuePackets);
        SendRateControl rate;
        Link link;
        link.otherBps = other;
        link.queuePackets = queuePackets;
        qint64 now = 0;
        send(rate, link, 3, now); // the clean start
        QCOMPARE(rate.estimate(), SendRateControl::kCeilingBps);
        link.capacityBps = capacity;
        link.randomLoss = randomLoss;
        send(rate, link, 5, now);
        QVERIFY(rate.estimate() + other < capacity);
        const Run after = send(rate, link, 60, now);
        const double room = capacity - other;
        QVERIFY2(after.meanSentBps < room && after.meanSentBps > 0.75 * room,
                 qPrintable(QString::number(after.meanSentBps)));
        QCOMPARE(after.overflowBits, 0.0);
        QVERIFY2(after.longestQueue < 0.3, qPrintable(QString::number(after.longestQueue)));
    }

    // Random loss without a queue (which retransmission repairs) leaves the rate alone;
    // a bottleneck that goes away gives the full rate back.
    void lossAndRecovery()
    {
        SendRateControl rate;
        Link link;
        link.randomLoss = 0.05;
        qint64 now = 0;
        send(rate, link, 20, now);
        QCOMPARE(rate.estimate(), SendRateControl::kCeilingBps);

        link.randomLoss = 0;
        link.capacityBps = 400e3;
        QVERIFY(send(rate, link, 20, now).meanSentBps < 500e3);
        link.capacityBps = 1e9;
        send(rate, link, 40, now);
        QCOMPARE(rate.estimate(), SendRateControl::kCeilingBps);
    }
};

QTEST_GUILESS_MAIN(SendRateTest)
#include "test_send_rate.moc"
