// Members in a conference through quorra-server on loopback, with test cameras at
// 640x480: how long after the last member joins every member is connected to every
// other with media arriving at each tile, then each member's CPU and memory over the
// running mesh, first with the engine alone and then with the conference page shown in
// every member (an offscreen window of 1280x800), with the frames each tile painted.
// Prints figures; not a test.
//
// Usage: conference_bench [runs] [--members N] [--mode video|audio] [--seconds S]
// (defaults: 3 runs, 4 members, video, 30 s). Audio conferences show the voice page.
// QUORRA_TEST_CLIENT_BIN chooses another client build (e.g. an older one).

#include "bench_clients.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QTimer>
#include <algorithm>
#include <cstdio>
#include <map>
#include <memory>
#include <vector>

using Json = nlohmann::ordered_json;

namespace {

// Holds only when the client reports an active conference with exactly `others` participants, each
// with ICE connected or completed and with audio buffers counted. In video mode each also needs at
// least one video frame. With 4 members `others` is 3, so a state listing 2 fully connected
// participants still fails.
bool meshComplete(const Json& s, std::size_t others, bool video)
{
    if (s["state"] != "ConferenceState.active" || s["participants"].size() != others)
        return false;
    for (const Json& p : s["participants"]) {
        // A participant whose ICE state is not yet a string is mapped to an empty string, which
        // fails the comparison below, so the mesh counts as incomplete.
        const std::string ice = p["ice"].is_string() ? p["ice"].get<std::string>() : "";
        if (ice != "RTCIceConnectionStateConnected" && ice != "RTCIceConnectionStateCompleted")
            return false;
        // Audio buffers are required in both modes. The frame count matters only in video mode, so
        // a voice conference completes without video frames.
        if ((video && p["frames"].get<quint64>() == 0) || p["audio_buffers"].get<quint64>() == 0)
            return false;
    }
    return true;
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    // At least 2 members, because a mesh needs someone to connect to. "--members 1" or a
    // non-numeric value (toInt gives 0) both become 2.
    const int members = std::max(2, optionValue(args, "--members", "4").toInt());
    // Any mode other than exactly "audio" runs a video conference.
    const bool video = optionValue(args, "--mode", "video") != QLatin1String("audio");
    const int measureSeconds = std::max(1, optionValue(args, "--seconds", "30").toInt());
    // The run count is the first positional argument. If that argument is an option such as
    // "--members", toInt gives 0 and the default of 3 is used.
    const int runs = argc > 1 && args[1].toInt() > 0 ? args[1].toInt() : 3;
    TestServer server;
    if (!startMediaServer(server))
        return 1;
    std::vector<std::unique_ptr<TestClient>> c;
    std::vector<std::string> ids;
    // Each member gets its own TestClient, named m0, m1 and so on. A failed start or registration
    // ends the benchmark with exit code 1.
    for (int i = 0; i < members; ++i) {
        c.push_back(std::make_unique<TestClient>(QStringLiteral("m%1").arg(i)));
        // Members that can show a page; they show none until asked.
        if (!c[i]->start(1.0, {QStringLiteral("--gui")}))
            return 1;
        const Json r = c[i]->call(
            "register", {{"username", "bench" + std::to_string(i)}, {"password", "benchmark"}});
        if (r["ok"] != true)
            return 1;
        ids.push_back(r["value"]["user_id"]);
        // The client must report itself connected before conf-init is sent; the wait's result is
        // not checked.
        c[i]->waitUntil("state", {}, [](const Json& s) { return s["connected"] == true; });
        c[i]->call("conf-init");
    }
    // Member 0 creates the group, so only the other members' ids are listed. The reply's group id
    // is reused for every run.
    Json others = Json::array();
    for (int i = 1; i < members; ++i)
        others.push_back(ids[i]);
    const Json group = c[0]->call("create-group", {{"name", "Bench"}, {"members", others}});
    const std::string gid = group["value"]["id"];

    std::vector<double> times;
    for (int run = 0; run < runs; ++run) {
        c[0]->call("conf-start", {{"group_id", gid}, {"group_name", "Bench"}, {"mode", video ? "video" : "audio"}});
        // The timer starts only after the last member's accept call has returned. Invite delivery
        // and the earlier accepts are therefore not part of the figure.
        QElapsedTimer sinceLastJoin;
        for (int i = 1; i < members; ++i) {
            // Each invitee first waits for its pending invite and then accepts, in member order.
            c[i]->waitUntil("conf-state", {},
                            [](const Json& s) { return s["pending_invite"].is_object(); });
            c[i]->call("conf-accept-invite");
            if (i == members - 1)
                sinceLastJoin.start();
        }
        // Members are checked one after another, each allowed 60000 ms. The time is read after the
        // last check, so it covers the moment every member's mesh was complete, even if earlier
        // members finished long before.
        for (int i = 0; i < members; ++i) {
            if (!c[i]->waitUntil(
                    "conf-state", {}, [&](const Json& s) { return meshComplete(s, members - 1, video); },
                    60000)) {
                std::fprintf(stderr, "run %d: member %d never completed its mesh\n", run + 1, i);
                return 1;
            }
        }
        times.push_back(sinceLastJoin.elapsed());
        // After the last run the conference is left running so the CPU and memory measurements
        // below see a live mesh.
        if (run + 1 == runs)
            break;
        // Every member leaves, then a local event loop runs for 1.5 s so clients keep processing
        // events before the next conf-start.
        for (int i = 0; i < members; ++i)
            c[i]->call("conf-leave");
        QEventLoop settle;
        QTimer::singleShot(1500, &settle, &QEventLoop::quit);
        settle.exec();
    }
    // The median is the element at size/2 after sorting: index 1 for 3 runs, the upper middle one
    // for an even count.
    std::sort(times.begin(), times.end());
    std::printf("%d-member %s mesh, full after the last join (conf-accept sent), %d runs:\n",
                members, video ? "video" : "voice", runs);
    std::printf("  median %.0f ms, min %.0f ms, max %.0f ms\n", times[times.size() / 2],
                times.front(), times.back());

    // Snapshots each member's process counters and per-participant frame counts, lets the mesh run
    // for the requested seconds, then prints the differences. `pages` also snapshots the page
    // state for painted-frame figures.
    const auto measure = [&](const char* title, bool pages) {
        std::vector<Json> before, pagesBefore;
        std::vector<std::map<std::string, quint64>> framesBefore;
        for (auto& client : c) {
            before.push_back(client->call("conf-proc")["value"]);
            // Frame counts are keyed by participant id, so a participant missing from this
            // snapshot is left out of the frame rate later.
            std::map<std::string, quint64> taken;
            const Json state = client->call("conf-state")["value"];
            for (const Json& p : state["participants"])
                taken[p["id"].get<std::string>()] = p["frames"].get<quint64>();
            framesBefore.push_back(taken);
            if (pages)
                pagesBefore.push_back(client->call("conf-page-state")["value"]);
        }
        QElapsedTimer wall;
        wall.start();
        QEventLoop loop;
        QTimer::singleShot(measureSeconds * 1000, &loop, &QEventLoop::quit);
        loop.exec();
        // Uses the measured wall time rather than the nominal seconds, since the event loop may
        // return late.
        const double seconds = wall.elapsed() / 1000.0;
        std::printf("%s, each member over %.0f s (%d sending and %d receiving connections each):\n",
                    title, seconds, members - 1, members - 1);
        double cpuSum = 0, uiSum = 0;
        for (int i = 0; i < members; ++i) {
            const Json after = c[i]->call("conf-proc")["value"];
            const Json state = c[i]->call("conf-state")["value"];
            // cpu_ms difference / 10 / seconds gives percent of one core. For example, 3000 ms of
            // CPU over 30 s gives 3000 / 10 / 30 = 10 %.
            const double cpu = (after["cpu_ms"].get<double>() - before[i]["cpu_ms"].get<double>()) /
                               10.0 / seconds;
            const double uiCpu =
                (after["ui_cpu_ms"].get<double>() - before[i]["ui_cpu_ms"].get<double>()) / 10.0 /
                seconds;
            // Frames the renderers took, over the members connected throughout.
            quint64 frames = 0;
            int tiles = 0;
            // Only participants present in both snapshots are counted, and `tiles` counts them for
            // the per-tile average.
            for (const Json& p : state["participants"]) {
                const auto it = framesBefore[i].find(p["id"].get<std::string>());
                if (it == framesBefore[i].end())
                    continue;
                frames += p["frames"].get<quint64>() - it->second;
                ++tiles;
            }
            // With no tile present throughout, the rate is reported as 0 instead of dividing by
            // zero.
            const double perTile = tiles ? frames / seconds / tiles : 0;
            cpuSum += cpu;
            uiSum += uiCpu;
            std::printf(
                "  member %d: CPU %5.1f %% of one core (UI thread %4.1f %%), RSS %6.1f MiB, "
                "tiles still connected %zu, frames received %.1f per remote tile per s\n",
                i + 1, cpu, uiCpu, after["rss_kb"].get<double>() / 1024.0,
                state["participants"].size(), perTile);
            // Painted-frame lines are printed only for the video page, once pages are shown.
            if (!pages || !video)
                continue;
            const Json page = c[i]->call("conf-page-state")["value"];
            std::printf("    frames painted / taken by the renderer, per tile per second:");
            // Tiles are paired with the earlier snapshot by position in the list.
            for (std::size_t t = 0; t < page["tiles"].size(); ++t) {
                const Json& now = page["tiles"][t];
                const Json& then = pagesBefore[i]["tiles"][t];
                const double painted =
                    now["frames_painted"].get<double>() - then["frames_painted"].get<double>();
                const double taken =
                    now["frames_rendered"].get<double>() - then["frames_rendered"].get<double>();
                std::printf(" %s %.1f/%.1f", now["caption"].get<std::string>().c_str(),
                            painted / seconds, taken / seconds);
            }
            std::printf("\n");
        }
        std::printf("  mean per member: CPU %.1f %% of one core (UI thread %.1f %%)\n",
                    cpuSum / members, uiSum / members);
        std::fflush(stdout);
    };

    // The first measurement runs with no page shown. Then every member is asked to show the page
    // matching the mode, and any refusal ends the benchmark.
    measure("engine alone", false);
    for (auto& client : c) {
        const Json shown = client->call("conf-page", {{"kind", video ? "video" : "voice"}});
        if (shown["ok"] != true) {
            std::fprintf(stderr, "conf-page failed: %s\n", shown.dump().c_str());
            return 1;
        }
    }
    // Waits 3 s so page start-up is not part of the second measurement.
    QEventLoop settle;
    QTimer::singleShot(3000, &settle, &QEventLoop::quit);
    settle.exec();
    measure(video ? "with the video conference page shown" : "with the voice conference page shown",
            true);

    for (auto& client : c)
        client->call("conf-leave");
    return 0;
}
