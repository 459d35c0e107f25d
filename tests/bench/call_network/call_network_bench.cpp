// Call benchmark over a bad link: a 640x480 video call between two client processes on
// loopback inside a network namespace of its own, for 0, 2, 5 and 10 % random UDP loss
// and for each side's UDP capped at 600 kbit/s. For each case and each direction: the
// frames the sender encoded and the receiver showed, the longest time without a new
// frame, the packets retransmitted, and the bitrate the sender put on the link (all its
// UDP, counted before the link drops any).
//
// Usage (as root): call_network_bench [--seconds S] [--settle S] [--only CASE] [--trace]
// QUORRA_SERVER_BIN / QUORRA_TEST_CLIENT_BIN choose other builds (e.g. an older one).

#include "bench_clients.h"
#include "call_clients.h"
#include "net_link.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QStringList>
#include <QTimer>
#include <cstdio>
#include <cstdlib>

using Json = nlohmann::ordered_json;

namespace {

void wait(int ms)
{
    QEventLoop loop;
    QTimer::singleShot(ms, &loop, &QEventLoop::quit);
    loop.exec();
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    const int seconds = optionValue(args, "--seconds", "15").toInt();
    const int settle = optionValue(args, "--settle", "5").toInt();
    // --only NAME runs the one case whose name starts with NAME; --trace prints each
    // second of the settling and the measuring window (what the sender's controller saw).
    const QString only = optionValue(args, "--only");
    const bool trace = args.contains(QStringLiteral("--trace"));

    const QString why = NetLink::enter();
    if (!why.isEmpty()) {
        std::fprintf(stderr, "no private network namespace: %s\n", qPrintable(why));
        return 2;
    }
    TestServer server;
    if (!startMediaServer(server))
        return 1;
    TestClient a(QStringLiteral("a")), b(QStringLiteral("b"));
    if (!a.start() || !b.start())
        return 1;
    std::string ids[2];
    TestClient* clients[2] = {&a, &b};
    for (int i = 0; i < 2; ++i) {
        ids[i] = need(*clients[i], "register",
                      {{"username", i ? "b" : "a"}, {"password", "benchmark"}})["user_id"];
        clients[i]->waitUntil(QStringLiteral("state"), {},
                              [](const Json& s) { return s["connected"] == true; });
        need(*clients[i], "call-init", {{"ended_ms", 100}});
    }

    struct Case {
        const char* name;
        double loss;
        int capKbits;
    };
    const Case cases[] = {{"0 % loss", 0, 0},       {"2 % loss", 0.02, 0}, {"5 % loss", 0.05, 0},
                          {"10 % loss", 0.10, 0}, {"600 kbit/s", 0, 600}};
    std::printf("%d s per case after %d s of settling, 640x480 test picture at 30 frames/s\n",
                seconds, settle);
    std::printf("%-11s %-4s %7s %7s %6s %11s %8s %9s %9s\n", "link", "way", "sent", "shown",
                "shown%", "freeze ms", "rtx pkts", "kbit/s", "fps shown");
    for (const Case& c : cases) {
        if (!only.isEmpty() && !QString::fromLatin1(c.name).startsWith(only))
            continue;
        need(a, "call-start", {{"peer_id", ids[1]}, {"peer_name", "b"}, {"video", true}});
        b.waitUntil(QStringLiteral("call-state"), {}, inCallState("ringing"));
        need(b, "call-answer");
        const auto media = [](const Json& v) {
            return v["state"] == "CallState.connected" && v["remote_frames"].get<int>() >= 5;
        };
        if (!a.waitUntil(QStringLiteral("call-state"), {}, media, 30000) ||
            !b.waitUntil(QStringLiteral("call-state"), {}, media, 30000)) {
            std::fprintf(stderr, "%s: the call did not come up\n", c.name);
            return 1;
        }
        // A few seconds on the clean link first, as a call starts before the link
        // turns bad: the senders learn the path's own round trip.
        wait(3000);
        const QList<qint64> pids{a.processId(), b.processId()};
        bool set = NetLink::setUdpLoss(c.loss);
        if (c.capKbits)
            set = set && NetLink::capUdpPerProcess(pids, c.capKbits);
        if (!set) {
            std::fprintf(stderr, "%s: %s\n", c.name, qPrintable(NetLink::lastError()));
            return 1;
        }
        if (trace) {
            for (int s = 0; s < settle + seconds; ++s) {
                need(a, "call-net-reset");
                need(b, "call-net-reset");
                wait(1000);
                for (TestClient* from : {&a, &b}) {
                    const Json n = need(*from, "call-net");
                    std::printf("  %2d s %s: sent %3d shown-by-it %3d %4.0f kbit/s est %4d "
                                "loss %.2f rtt %.3f nacks in %d kf in %d kf out %d\n",
                                s + 1, from == &a ? "a" : "b", n["frames_sent"].get<int>(),
                                n["frames_shown"].get<int>(), n["video_bitrate"].get<double>() / 1000,
                                n["rate_estimate"].get<int>() / 1000, n["loss"].get<double>(),
                                n["rtt"].get<double>(), n["nacks_received"].get<int>(),
                                n["key_frame_requests_received"].get<int>(),
                                n["key_frame_requests_sent"].get<int>());
                }
                std::fflush(stdout);
            }
        } else {
            wait(settle * 1000);
        }
        if (!NetLink::countUdpFrom(pids)) {
            std::fprintf(stderr, "%s: %s\n", c.name, qPrintable(NetLink::lastError()));
            return 1;
        }
        QElapsedTimer counted; // the counters' own window, for the bit rates
        counted.start();
        need(a, "call-net-reset");
        need(b, "call-net-reset");
        wait(seconds * 1000);
        const Json na = need(a, "call-net");
        const Json nb = need(b, "call-net");
        const QList<quint64> bytes = NetLink::udpBytesFrom(pids);
        const double bytesA = bytes[0];
        const double bytesB = bytes[1];
        const double countedMs = double(counted.elapsed());
        NetLink::clear();
        for (int way = 0; way < 2; ++way) {
            const Json& from = way ? nb : na;
            const Json& to = way ? na : nb;
            const double sent = from["frames_sent"].get<double>();
            const double shown = to["frames_shown"].get<double>();
            const double ms = to["ms"].get<double>();
            std::printf("%-11s %-4s %7.0f %7.0f %5.1f%% %11d %8d %9.0f %9.1f\n", c.name,
                        way ? "b>a" : "a>b", sent, shown, sent > 0 ? 100 * shown / sent : 0,
                        to["longest_freeze_ms"].get<int>(), from.value("retransmitted", 0),
                        (way ? bytesB : bytesA) * 8 / countedMs, 1000 * shown / ms);
        }
        std::fflush(stdout);
        a.call(QStringLiteral("call-end"));
        a.waitUntil(QStringLiteral("call-state"), {}, inCallState("idle"));
        b.waitUntil(QStringLiteral("call-state"), {}, inCallState("idle"));
    }
    return 0;
}
