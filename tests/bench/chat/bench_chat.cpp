// Chat throughput and latency: two client processes through quorra-server exchange
// sealed one-to-one messages; the same number of frames relayed by raw WebSockets
// through the same server gives the server's own figure. Then an offline backlog: the
// time from login until every message that waited on the server is stored; and the
// time the session takes to load 500 contacts from a store of 200,000 messages.
//
// Usage: bench_chat [messages=20000] [backlog=10000] [--perf FILE] [--raw]
//   --raw: only the server's raw relay, plain and acknowledged (the server's own figures).
//   --perf FILE: records the sending client with `perf record -e cpu-clock` while it
//   sends (perf must be installed).

#include "bench_loop.h"
#include "chat_payload.h"
#include "services/auth_service.h"
#include "services/chat_service.h"
#include "services/database_service.h"
#include "test_client.h"
#include "test_server.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>
#include <QTimer>
#include <QWebSocket>
#include <algorithm>
#include <csignal>
#include <cstdio>
#include <plugins/memory_preference_store.h>
#include <plugins/plugin_registry.h>
#include <plugins/sqlite_database.h>

using Json = nlohmann::ordered_json;

namespace {

QString perfFile;

// The CPU time of a process's main thread in milliseconds, to the nanosecond.
double mainThreadMs(qint64 pid)
{
    QFile file(QStringLiteral("/proc/%1/task/%1/schedstat").arg(pid));
    if (!file.open(QIODevice::ReadOnly))
        return 0;
    return file.readAll().split(' ').value(0).toDouble() / 1e6;
}

struct Figures {
    double perSecond = 0;
    qint64 p50 = 0;
    qint64 p99 = 0;
};

// Relays `count` chat frames of the client's size from one raw socket to another.
// With `acks` both sides speak the delivery exchange (the receiver acknowledges what
// each message brought, the sender is sent receipts), as the client does.
Figures rawRelay(const TestServer& server, int count, int size, bool acks)
{
    QNetworkAccessManager nam;
    const QString api = server.baseUrl() + "/api";
    const std::string suffix = acks ? "_acks" : "";
    const Json a = post(nam, api + "/register",
                        {{"username", "raw_a" + suffix}, {"password", "pw"}, {"public_key", ""}});
    const Json b = post(nam, api + "/register",
                        {{"username", "raw_b" + suffix}, {"password", "pw"}, {"public_key", ""}});
    const QString ws = QStringLiteral("ws://127.0.0.1:%1/ws?token=").arg(server.port());
    QWebSocket sa, sb;
    QList<qint64> latencies;
    qint64 lastReceive = 0;
    qint64 lastSeq = 0, ackedSeq = 0;
    QObject::connect(&sb, &QWebSocket::textMessageReceived, [&](const QString& text) {
        const qint64 now = QDateTime::currentMSecsSinceEpoch();
        for (const QString& line : text.split('\n')) {
            const Json frame = Json::parse(line.toStdString(), nullptr, false);
            if (!frame.is_object() || frame.value("type", "") != "chat-relay")
                continue;
            const Json payload = Json::parse(frame["payload"].get<std::string>());
            latencies << now - payload["timestamp"].get<qint64>();
            lastReceive = now;
            if (frame.contains("seq"))
                lastSeq = frame["seq"].get<qint64>();
        }
        if (lastSeq > ackedSeq) {
            ackedSeq = lastSeq;
            sb.sendTextMessage(QStringLiteral(R"({"type":"ack","seq":%1})").arg(lastSeq));
        }
    });
    sa.open(QUrl(ws + QString::fromStdString(a.value("token", ""))));
    sb.open(QUrl(ws + QString::fromStdString(b.value("token", ""))));
    waitUntil(
        [&] {
            return sa.state() == QAbstractSocket::ConnectedState &&
                   sb.state() == QAbstractSocket::ConnectedState;
        },
        10000);
    QCoreApplication::processEvents();
    // Without acks both sides say at once that they acknowledge nothing: the server
    // relays to them without keeping or carrying anything, which is its own speed.
    const QString hello =
        acks ? QStringLiteral(R"({"type":"hello","payload":{"acks":true,"receipts":true}})")
             : QStringLiteral(R"({"type":"hello","payload":{"acks":false,"receipts":false}})");
    sa.sendTextMessage(hello);
    sb.sendTextMessage(hello);

    // Same envelope and payload shape as the client's sealed message (Base64 content).
    const std::string content = "E2E:" + std::string(((size + 28 + 2) / 3) * 4, 'A');
    const qint64 start = QDateTime::currentMSecsSinceEpoch();
    for (int i = 0; i < count; ++i) {
        const Json payload = textPayload(std::to_string(i), a.value("user_id", ""),
                                         b.value("user_id", ""), content,
                                         QDateTime::currentMSecsSinceEpoch());
        const Json frame = {
            {"type", "chat-relay"}, {"to", b.value("user_id", "")}, {"payload", payload.dump()}};
        sa.sendTextMessage(QString::fromStdString(frame.dump()));
        // The socket hands the kernel one block of its buffer per round of the event
        // loop: flushed, the burst leaves whole, as the client's frames do.
        if (i % 200 == 0) {
            sa.flush();
            QCoreApplication::processEvents();
        }
    }
    waitUntil([&] { return latencies.size() >= count; }, 300000);
    std::sort(latencies.begin(), latencies.end());
    Figures f;
    if (!latencies.isEmpty()) {
        f.perSecond = latencies.size() * 1000.0 / std::max<qint64>(1, lastReceive - start);
        f.p50 = latencies[latencies.size() / 2];
        f.p99 = latencies[qsizetype(0.99 * (latencies.size() - 1))];
    }
    return f;
}

Figures clientRelay(int count, int size)
{
    TestClient a("alice"), b("bob");
    if (!a.start() || !b.start())
        qFatal("cannot start quorra-test-client");
    const std::string ida =
        a.call("register", {{"username", "alice"}, {"password", "pw"}})["value"]["user_id"];
    const std::string idb =
        b.call("register", {{"username", "bob"}, {"password", "pw"}})["value"]["user_id"];
    a.waitUntil("state", {}, [](const Json& s) { return s["connected"] == true; });
    b.waitUntil("state", {}, [](const Json& s) { return s["connected"] == true; });
    a.call("add-contact", {{"username", "bob"}});
    b.call("add-contact", {{"username", "alice"}});
    a.call("key-exchange", {{"peer", idb}});
    b.waitUntil("has-key", {{"peer", ida}}, [](const Json& v) { return v == true; });

    QProcess perf;
    if (!perfFile.isEmpty()) {
        perf.start("perf", {"record", "-e", "cpu-clock", "-F", "4000", "--call-graph", "dwarf",
                            "-o", perfFile, "-p", QString::number(a.processId())});
        perf.waitForStarted();
        QThread::msleep(300);
    }
    const double cpuBefore = mainThreadMs(a.processId());
    const Json sent = a.call(
        "bench-send", {{"to", idb}, {"count", count}, {"size", size}, {"settle", true}}, 600000);
    const double cpuMs = mainThreadMs(a.processId()) - cpuBefore;
    if (!perfFile.isEmpty()) {
        ::kill(pid_t(perf.processId()), SIGINT);
        perf.waitForFinished(30000);
    }
    // What the server refused (a receiver too far behind) never arrives.
    const Json result = sent.value("value", Json::object());
    const int arriving = result.value("sent", 0) - result.value("refused", 0);
    const Json got = b.call("bench-wait", {{"from", ida}, {"count", arriving}}, 600000);
    std::printf("client: sent %s, received %s\n", sent.dump().c_str(), got.dump().c_str());
    std::printf("sender's UI thread while sending and settling: %.0f ms (%.1f us/message)\n",
                cpuMs, cpuMs * 1000 / count);
    const Json v = got.value("value", Json::object());
    Figures f;
    const qint64 span = v.value("last_receive", qint64(0)) - v.value("first_send", qint64(0));
    f.perSecond = v.value("received", 0) * 1000.0 / std::max<qint64>(1, span);
    f.p50 = v.value("p50_ms", qint64(0));
    f.p99 = v.value("p99_ms", qint64(0));
    return f;
}

// Frames the server keeps for offline users, counted in its own database.
qint64 keptFrames(const TestServer& server)
{
    NativeSqliteDatabase db((server.dataDir() + "/server.db").toStdString());
    const auto rows = db.rawQuery("SELECT COUNT(*) AS n FROM offline_frames");
    return rows.empty() ? 0 : rows.front().value("n", qint64(0));
}

// bob is logged out while alice sends `count` sealed messages; then bob logs in.
// Answers the milliseconds from the login until all of them are stored.
double offlineBacklogMs(const TestServer& server, int count, int size)
{
    TestClient a("alice2"), b("bob2");
    if (!a.start() || !b.start())
        qFatal("cannot start quorra-test-client");
    const std::string ida =
        a.call("register", {{"username", "alice2"}, {"password", "pw"}})["value"]["user_id"];
    const std::string idb =
        b.call("register", {{"username", "bob2"}, {"password", "pw"}})["value"]["user_id"];
    a.waitUntil("state", {}, [](const Json& s) { return s["connected"] == true; });
    b.waitUntil("state", {}, [](const Json& s) { return s["connected"] == true; });
    a.call("add-contact", {{"username", "bob2"}});
    b.call("add-contact", {{"username", "alice2"}});
    a.call("key-exchange", {{"peer", idb}});
    b.waitUntil("has-key", {{"peer", ida}}, [](const Json& v) { return v == true; });

    b.call("logout");
    a.waitUntil("contacts", {}, [&](const Json& list) {
        for (const Json& c : list)
            if (c["id"] == idb)
                return c["online"] == false;
        return false;
    });
    const qint64 keptBefore = keptFrames(server);
    a.call("bench-send", {{"to", idb}, {"count", count}, {"size", size}}, 600000);
    waitUntil([&] { return keptFrames(server) >= keptBefore + count; }, 600000);

    QElapsedTimer t;
    t.start();
    b.call("login", {{"username", "bob2"}, {"password", "pw"}});
    const Json got =
        b.call("bench-wait-stored", {{"from", ida}, {"count", count}}, 600000)["value"];
    const double ms = t.nsecsElapsed() / 1e6;
    std::printf("backlog: %s stored\n", got.dump().c_str());
    return ms;
}

double loadLocalDataMs(int contacts, int messages)
{
    QTemporaryDir dir;
    qputenv("QUORRA_DATA_DIR", dir.path().toUtf8());
    auto prefs = std::make_shared<MemoryPreferenceStore>();
    QCoro::waitFor(prefs->setString("user_id", "me"));
    QCoro::waitFor(prefs->setString("token", "t"));
    PluginRegistry::instance().registerPlugin<PreferenceStore>("SharedPreferencesPlugin", prefs);
    PluginRegistry::instance().registerPlugin<SqlitePlugin>("SqflitePlugin",
                                                            std::make_shared<NativeSqlitePlugin>());

    AuthService auth;
    waitUntil([&] { return auth.isLoggedIn; }, 5000);
    ChatService chat;
    chat.updateAuth(&auth);
    chat.disconnect(); // the store only
    DatabaseService& db = chat.db();
    db.database()->transaction([&](SqliteDatabase&) {
        for (int c = 0; c < contacts; ++c)
            db.saveContact(ChatUser{.id = QStringLiteral("u%1").arg(c),
                                    .username = QStringLiteral("user %1").arg(c)});
        const qint64 base = QDateTime::currentMSecsSinceEpoch() - messages;
        for (int i = 0; i < messages; ++i) {
            const QString peer = QStringLiteral("u%1").arg(i % contacts);
            const bool mine = i % 2;
            db.insertMessage(ChatMessage{.id = QStringLiteral("m%1").arg(i),
                                         .from = mine ? "me" : peer,
                                         .to = mine ? peer : "me",
                                         .content = QStringLiteral("message number %1").arg(i),
                                         .timestamp = QDateTime::fromMSecsSinceEpoch(base + i),
                                         .status = MessageStatus::delivered});
        }
    });
    QElapsedTimer t;
    t.start();
    QCoro::waitFor(chat._loadLocalData());
    const double ms = t.nsecsElapsed() / 1e6;
    std::printf("load: %lld contacts, %lld conversations held\n", qlonglong(chat.contacts().size()),
                qlonglong(chat.conversations().size()));
    return ms;
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    qInstallMessageHandler([](QtMsgType, const QMessageLogContext&, const QString&) {});
    QStringList numbers;
    const QStringList args = app.arguments();
    bool rawOnly = false;
    for (int i = 1; i < args.size(); ++i) {
        if (args[i] == "--raw")
            rawOnly = true;
        else if (args[i] == "--perf" && i + 1 < args.size())
            perfFile = args[++i];
        else
            numbers << args[i];
    }
    const int count = numbers.size() > 0 ? numbers[0].toInt() : 20000;
    const int backlog = numbers.size() > 1 ? numbers[1].toInt() : 10000;
    const int size = 64;
    if (qEnvironmentVariableIsEmpty("QUORRA_BUILD_DIR"))
        qputenv("QUORRA_BUILD_DIR", QUORRA_BENCH_BUILD_DIR);
    if (qEnvironmentVariableIsEmpty("QUORRA_SERVER_BIN"))
        qputenv("QUORRA_SERVER_BIN", QUORRA_BENCH_BUILD_DIR "/server/quorra-server");

    Figures client, raw, rawAcks;
    double backlogMs = 0;
    if (rawOnly) {
        TestServer server;
        if (!server.start())
            qFatal("cannot start quorra-server");
        // The server's main thread, which does all the relaying, per message relayed.
        const double cpu0 = mainThreadMs(server.processId());
        raw = rawRelay(server, count, size, false);
        const double cpu1 = mainThreadMs(server.processId());
        rawAcks = rawRelay(server, count, size, true);
        const double cpu2 = mainThreadMs(server.processId());
        std::printf("raw, %d frames of %d characters:\n", count, size);
        std::printf("  raw relay:        %.0f messages/s, latency p50 %lld ms, p99 %lld ms, "
                    "server %.2f us/message\n",
                    raw.perSecond, qlonglong(raw.p50), qlonglong(raw.p99),
                    (cpu1 - cpu0) * 1000 / count);
        std::printf("  raw, acknowledged: %.0f messages/s, latency p50 %lld ms, p99 %lld ms, "
                    "server %.2f us/message\n",
                    rawAcks.perSecond, qlonglong(rawAcks.p50), qlonglong(rawAcks.p99),
                    (cpu2 - cpu1) * 1000 / count);
        return 0;
    }
    {
        TestServer server;
        if (!server.start())
            qFatal("cannot start quorra-server");
        client = clientRelay(count, size);
        raw = rawRelay(server, count, size, false);
        rawAcks = rawRelay(server, count, size, true);
        backlogMs = offlineBacklogMs(server, backlog, size);
    }
    std::printf("chat, %d sealed one-to-one messages of %d characters:\n", count, size);
    std::printf("  client to client: %.0f messages/s, latency p50 %lld ms, p99 %lld ms\n",
                client.perSecond, qlonglong(client.p50), qlonglong(client.p99));
    std::printf("  raw relay:        %.0f messages/s, latency p50 %lld ms, p99 %lld ms\n",
                raw.perSecond, qlonglong(raw.p50), qlonglong(raw.p99));
    std::printf("  raw, acknowledged: %.0f messages/s, latency p50 %lld ms, p99 %lld ms\n",
                rawAcks.perSecond, qlonglong(rawAcks.p50), qlonglong(rawAcks.p99));
    std::printf("  client / raw throughput: %.2f\n",
                raw.perSecond > 0 ? client.perSecond / raw.perSecond : 0.0);
    std::printf("offline backlog, %d sealed messages waiting at login: all stored after %.0f ms "
                "(%.0f messages/s)\n",
                backlog, backlogMs, backlogMs > 0 ? backlog * 1000.0 / backlogMs : 0.0);
    const double loadMs = loadLocalDataMs(500, 200000);
    std::printf("_loadLocalData, 500 contacts, 200000 stored messages: %.1f ms\n", loadMs);
    return 0;
}
