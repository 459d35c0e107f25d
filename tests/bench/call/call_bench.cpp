// Call benchmark: from "call-accept" (the callee answering) to connected on both sides
// and to the first remote video frame on each side, median of 10 calls; then the CPU
// used by both clients during a 30 s video call at 640x480; then, in the same call, the
// callee's CPU with its call page shown (1280x800, offscreen) against the engine alone,
// in alternating periods, and the frames per second its remote view painted.
//
// Usage: call_bench [--calls N] [--seconds S] [--page-seconds S] [--page-rounds N]

#include "bench_clients.h"
#include "call_clients.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QStringList>
#include <QTimer>
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>

using Json = nlohmann::ordered_json;

namespace {

double median(std::vector<double> v)
{
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    const size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

bool ok(const Json& result, const char* what)
{
    if (result.value("ok", false))
        return true;
    std::fprintf(stderr, "%s failed: %s\n", what, result.dump().c_str());
    return false;
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    const int calls = optionValue(args, "--calls", "10").toInt();
    const int seconds = optionValue(args, "--seconds", "30").toInt();
    const int pageSeconds = optionValue(args, "--page-seconds", "15").toInt();
    const int pageRounds = optionValue(args, "--page-rounds", "3").toInt();

    TestServer server;
    if (!startMediaServer(server))
        return 1;
    TestClient a(QStringLiteral("caller")), b(QStringLiteral("callee"));
    // The callee can show the call page.
    if (!a.start() || !b.start(1.0, {QStringLiteral("--gui")}))
        return 1;
    std::string ids[2];
    TestClient* clients[2] = {&a, &b};
    for (int i = 0; i < 2; ++i) {
        const Json r =
            clients[i]->call(QStringLiteral("register"),
                             {{"username", i ? "callee" : "caller"}, {"password", "benchmark"}});
        if (!ok(r, "register"))
            return 1;
        ids[i] = r["value"]["user_id"];
        clients[i]->waitUntil(QStringLiteral("state"), {},
                              [](const Json& s) { return s["connected"] == true; });
        if (!ok(clients[i]->call(QStringLiteral("call-init"), {{"ended_ms", 100}}), "call-init"))
            return 1;
    }

    // Starts a video call and lets the callee answer; the states carry the times.
    const auto setUp = [&](Json& caller, Json& callee) {
        if (!ok(a.call(QStringLiteral("call-start"),
                       {{"peer_id", ids[1]}, {"peer_name", "callee"}, {"video", true}}),
                "call-start") ||
            !b.waitUntil(QStringLiteral("call-state"), {}, inCallState("ringing")) ||
            !ok(b.call(QStringLiteral("call-answer"), {}, 30000), "call-answer"))
            return false;
        const auto framed = [](const Json& v) { return v["first_frame_at"].get<qint64>() > 0; };
        if (!a.waitUntil(QStringLiteral("call-state"), {}, framed, 30000) ||
            !b.waitUntil(QStringLiteral("call-state"), {}, framed, 30000))
            return false;
        caller = need(a, "call-state");
        callee = need(b, "call-state");
        return true;
    };
    const auto hangUp = [&] {
        a.call(QStringLiteral("call-end"));
        a.waitUntil(QStringLiteral("call-state"), {}, inCallState("idle"));
        b.waitUntil(QStringLiteral("call-state"), {}, inCallState("idle"));
    };

    std::vector<double> connA, connB, frameA, frameB;
    for (int i = 0; i < calls; ++i) {
        Json ca, cb;
        if (!setUp(ca, cb)) {
            std::fprintf(stderr, "call %d did not come up\n", i + 1);
            return 1;
        }
        const double accepted = cb["accepted_at"].get<qint64>();
        connA.push_back(ca["connected_at"].get<qint64>() - accepted);
        connB.push_back(cb["connected_at"].get<qint64>() - accepted);
        frameA.push_back(ca["first_frame_at"].get<qint64>() - accepted);
        frameB.push_back(cb["first_frame_at"].get<qint64>() - accepted);
        hangUp();
    }
    std::printf("call set-up over loopback, %d video calls, median ms after call-accept\n", calls);
    std::printf("  connected:            caller %6.0f   callee %6.0f\n", median(connA),
                median(connB));
    std::printf("  first remote frame:   caller %6.0f   callee %6.0f\n", median(frameA),
                median(frameB));

    // CPU of a long call; the test camera delivers 640x480 (QUORRA_TEST_VIDEO_SIZE).
    Json ca, cb;
    if (!setUp(ca, cb))
        return 1;
    const qint64 cpuA0 = need(a, "call-cpu");
    const qint64 cpuB0 = need(b, "call-cpu");
    QElapsedTimer wall;
    wall.start();
    QEventLoop loop;
    QTimer::singleShot(seconds * 1000, &loop, &QEventLoop::quit);
    loop.exec();
    const double elapsed = wall.elapsed();
    const qint64 cpuA = need(a, "call-cpu").get<qint64>() - cpuA0;
    const qint64 cpuB = need(b, "call-cpu").get<qint64>() - cpuB0;
    const Json sa = need(a, "call-state");
    std::printf("video call of %.0f s, %dx%d: CPU caller %.1f%%, callee %.1f%% of one core\n",
                elapsed / 1000, sa["remote_size"][0].get<int>(), sa["remote_size"][1].get<int>(),
                100.0 * cpuA / elapsed, 100.0 * cpuB / elapsed);

    // The callee's CPU, page closed and page shown, in alternating periods of one call.
    // Per thread: the page paints on the UI thread ("main"), and Qt's raster engine
    // spreads large fills over its pool ("Thread (pooled)"); the media run on
    // GStreamer's threads, whose share swings with the machine's load.
    struct Period {
        double process = 0; // % of one core
        double page = 0;    // UI thread and paint pool, % of one core
        double painted = 0; // frames/s painted by the remote view
        double taken = 0;   // frames/s taken by the remote renderer
        Json threads;       // % of one core by thread name
    };
    const auto period = [&](bool shown) {
        need(b, "call-page", {{"show", shown}});
        QEventLoop settle;
        QTimer::singleShot(1000, &settle, &QEventLoop::quit); // past the first paint
        settle.exec();
        const Json s0 = need(b, "call-page-stats");
        const Json t0 = need(b, "thread-cpu");
        QElapsedTimer clock;
        clock.start();
        QEventLoop wait;
        QTimer::singleShot(pageSeconds * 1000, &wait, &QEventLoop::quit);
        wait.exec();
        const Json t1 = need(b, "thread-cpu");
        const Json s1 = need(b, "call-page-stats");
        const double ms = clock.elapsed();
        Period p;
        p.threads = Json::object();
        for (auto it = t1.begin(); it != t1.end(); ++it) {
            const double used = it.value().get<double>() - t0.value(it.key(), 0.0);
            p.threads[it.key()] = 100.0 * used / ms;
            p.process += 100.0 * used / ms;
            if (it.key() == "main" || it.key() == "Thread (pooled)")
                p.page += 100.0 * used / ms;
        }
        p.painted = 1000.0 * (s1["painted"].get<double>() - s0["painted"].get<double>()) / ms;
        p.taken = 1000.0 * (s1["rendered"].get<double>() - s0["rendered"].get<double>()) / ms;
        return p;
    };
    std::vector<double> aloneCpu, shownCpu, alonePage, shownPage, painted, taken;
    Json lastShown;
    for (int round = 0; round < pageRounds; ++round) {
        const Period alone = period(false);
        const Period shown = period(true);
        aloneCpu.push_back(alone.process);
        shownCpu.push_back(shown.process);
        alonePage.push_back(alone.page);
        shownPage.push_back(shown.page);
        painted.push_back(shown.painted);
        taken.push_back(shown.taken);
        lastShown = shown.threads;
        std::printf("  round %d: engine alone %.1f%% (UI and paint pool %.1f%%), with the call "
                    "page %.1f%% (UI and paint pool %.1f%%) of one core; %.1f frames/s painted "
                    "of %.1f taken\n",
                    round + 1, alone.process, alone.page, shown.process, shown.page, shown.painted,
                    shown.taken);
    }
    std::printf("  busiest threads with the page shown (last round, %% of one core):");
    std::vector<std::pair<double, std::string>> busiest;
    for (auto it = lastShown.begin(); it != lastShown.end(); ++it)
        busiest.emplace_back(it.value().get<double>(), it.key());
    std::sort(busiest.rbegin(), busiest.rend());
    for (size_t i = 0; i < busiest.size() && i < 8; ++i)
        std::printf(" %s %.1f;", busiest[i].second.c_str(), busiest[i].first);
    std::printf("\n");
    std::printf("call page shown, %d periods of %d s each way (medians):\n", pageRounds,
                pageSeconds);
    std::printf("  callee process: %.1f%% with the page, %.1f%% engine alone\n", median(shownCpu),
                median(aloneCpu));
    std::printf("  UI thread and paint pool: %.1f%% with the page, %.1f%% engine alone: the "
                "page adds %.1f%% of one core\n",
                median(shownPage), median(alonePage), median(shownPage) - median(alonePage));
    std::printf("  remote view: %.1f frames/s painted of %.1f taken by its renderer\n",
                median(painted), median(taken));
    b.call(QStringLiteral("call-page"), {{"show", false}});
    hangUp();
    return 0;
}
