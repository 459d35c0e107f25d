// The receiving client alone: a raw WebSocket sender floods one quorra-test-client
// with sealed one-to-one messages through quorra-server, first while the receiver is
// online, then as a backlog the server kept while it was logged out. Prints the rate
// the receiver stores them at and the CPU time it spent per message (all its threads,
// and its UI thread alone).
//
// First the receiving path alone, in this process (frames handed to the session, the
// UI thread's CPU time per message), which is steadier than the figures across
// processes on a busy machine.
//
// Usage: bench_chat_receive [messages=9000 (at most)] [rounds=3] [--perf FILE] [--local]
//   --local: the in-process figure only.
//   --perf FILE: records the receiver with `perf record -e cpu-clock` during the online
//   flood (perf must be installed).

#include "bench_loop.h"
#include "chat_payload.h"
#include "services/auth_service.h"
#include "services/chat_service.h"
#include "services/e2e_encryption.h"
#include "test_client.h"
#include "test_server.h"

#include <QCoro/QCoroTask>
#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QProcess>
#include <QThread>
#include <QUuid>
#include <QWebSocket>
#include <QTemporaryDir>
#include <csignal>
#include <ctime>
#include <cstdio>
#include <plugins/memory_preference_store.h>
#include <plugins/plugin_registry.h>
#include <plugins/sqlite_database.h>
#include <plugins/sqlite_plugin.h>
#include <unistd.h>

using Json = nlohmann::ordered_json;

namespace {

Json need(TestClient& client, const char* cmd, Json args = Json::object(), int timeoutMs = 30000)
{
    const Json r = client.call(QString::fromLatin1(cmd), std::move(args), timeoutMs);
    if (!r.value("ok", false))
        qFatal("%s failed: %s", cmd, r.dump().c_str());
    return r.value("value", Json());
}

// CPU time of a process in milliseconds: all its threads, and its main thread.
struct Cpu {
    double all = 0;
    double main = 0;
};

double statMs(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return 0;
    const QByteArray line = file.readAll();
    const int close = line.lastIndexOf(')');
    const QList<QByteArray> fields = line.mid(close + 2).split(' ');
    if (fields.size() < 13)
        return 0;
    return (fields[11].toDouble() + fields[12].toDouble()) * 1000.0 / double(sysconf(_SC_CLK_TCK));
}

// A thread's time on the CPU to the nanosecond (stat counts in clock ticks).
double schedMs(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return 0;
    return file.readAll().split(' ').value(0).toDouble() / 1e6;
}

Cpu cpuOf(qint64 pid)
{
    const QString dir = QStringLiteral("/proc/%1").arg(pid);
    // All threads from stat: it keeps the time of threads that ended (a writer thread
    // ends with its session).
    return {statMs(dir + "/stat"), schedMs(QStringLiteral("%1/task/%2/schedstat").arg(dir).arg(pid))};
}

qint64 keptFrames(const TestServer& server)
{
    NativeSqliteDatabase db((server.dataDir() + "/server.db").toStdString());
    const auto rows = db.rawQuery("SELECT COUNT(*) AS n FROM offline_frames");
    return rows.empty() ? 0 : rows.front().value("n", qint64(0));
}

// A raw sender with a real key pair: its frames are sealed as a client seals them.
class Sender {
public:
    Sender(const TestServer& server, const QString& name)
    {
        QCoro::waitFor(m_e2e.init());
        const QString key = QCoro::waitFor(m_e2e.getPublicKeyBase64());
        QNetworkAccessManager nam;
        const Json account = post(nam, server.baseUrl() + "/api/register",
                                  {{"username", name.toStdString()},
                                   {"password", "pw"},
                                   {"public_key", key.toStdString()}});
        m_id = QString::fromStdString(account.value("user_id", ""));
        m_socket.open(QUrl(QStringLiteral("ws://127.0.0.1:%1/ws?token=%2")
                               .arg(server.port())
                               .arg(QString::fromStdString(account.value("token", "")))));
        waitUntil([&] { return m_socket.state() == QAbstractSocket::ConnectedState; }, 10000);
        m_socket.sendTextMessage(
            QStringLiteral(R"({"type":"hello","payload":{"acks":false,"receipts":false}})"));
    }

    QString id() const { return m_id; }

    void agreeWith(const QString& peer, const QString& peerKey)
    {
        QCoro::waitFor(m_e2e.deriveSessionKey(peer, peerKey));
    }

    // `count` sealed messages whose text carries their send time (as bench-send's do),
    // in bursts with a return to the event loop between them.
    void flood(const QString& to, int count, int size, int first)
    {
        const QString filler(size, QLatin1Char('x'));
        for (int i = 0; i < count; ++i) {
            const qint64 now = QDateTime::currentMSecsSinceEpoch();
            const QString text = QStringLiteral("bench:%1:%2:").arg(first + i).arg(now) + filler;
            const QString sealed = QCoro::waitFor(m_e2e.encrypt(to, text));
            const Json payload =
                textPayload(QUuid::createUuid().toString(QUuid::WithoutBraces).toStdString(),
                            m_id.toStdString(), to.toStdString(), sealed.toStdString(), now);
            const Json frame = {
                {"type", "chat-relay"}, {"to", to.toStdString()}, {"payload", payload.dump()}};
            m_socket.sendTextMessage(QString::fromStdString(frame.dump()));
            if (i % 200 == 199) {
                m_socket.flush(); // the burst leaves whole, as a client's frames do
                QCoreApplication::processEvents();
            }
        }
        waitUntil([&] { return m_socket.bytesToWrite() == 0; }, 60000);
    }

private:
    E2EEncryption m_e2e;
    QWebSocket m_socket;
    QString m_id;
};

void printCpu(const char* what, int count, double seconds, const Cpu& before, const Cpu& after)
{
    const double all = after.all - before.all, main = after.main - before.main;
    std::printf("  %-7s %d stored in %.0f ms, %.0f messages/s; receiver CPU %.0f ms "
                "(%.1f us/message), UI thread %.0f ms (%.1f us/message)\n",
                what, count, seconds * 1000, count / seconds, all, all * 1000 / count, main,
                main * 1000 / count);
}

double threadCpuMs()
{
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return ts.tv_sec * 1e3 + ts.tv_nsec / 1e6;
}

// The receiving path alone, in this process: `count` sealed frames as the server relays
// them are handed to the session `turn` at a time, with a return to the event loop
// between (a socket read brings a few dozen under load), until all are stored. Answers
// the UI thread's CPU time per message in microseconds.
double inProcess(int count, int turn, int size)
{
    QTemporaryDir dir;
    qputenv("QUORRA_DATA_DIR", dir.path().toUtf8());
    auto prefs = std::make_shared<MemoryPreferenceStore>();
    QCoro::waitFor(prefs->setString("user_id", "me"));
    QCoro::waitFor(prefs->setString("token", "t"));
    PluginRegistry::instance().registerPlugin<PreferenceStore>("SharedPreferencesPlugin", prefs);
    AuthService auth;
    waitUntil([&] { return auth.isLoggedIn; }, 5000);
    ChatService chat;
    chat.updateAuth(&auth);
    chat.disconnect(); // frames come from here
    chat.addContact(ChatUser{.id = "peer", .username = "Peer"});
    // Both ends use the one key pair of this preference store: the session key is the same.
    E2EEncryption sender;
    const QString key = QCoro::waitFor(sender.getPublicKeyBase64());
    QCoro::waitFor(sender.deriveSessionKey("me", key));
    QCoro::waitFor(auth.e2e().deriveSessionKey("peer", key));

    const QString filler(size, QLatin1Char('x'));
    QStringList frames;
    for (int i = 0; i < count; ++i) {
        const QString text = QStringLiteral("bench:%1:0:").arg(i) + filler;
        const Json payload =
            textPayload(QUuid::createUuid().toString(QUuid::WithoutBraces).toStdString(), "peer",
                        "me", QCoro::waitFor(sender.encrypt("me", text)).toStdString(),
                        QDateTime::currentMSecsSinceEpoch());
        frames << QString::fromStdString(
            Json{{"type", "chat-relay"}, {"from", "peer"}, {"to", "me"}, {"payload", payload.dump()}}
                .dump());
    }
    QCoreApplication::processEvents();
    const double start = threadCpuMs();
    for (int i = 0; i < count; ++i) {
        chat._onMessage(frames[i]);
        if (i % turn == turn - 1)
            QCoreApplication::processEvents();
    }
    chat.store().flush();
    const double ms = threadCpuMs() - start;
    if (chat.getMessages("peer")->size() != count)
        qFatal("in process: %lld of %d held", qlonglong(chat.getMessages("peer")->size()), count);
    return ms * 1000 / count;
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    qInstallMessageHandler([](QtMsgType, const QMessageLogContext&, const QString&) {});
    const QStringList args = app.arguments();
    int count = 9000;
    int rounds = 3;
    QString perfFile;
    bool localOnly = false;
    QStringList numbers;
    for (int i = 1; i < args.size(); ++i) {
        if (args[i] == "--perf" && i + 1 < args.size())
            perfFile = args[++i];
        else if (args[i] == "--local")
            localOnly = true;
        else
            numbers << args[i];
    }
    if (numbers.size() > 0)
        count = std::min(9000, numbers[0].toInt());
    if (numbers.size() > 1)
        rounds = numbers[1].toInt();
    const int size = 64;
    if (qEnvironmentVariableIsEmpty("QUORRA_BUILD_DIR"))
        qputenv("QUORRA_BUILD_DIR", QUORRA_BENCH_BUILD_DIR);
    if (qEnvironmentVariableIsEmpty("QUORRA_SERVER_BIN"))
        qputenv("QUORRA_SERVER_BIN", QUORRA_BENCH_BUILD_DIR "/server/quorra-server");
    PluginRegistry::instance().registerPlugin<SqlitePlugin>("SqflitePlugin",
                                                            std::make_shared<NativeSqlitePlugin>());
    {
        const int frames = 20000;
        for (const int turn : {30, 1}) {
            const double us = inProcess(frames, turn, size);
            std::printf("in process, %d sealed frames handed over %d per turn: UI thread %.1f "
                        "us/message\n",
                        frames, turn, us);
        }
        qunsetenv("QUORRA_DATA_DIR");
        if (localOnly)
            return 0;
    }
    PluginRegistry::instance().registerPlugin<PreferenceStore>(
        "SharedPreferencesPlugin", std::make_shared<MemoryPreferenceStore>());

    TestServer server;
    if (!server.start())
        qFatal("cannot start quorra-server");
    TestClient bob("bob");
    if (!bob.start())
        qFatal("cannot start quorra-test-client");
    const QString idb =
        QString::fromStdString(need(bob, "register", {{"username", "bob"}, {"password", "pw"}})
                                   .value("user_id", ""));
    bob.waitUntil("state", {}, [](const Json& s) { return s["connected"] == true; });
    Sender sender(server, QStringLiteral("flood"));
    need(bob, "add-contact", {{"username", "flood"}});
    need(bob, "key-exchange", {{"peer", sender.id().toStdString()}});
    sender.agreeWith(idb, QString::fromStdString(need(bob, "public-key").get<std::string>()));
    const qint64 pid = bob.processId();

    std::printf("receiver, %d rounds of %d sealed one-to-one messages of %d characters:\n",
                rounds, count, size);
    const std::string from = sender.id().toStdString();
    int sent = 0;

    // Online: frames reach the receiver as the server relays them. (The server keeps at
    // most 10,000 frames for a user, so a round stays below that.)
    QProcess perf;
    if (!perfFile.isEmpty()) {
        perf.start("perf", {"record", "-e", "cpu-clock", "-F", "4000", "--call-graph", "dwarf",
                            "-o", perfFile, "-p", QString::number(pid)});
        perf.waitForStarted();
        QThread::msleep(300);
    }
    Cpu before = cpuOf(pid);
    double seconds = 0;
    for (int round = 0; round < rounds; ++round) {
        QElapsedTimer t;
        t.start();
        sender.flood(idb, count, size, sent);
        sent += count;
        const Json got = need(bob, "bench-wait", {{"from", from}, {"count", sent}}, 600000);
        const Json stored =
            need(bob, "bench-wait-stored", {{"from", from}, {"count", sent}}, 600000);
        seconds += t.nsecsElapsed() / 1e9;
        if (stored.value("stored", 0) < sent)
            qFatal("online: %s; %s", got.dump().c_str(), stored.dump().c_str());
    }
    Cpu after = cpuOf(pid);
    if (!perfFile.isEmpty()) {
        ::kill(pid_t(perf.processId()), SIGINT);
        perf.waitForFinished(30000);
    }
    printCpu("online", rounds * count, seconds, before, after);

    // Backlog: everything waits on the server, then the receiver logs in and takes it.
    before = cpuOf(pid);
    seconds = 0;
    for (int round = 0; round < rounds; ++round) {
        need(bob, "logout");
        const Cpu idle = cpuOf(pid);
        const qint64 keptBefore = keptFrames(server);
        sender.flood(idb, count, size, sent);
        sent += count;
        waitUntil([&] { return keptFrames(server) >= keptBefore + count; }, 600000);
        // What the receiver spent meanwhile (its logout) is not the backlog's.
        const Cpu waited = cpuOf(pid);
        before.all += waited.all - idle.all;
        before.main += waited.main - idle.main;
        QElapsedTimer t;
        t.start();
        need(bob, "login", {{"username", "bob"}, {"password", "pw"}});
        const Json stored =
            need(bob, "bench-wait-stored", {{"from", from}, {"count", sent}}, 600000);
        seconds += t.nsecsElapsed() / 1e9;
        if (stored.value("stored", 0) < sent)
            qFatal("backlog: %s", stored.dump().c_str());
    }
    after = cpuOf(pid);
    printCpu("backlog", rounds * count, seconds, before, after);
    return 0;
}
