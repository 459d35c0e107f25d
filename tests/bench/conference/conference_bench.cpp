// Four members in a video conference through quorra-server on loopback, with test
// cameras at 640x480: how long after the last member joins every member is connected
// to every other with frames arriving at each tile, then each member's CPU and memory
// over 30 s of the running mesh. Prints figures; not a test.

#include "test_client.h"
#include "test_server.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QTimer>
#include <algorithm>
#include <cstdio>
#include <memory>
#include <vector>

using Json = nlohmann::ordered_json;

namespace {

bool meshComplete(const Json& s, std::size_t others)
{
    if (s["state"] != "ConferenceState.active" || s["participants"].size() != others)
        return false;
    for (const Json& p : s["participants"]) {
        const std::string ice = p["ice"].is_string() ? p["ice"].get<std::string>() : "";
        if (ice != "RTCIceConnectionStateConnected" && ice != "RTCIceConnectionStateCompleted")
            return false;
        if (p["frames"].get<quint64>() == 0 || p["audio_buffers"].get<quint64>() == 0)
            return false;
    }
    return true;
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    const int members = 4;
    const int runs = argc > 1 ? std::max(1, atoi(argv[1])) : 3;
    if (qEnvironmentVariableIsEmpty("QUORRA_SERVER_BIN"))
        qputenv("QUORRA_SERVER_BIN", QUORRA_SERVER_PATH);
    if (qEnvironmentVariableIsEmpty("QUORRA_TEST_CLIENT_BIN"))
        qputenv("QUORRA_TEST_CLIENT_BIN", QUORRA_CLIENT_PATH);
    qputenv("QUORRA_MEDIA", "test");
    qputenv("QUORRA_ICE", "loopback");
    qputenv("QUORRA_TEST_VIDEO_SIZE", "640x480");

    TestServer server;
    if (!server.start()) {
        std::fprintf(stderr, "server did not start\n");
        return 1;
    }
    std::vector<std::unique_ptr<TestClient>> c;
    std::vector<std::string> ids;
    for (int i = 0; i < members; ++i) {
        c.push_back(std::make_unique<TestClient>(QStringLiteral("m%1").arg(i)));
        if (!c[i]->start())
            return 1;
        const Json r = c[i]->call(
            "register", {{"username", "bench" + std::to_string(i)}, {"password", "benchmark"}});
        if (r["ok"] != true)
            return 1;
        ids.push_back(r["value"]["user_id"]);
        c[i]->waitUntil("state", {}, [](const Json& s) { return s["connected"] == true; });
        c[i]->call("conf-init");
    }
    Json others = Json::array();
    for (int i = 1; i < members; ++i)
        others.push_back(ids[i]);
    const Json group = c[0]->call("create-group", {{"name", "Bench"}, {"members", others}});
    const std::string gid = group["value"]["id"];

    std::vector<double> times;
    for (int run = 0; run < runs; ++run) {
        c[0]->call("conf-start", {{"group_id", gid}, {"group_name", "Bench"}, {"mode", "video"}});
        QElapsedTimer sinceLastJoin;
        for (int i = 1; i < members; ++i) {
            c[i]->waitUntil("conf-state", {},
                            [](const Json& s) { return s["pending_invite"].is_object(); });
            c[i]->call("conf-accept-invite");
            if (i == members - 1)
                sinceLastJoin.start();
        }
        for (int i = 0; i < members; ++i) {
            if (!c[i]->waitUntil(
                    "conf-state", {}, [&](const Json& s) { return meshComplete(s, members - 1); },
                    60000)) {
                std::fprintf(stderr, "run %d: member %d never completed its mesh\n", run + 1, i);
                return 1;
            }
        }
        times.push_back(sinceLastJoin.elapsed());
        if (run + 1 == runs)
            break;
        for (int i = 0; i < members; ++i)
            c[i]->call("conf-leave");
        QEventLoop settle;
        QTimer::singleShot(1500, &settle, &QEventLoop::quit);
        settle.exec();
    }
    std::sort(times.begin(), times.end());
    std::printf("4-member video mesh, full after the last join (conf-accept sent), %d runs:\n",
                runs);
    std::printf("  median %.0f ms, min %.0f ms, max %.0f ms\n", times[times.size() / 2],
                times.front(), times.back());

    std::vector<Json> before;
    for (auto& client : c)
        before.push_back(client->call("conf-proc")["value"]);
    QElapsedTimer wall;
    wall.start();
    QEventLoop loop;
    QTimer::singleShot(30000, &loop, &QEventLoop::quit);
    loop.exec();
    const double seconds = wall.elapsed() / 1000.0;
    std::printf("each member over %.0f s of the running mesh (3 sending and 3 receiving "
                "connections each):\n",
                seconds);
    for (int i = 0; i < members; ++i) {
        const Json after = c[i]->call("conf-proc")["value"];
        const Json state = c[i]->call("conf-state")["value"];
        const double cpu =
            (after["cpu_ms"].get<double>() - before[i]["cpu_ms"].get<double>()) / 10.0 / seconds;
        quint64 frames = 0;
        for (const Json& p : state["participants"])
            frames += p["frames"].get<quint64>();
        std::printf("  member %d: CPU %5.1f %% of one core, RSS %6.1f MiB, tiles still "
                    "connected %zu, frames shown %llu\n",
                    i + 1, cpu, after["rss_kb"].get<double>() / 1024.0,
                    state["participants"].size(), static_cast<unsigned long long>(frames));
    }
    for (auto& client : c)
        client->call("conf-leave");
    return 0;
}
