// An honest pair of users keeps a chat round trip going through quorra-server (in a
// thread of its own) while one hostile user, in turn:
//   flood       sends 1 MiB frames to an accomplice as fast as the server takes them
//   backlog     piles up kept frames for the accomplice offline, who then logs in
//   slow-reader keeps a session that never reads while frames are sent to it
//   login-storm keeps 8 connections of wrong-password logins going
//   socket-storm opens 2,000 sessions on one token
//   tiny-frames sends messages of a thousand tiny and malformed frames each
// For each phase: the honest round trip's p50/p99 and the server's RSS at its end.
// Then repeated load cycles of new users (register, connect, chat in pairs, leave):
// the server's RSS and CPU time per cycle.
//
// Every loop is bounded in count and in time; all traffic stays on loopback.
//
//   hostile_bench [--phase-seconds S] [--phases a,b,...] [--cycles N] [--cycle-users U]

#include "test_server.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QPointer>
#include <QTcpSocket>
#include <QThread>
#include <QTimer>
#include <QWebSocket>
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <memory>
#include <mutex>
#include <sys/resource.h>
#include <unistd.h>
#include <vector>

namespace {

QElapsedTimer g_clock;

struct Account {
    QString id;
    QString name;
    QString token;
};

// Runs the loop until `done` holds or `ms` pass.
template <typename F> bool waitFor(F done, int ms)
{
    QElapsedTimer timer;
    timer.start();
    while (!done() && timer.elapsed() < ms)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    return done();
}

double percentile(std::vector<qint64> values, double p)
{
    if (values.empty())
        return 0;
    const size_t index = std::min(values.size() - 1, size_t(p * double(values.size())));
    std::nth_element(values.begin(), values.begin() + qsizetype(index), values.end());
    return double(values[index]) / 1e6;
}

qint64 rssKiB(qint64 pid)
{
    QFile status(QStringLiteral("/proc/%1/status").arg(pid));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray& line : status.readAll().split('\n'))
        if (line.startsWith("VmRSS:"))
            return line.mid(6).trimmed().split(' ').value(0).toLongLong();
    return -1;
}

double cpuSeconds(qint64 pid)
{
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly))
        return -1;
    const QByteArray text = stat.readAll();
    // Fields after the command name, which is in parentheses and may hold spaces.
    const QList<QByteArray> fields = text.mid(text.lastIndexOf(')') + 2).split(' ');
    const double ticks = double(sysconf(_SC_CLK_TCK));
    return (fields.value(11).toDouble() + fields.value(12).toDouble()) / ticks;
}

Account registerAccount(QNetworkAccessManager& manager, const QString& base, const QString& name)
{
    QNetworkRequest request(QUrl(base + QStringLiteral("/api/register")));
    request.setHeader(QNetworkRequest::ContentTypeHeader, QStringLiteral("application/json"));
    QNetworkReply* reply = manager.post(
        request, QJsonDocument(QJsonObject{{"username", name}, {"password", "bench-password"}})
                     .toJson(QJsonDocument::Compact));
    waitFor([reply] { return reply->isFinished(); }, 60000);
    const QJsonObject object = QJsonDocument::fromJson(reply->readAll()).object();
    reply->deleteLater();
    return {object.value(QStringLiteral("user_id")).toString(), name,
            object.value(QStringLiteral("token")).toString()};
}

QString wsUrl(quint16 port, const Account& account)
{
    return QStringLiteral("ws://127.0.0.1:%1/ws?token=%2").arg(port).arg(account.token);
}

QString frame(const QString& type, const QString& to, const QString& payload)
{
    return QString::fromUtf8(
        QJsonDocument(QJsonObject{{"type", type}, {"to", to}, {"payload", payload}})
            .toJson(QJsonDocument::Compact));
}

// The honest pair, in its own thread: A sends B a chat message every 20 ms, B sends
// it straight back, A measures the round trip. Results are tagged with the phase.
class HonestPair : public QObject {
public:
    HonestPair(quint16 port, Account a, Account b)
        : m_port(port), m_a(std::move(a)), m_b(std::move(b))
    {
    }

    std::atomic<int> phase{0};
    std::atomic<bool> ready{false};
    std::atomic<int> lost{0};

    void start()
    {
        m_wa = new QWebSocket(QString(), QWebSocketProtocol::VersionLatest, this);
        m_wb = new QWebSocket(QString(), QWebSocketProtocol::VersionLatest, this);
        connect(m_wb, &QWebSocket::textMessageReceived, this, [this](const QString& text) {
            if (text.contains(QStringLiteral("#RTT")))
                m_wb->sendTextMessage(frame(QStringLiteral("chat-relay"), m_a.id,
                                            text.mid(text.indexOf(QStringLiteral("#RTT")), 40)));
        });
        connect(m_wa, &QWebSocket::textMessageReceived, this, [this](const QString& text) {
            const qsizetype at = text.indexOf(QStringLiteral("#RTT"));
            if (at < 0)
                return;
            const qint64 sent =
                QStringView(text).mid(at + 4, text.indexOf('#', at + 4) - at - 4).toLongLong();
            std::lock_guard lock(mutex);
            results.push_back({phase.load(), g_clock.nsecsElapsed() - sent});
            m_outstanding = false;
        });
        m_wa->open(QUrl(wsUrl(m_port, m_a)));
        m_wb->open(QUrl(wsUrl(m_port, m_b)));
        auto* tick = new QTimer(this);
        connect(tick, &QTimer::timeout, this, [this] {
            if (m_wa->state() != QAbstractSocket::ConnectedState ||
                m_wb->state() != QAbstractSocket::ConnectedState)
                return;
            ready = true;
            // One round trip at a time; one that takes over 5 s counts as lost.
            if (m_outstanding && g_clock.nsecsElapsed() - m_sentAt < 5'000'000'000)
                return;
            if (m_outstanding)
                ++lost;
            m_sentAt = g_clock.nsecsElapsed();
            m_outstanding = true;
            m_wa->sendTextMessage(frame(QStringLiteral("chat-relay"), m_b.id,
                                        QStringLiteral("#RTT%1# 今天下午三点开会").arg(m_sentAt)));
        });
        tick->start(20);
    }

    struct Sample {
        int phase;
        qint64 ns;
    };
    std::mutex mutex;
    std::vector<Sample> results;

    std::vector<qint64> of(int wanted)
    {
        std::lock_guard lock(mutex);
        std::vector<qint64> out;
        for (const auto& sample : results)
            if (sample.phase == wanted)
                out.push_back(sample.ns);
        return out;
    }

private:
    quint16 m_port;
    Account m_a, m_b;
    QWebSocket* m_wa = nullptr;
    QWebSocket* m_wb = nullptr;
    bool m_outstanding = false;
    qint64 m_sentAt = 0;
};

struct Bench {
    TestServer& server;
    QNetworkAccessManager& manager;
    Account hostile, accomplice;
    int phaseMs;

    quint16 port() const { return server.port(); }

    std::unique_ptr<QWebSocket> openSession(const Account& account)
    {
        auto socket = std::make_unique<QWebSocket>();
        socket->open(QUrl(wsUrl(port(), account)));
        QWebSocket* raw = socket.get();
        waitFor([raw] { return raw->state() == QAbstractSocket::ConnectedState; }, 10000);
        return socket;
    }

    void flood()
    {
        auto sender = openSession(hostile);
        auto reader = openSession(accomplice);
        const QString big = frame(QStringLiteral("chat-relay"), accomplice.id,
                                  QString(1024 * 1024, QLatin1Char('x')));
        QElapsedTimer timer;
        timer.start();
        for (int sent = 0; sent < 5000 && timer.elapsed() < phaseMs;) {
            if (sender->bytesToWrite() < 4 * 1024 * 1024) {
                sender->sendTextMessage(big);
                ++sent;
            }
            QCoreApplication::processEvents(QEventLoop::AllEvents, 2);
        }
    }

    void backlog()
    {
        auto sender = openSession(hostile);
        const QString kept = frame(QStringLiteral("chat-relay"), accomplice.id,
                                   QString(64 * 1024, QLatin1Char('k')));
        bool refused = false;
        QObject::connect(sender.get(), &QWebSocket::textMessageReceived,
                         [&refused](const QString& text) {
                             if (text.contains(QStringLiteral("relay-refused")))
                                 refused = true;
                         });
        QElapsedTimer timer;
        timer.start();
        for (int sent = 0; sent < 4000 && !refused && timer.elapsed() < phaseMs / 2;) {
            if (sender->bytesToWrite() < 4 * 1024 * 1024) {
                sender->sendTextMessage(kept);
                ++sent;
            }
            QCoreApplication::processEvents(QEventLoop::AllEvents, 2);
        }
        // The accomplice logs in and is handed the backlog.
        qint64 received = 0;
        auto reader = std::make_unique<QWebSocket>();
        QObject::connect(reader.get(), &QWebSocket::textMessageReceived,
                         [&received](const QString& text) { received += text.size(); });
        reader->open(QUrl(wsUrl(port(), accomplice)));
        waitFor([&] { return timer.elapsed() >= phaseMs; }, phaseMs);
    }

    void slowReader()
    {
        auto sender = openSession(hostile);
        QTcpSocket slow;
        slow.setReadBufferSize(4096);
        slow.connectToHost(QHostAddress::LocalHost, port());
        slow.waitForConnected(5000);
        slow.write(
            "GET /ws?token=" + accomplice.token.toLatin1() +
            " HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
            "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n");
        waitFor([&] { return slow.bytesAvailable() > 0; }, 5000);
        const QString big =
            frame(QStringLiteral("typing"), accomplice.id, QString(1024 * 1024, QLatin1Char('s')));
        QElapsedTimer timer;
        timer.start();
        for (int sent = 0; sent < 400 && timer.elapsed() < phaseMs;) {
            if (sender->bytesToWrite() < 4 * 1024 * 1024) {
                sender->sendTextMessage(big);
                ++sent;
            }
            QCoreApplication::processEvents(QEventLoop::AllEvents, 2);
        }
    }

    void loginStorm()
    {
        const QByteArray body =
            QJsonDocument(QJsonObject{{"username", hostile.name}, {"password", "wrong-password"}})
                .toJson(QJsonDocument::Compact);
        const QByteArray request = "POST /api/login HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                                   "Content-Type: application/json\r\nConnection: close\r\n"
                                   "Content-Length: " +
                                   QByteArray::number(body.size()) + "\r\n\r\n" + body;
        std::vector<std::unique_ptr<QTcpSocket>> sockets;
        int answered = 0;
        for (int i = 0; i < 8; ++i) {
            auto socket = std::make_unique<QTcpSocket>();
            QTcpSocket* raw = socket.get();
            QObject::connect(raw, &QTcpSocket::connected, [raw, request] { raw->write(request); });
            // Each answer ends that connection and starts the next attempt.
            QObject::connect(raw, &QTcpSocket::readyRead, [this, raw, &answered] {
                if (!raw->canReadLine())
                    return;
                ++answered;
                raw->abort();
                QTimer::singleShot(
                    0, raw, [this, raw] { raw->connectToHost(QHostAddress::LocalHost, port()); });
            });
            raw->connectToHost(QHostAddress::LocalHost, port());
            sockets.push_back(std::move(socket));
        }
        waitFor([] { return false; }, phaseMs);
        for (auto& socket : sockets) {
            socket->disconnect();
            socket->abort();
        }
        std::printf("  (login storm: %d answers)\n", answered);
    }

    void socketStorm()
    {
        std::vector<std::unique_ptr<QWebSocket>> sockets;
        int connected = 0;
        QElapsedTimer timer;
        timer.start();
        for (int i = 0; i < 2000 && timer.elapsed() < phaseMs; ++i) {
            auto socket = std::make_unique<QWebSocket>();
            QObject::connect(socket.get(), &QWebSocket::connected, [&connected] { ++connected; });
            socket->open(QUrl(wsUrl(port(), hostile)));
            sockets.push_back(std::move(socket));
            // At most 100 opening at once.
            waitFor([&] { return i + 1 - connected < 100 || timer.elapsed() >= phaseMs; }, phaseMs);
        }
        waitFor([&] { return timer.elapsed() >= phaseMs; }, phaseMs);
        int stillOpen = 0;
        for (const auto& socket : sockets)
            stillOpen += socket->state() == QAbstractSocket::ConnectedState ? 1 : 0;
        std::printf("  (socket storm: %zu opened, %d connected, %d still open)\n", sockets.size(),
                    connected, stillOpen);
    }

    void tinyFrames()
    {
        auto sender = openSession(hostile);
        QStringList lines;
        for (int i = 0; i < 1000; ++i)
            lines << (i % 3 == 0   ? QStringLiteral("x")
                      : i % 3 == 1 ? QStringLiteral("{}")
                                   : frame(QStringLiteral("typing"), accomplice.id, QString()));
        const QString message = lines.join('\n');
        QElapsedTimer timer;
        timer.start();
        for (int sent = 0; sent < 100000 && timer.elapsed() < phaseMs;) {
            if (sender->bytesToWrite() < 1024 * 1024) {
                sender->sendTextMessage(message);
                ++sent;
            }
            QCoreApplication::processEvents(QEventLoop::AllEvents, 2);
        }
    }
};

// New users each cycle: register, connect, 20 chat messages to a partner each, leave.
void loadCycle(TestServer& server, QNetworkAccessManager& manager, int cycle, int users)
{
    std::vector<Account> accounts;
    for (int i = 0; i < users; ++i)
        accounts.push_back(registerAccount(manager, server.baseUrl(),
                                           QStringLiteral("cycle%1-%2").arg(cycle).arg(i)));
    std::vector<std::unique_ptr<QWebSocket>> sockets;
    int connected = 0;
    qint64 delivered = 0;
    for (const Account& account : accounts) {
        auto socket = std::make_unique<QWebSocket>();
        QObject::connect(socket.get(), &QWebSocket::connected, [&connected] { ++connected; });
        QObject::connect(socket.get(), &QWebSocket::textMessageReceived,
                         [&delivered](const QString& text) {
                             if (text.contains(QStringLiteral("\"chat-relay\"")))
                                 ++delivered;
                         });
        socket->open(QUrl(wsUrl(server.port(), account)));
        sockets.push_back(std::move(socket));
    }
    waitFor([&] { return connected == users; }, 60000);
    const int perUser = 20;
    for (int round = 0; round < perUser; ++round) {
        for (int i = 0; i < users; ++i) {
            const Account& partner = accounts[size_t(i ^ 1) % accounts.size()];
            sockets[size_t(i)]->sendTextMessage(frame(QStringLiteral("typing"), partner.id, {}));
            sockets[size_t(i)]->sendTextMessage(frame(QStringLiteral("chat-relay"), partner.id,
                                                      QStringLiteral("第%1条").arg(round)));
        }
        QCoreApplication::processEvents();
    }
    waitFor([&] { return delivered >= qint64(users) * perUser; }, 60000);
    for (auto& socket : sockets)
        socket->close();
    waitFor(
        [&] {
            return std::all_of(sockets.begin(), sockets.end(), [](const auto& s) {
                return s->state() == QAbstractSocket::UnconnectedState;
            });
        },
        30000);
    // Let the server finish the presence of everyone leaving.
    waitFor([] { return false; }, 1000);
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    QCommandLineParser parser;
    const QCommandLineOption phaseOption(QStringLiteral("phase-seconds"),
                                         QStringLiteral("Length of each hostile phase."),
                                         QStringLiteral("S"), QStringLiteral("8"));
    const QCommandLineOption cyclesOption(QStringLiteral("cycles"), QStringLiteral("Load cycles."),
                                          QStringLiteral("N"), QStringLiteral("3"));
    const QCommandLineOption usersOption(QStringLiteral("cycle-users"),
                                         QStringLiteral("Users per load cycle."),
                                         QStringLiteral("U"), QStringLiteral("500"));
    const QCommandLineOption phasesOption(QStringLiteral("phases"),
                                          QStringLiteral("Hostile phases to run (default: all)."),
                                          QStringLiteral("a,b,..."));
    parser.addOptions({phaseOption, phasesOption, cyclesOption, usersOption});
    parser.addHelpOption();
    parser.process(app);
    const int phaseMs = qBound(1, parser.value(phaseOption).toInt(), 60) * 1000;
    const int cycles = qBound(0, parser.value(cyclesOption).toInt(), 10);
    const int cycleUsers = qBound(2, parser.value(usersOption).toInt(), 2000) & ~1;
    const QStringList chosen =
        parser.value(phasesOption).split(QLatin1Char(','), Qt::SkipEmptyParts);

    // Room for the socket storm.
    rlimit files{};
    getrlimit(RLIMIT_NOFILE, &files);
    files.rlim_cur = files.rlim_max;
    setrlimit(RLIMIT_NOFILE, &files);

    g_clock.start();
    if (qEnvironmentVariableIsEmpty("QUORRA_SERVER_BIN"))
        qputenv("QUORRA_SERVER_BIN", QUORRA_SERVER_PATH);
    TestServer server;
    if (!server.start()) {
        std::fprintf(stderr, "quorra-server did not start\n");
        return 1;
    }
    const qint64 pid = server.processId();
    QNetworkAccessManager manager;
    const Account a = registerAccount(manager, server.baseUrl(), QStringLiteral("honest-a"));
    const Account b = registerAccount(manager, server.baseUrl(), QStringLiteral("honest-b"));
    Bench bench{server, manager,
                registerAccount(manager, server.baseUrl(), QStringLiteral("hostile")),
                registerAccount(manager, server.baseUrl(), QStringLiteral("accomplice")), phaseMs};
    if (a.token.isEmpty() || b.token.isEmpty() || bench.hostile.token.isEmpty()) {
        std::fprintf(stderr, "registration failed\n");
        return 1;
    }

    QThread honestThread;
    HonestPair honest(server.port(), a, b);
    honest.moveToThread(&honestThread);
    honestThread.start();
    QMetaObject::invokeMethod(&honest, [&honest] { honest.start(); });
    waitFor([&] { return honest.ready.load(); }, 10000);

    struct Phase {
        const char* name;
        std::function<void()> run;
    };
    const std::vector<Phase> phases = {
        {"idle", [&] { waitFor([] { return false; }, phaseMs / 2); }},
        {"flood", [&] { bench.flood(); }},
        {"backlog", [&] { bench.backlog(); }},
        {"slow-reader", [&] { bench.slowReader(); }},
        {"login-storm", [&] { bench.loginStorm(); }},
        {"socket-storm", [&] { bench.socketStorm(); }},
        {"tiny-frames", [&] { bench.tinyFrames(); }},
    };
    std::printf("hostile benchmark: %d s per phase\n", phaseMs / 1000);
    std::printf("%-13s %8s %10s %10s %10s %6s %12s\n", "phase", "trips", "p50 ms", "p99 ms",
                "max ms", "lost", "server RSS");
    double worstP99 = 0;
    qint64 worstRss = 0;
    for (size_t i = 0; i < phases.size(); ++i) {
        if (!chosen.isEmpty() && !chosen.contains(QLatin1String(phases[i].name)))
            continue;
        honest.phase = int(i);
        phases[i].run();
        const qint64 rss = rssKiB(pid);
        const auto samples = honest.of(int(i));
        const double p99 = percentile(samples, 0.99);
        worstP99 = std::max(worstP99, p99);
        worstRss = std::max(worstRss, rss);
        std::printf("%-13s %8zu %10.2f %10.2f %10.2f %6d %9.1f MB\n", phases[i].name,
                    samples.size(), percentile(samples, 0.5), p99, percentile(samples, 1.0),
                    honest.lost.exchange(0), double(rss) / 1024.0);
        std::fflush(stdout);
        // Settle between phases, outside the figures.
        honest.phase = -1;
        waitFor([] { return false; }, 1000);
    }
    std::printf("HOSTILE SUMMARY: worst honest p99 %.2f ms, largest server RSS %.1f MB\n", worstP99,
                double(worstRss) / 1024.0);
    QMetaObject::invokeMethod(&honest, [&honestThread] { honestThread.quit(); });
    honestThread.wait();

    if (cycles > 0) {
        std::printf("load cycles: %d users each, new users every cycle\n", cycleUsers);
        for (int cycle = 1; cycle <= cycles; ++cycle) {
            const double cpuBefore = cpuSeconds(pid);
            QElapsedTimer timer;
            timer.start();
            loadCycle(server, manager, cycle, cycleUsers);
            std::printf("CYCLE %d: server RSS %.1f MB, server CPU %.2f s, wall %.1f s\n", cycle,
                        double(rssKiB(pid)) / 1024.0, cpuSeconds(pid) - cpuBefore,
                        double(timer.elapsed()) / 1000.0);
            std::fflush(stdout);
        }
    }
    return 0;
}
