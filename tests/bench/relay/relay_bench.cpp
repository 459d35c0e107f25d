// K WebSocket clients push N "chat-relay" frames through quorra-server (each
// client to the next one) and, in the same run, through a bare QWebSocket echo
// server (each client to itself). Prints frames per second and the p50/p99 time
// from send to delivery for both, and their ratio.
//
//   relay_bench [--clients K] [--frames N] [--window W]
//   relay_bench --echo-server PORT      (used internally)

#include "test_server.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QProcess>
#include <QTcpSocket>
#include <QThread>
#include <QTimer>
#include <QWebSocket>
#include <QWebSocketServer>
#include <algorithm>
#include <cstdio>
#include <memory>
#include <vector>

namespace {

// One clock for both ends: the send time is written into each frame and the arrival time is read
// from this same clock, so a latency is a plain difference; main starts it before any load runs.
QElapsedTimer g_clock;

// One load run: the wall time of the run and one latency in nanoseconds for each frame that came
// back.
struct Result {
    double seconds = 0;
    std::vector<qint64> latencies; // nanoseconds
    // Counts only delivered frames, e.g. 100000 latencies over 2.5 s gives 40000 frames/s.
    double framesPerSecond() const { return double(latencies.size()) / seconds; }
    double percentileMs(double p) const
    {
        if (latencies.empty())
            return 0;
        std::vector<qint64> sorted = latencies;
        // The rank is p times the count, capped at the last slot, e.g. 1000 latencies at p = 0.99
        // gives index 990. nth_element on the copy then puts the value a full sort would put
        // there, without sorting the rest.
        const size_t index = std::min(sorted.size() - 1, size_t(p * double(sorted.size())));
        std::nth_element(sorted.begin(), sorted.begin() + qsizetype(index), sorted.end());
        return double(sorted[index]) / 1e6;
    }
};

// A text message of the size of a real one: the wire form of a text message as
// the payload string, with the sender index and send time in its content.
QString chatFrame(const QString& to, int sender, qint64 sentNs)
{
    // The "#S<sender>#T<ns>#" marker is what readMarker parses on arrival; the Chinese sentence is
    // filler so the frame has a real message's length.
    const QString content =
        QStringLiteral("#S%1#T%2# 今天下午三点开会，记得带上周报。").arg(sender).arg(sentNs);
    QJsonObject message{{"id", "3f2b8c1e-6f0a-4c55-9d1e-0b7a5e2c9a41"},
                        {"from", "sender"},
                        {"to", to},
                        {"group_id", QJsonValue::Null},
                        {"content", content},
                        {"msg_type", "text"},
                        {"timestamp", double(1760000000000)},
                        {"status", "sent"},
                        {"file_name", QJsonValue::Null},
                        {"file_size", QJsonValue::Null},
                        {"file_url", QJsonValue::Null},
                        {"mime_type", QJsonValue::Null},
                        {"audio_duration", QJsonValue::Null}};
    // The whole message is serialised to a string and carried as the "payload" string field, so it
    // is JSON-encoded twice inside the frame.
    const QString payload =
        QString::fromUtf8(QJsonDocument(message).toJson(QJsonDocument::Compact));
    const QJsonObject frame{{"type", "chat-relay"}, {"to", to}, {"payload", payload}};
    return QString::fromUtf8(QJsonDocument(frame).toJson(QJsonDocument::Compact));
}

// Reads the "#S<sender>#T<ns>#" marker of a delivered frame.
bool readMarker(const QString& text, int& sender, qint64& sentNs)
{
    // On "#S3#T1500# …": s = 0, then t = 3 and end = 9, so the sender is "3" and the send time is
    // "1500". The '#' and the digits survive the escaped payload unchanged.
    const qsizetype s = text.indexOf(QStringLiteral("#S"));
    if (s < 0)
        return false;
    // The search for t starts from s, so "#T" is only found after the sender part.
    const qsizetype t = text.indexOf(QStringLiteral("#T"), s);
    const qsizetype end = text.indexOf(QLatin1Char('#'), t + 2);
    if (t < 0 || end < 0)
        return false;
    sender = QStringView(text).mid(s + 2, t - s - 2).toInt();
    sentNs = QStringView(text).mid(t + 2, end - t - 2).toLongLong();
    return true;
}

// Sends `total` frames, at most `window` in flight per client, and waits for all.
Result runLoad(const std::vector<std::unique_ptr<QWebSocket>>& sockets, const QStringList& targets,
               int total, int window)
{
    // The frames are split evenly, and the first total % clients clients get one extra; e.g.
    // 100002 frames over 50 clients gives 2000 each, with clients 0 and 1 sending 2001.
    const int clients = int(sockets.size());
    std::vector<int> toSend(size_t(clients), total / clients);
    for (int i = 0; i < total % clients; ++i)
        ++toSend[size_t(i)];
    std::vector<int> inFlight(size_t(clients), 0);
    Result result;
    result.latencies.reserve(size_t(total));
    QEventLoop loop;

    // Tops client i back up to `window` frames in flight while it still has frames left, stamping
    // each frame at the moment it is sent.
    auto pump = [&](int i) {
        while (inFlight[size_t(i)] < window && toSend[size_t(i)] > 0) {
            sockets[size_t(i)]->sendTextMessage(chatFrame(targets[i], i, g_clock.nsecsElapsed()));
            ++inFlight[size_t(i)];
            --toSend[size_t(i)];
        }
    };
    std::vector<QMetaObject::Connection> connections;
    // Every socket gets a handler, but a frame is credited to the sender named in its marker, not
    // to the socket that received it: in the relay, client i's frames arrive on client i+1.
    for (int j = 0; j < clients; ++j) {
        connections.push_back(QObject::connect(
            sockets[size_t(j)].get(), &QWebSocket::textMessageReceived, &loop,
            [&](const QString& text) {
                int sender = 0;
                qint64 sentNs = 0;
                // Text without a valid marker is not counted, so other messages from the server do
                // not end the run.
                if (!readMarker(text, sender, sentNs) || sender < 0 || sender >= clients)
                    return;
                result.latencies.push_back(g_clock.nsecsElapsed() - sentNs);
                --inFlight[size_t(sender)];
                // Each arrival frees one slot of the sender's window and at once sends that
                // sender's next frame.
                pump(sender);
                if (int(result.latencies.size()) == total)
                    loop.quit();
            }));
    }
    // A 300 s cap: if frames are lost, the loop ends anyway and the result holds only the frames
    // that arrived.
    QTimer::singleShot(300000, &loop, &QEventLoop::quit);
    const qint64 start = g_clock.nsecsElapsed();
    // The first windows go out before exec; from then on, each send happens only in the handler.
    for (int i = 0; i < clients; ++i)
        pump(i);
    loop.exec();
    result.seconds = double(g_clock.nsecsElapsed() - start) / 1e9;
    // The handlers capture this call's locals by reference, so they are dropped before the return;
    // a late frame from the warm-up would otherwise reach freed locals in the next run.
    for (const auto& connection : connections)
        QObject::disconnect(connection);
    return result;
}

// Opens one socket per URL and keeps each one even if it fails; returns true only if all of them
// connected within 20 s.
bool openAll(std::vector<std::unique_ptr<QWebSocket>>& sockets, const QStringList& urls)
{
    int open = 0;
    QEventLoop loop;
    for (const QString& url : urls) {
        auto socket = std::make_unique<QWebSocket>();
        QObject::connect(socket.get(), &QWebSocket::connected, &loop, [&] {
            if (++open == urls.size())
                loop.quit();
        });
        socket->open(QUrl(url));
        sockets.push_back(std::move(socket));
    }
    QTimer::singleShot(20000, &loop, &QEventLoop::quit);
    loop.exec();
    return open == urls.size();
}

// Blocks in a local loop until the reply finishes. A reply without the fields gives an empty id
// and token, and main checks for the empty id.
QString registerUser(QNetworkAccessManager& manager, const QString& base, const QString& name,
                     QString& token)
{
    QNetworkRequest request(QUrl(base + QStringLiteral("/api/register")));
    request.setHeader(QNetworkRequest::ContentTypeHeader, QStringLiteral("application/json"));
    QNetworkReply* reply = manager.post(
        request, QJsonDocument(QJsonObject{{"username", name}, {"password", "bench-password"}})
                     .toJson(QJsonDocument::Compact));
    QEventLoop loop;
    QObject::connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
    loop.exec();
    const QJsonObject object = QJsonDocument::fromJson(reply->readAll()).object();
    reply->deleteLater();
    token = object.value(QStringLiteral("token")).toString();
    return object.value(QStringLiteral("user_id")).toString();
}

void print(const char* name, const Result& result)
{
    std::printf("%-14s %9.0f frames/s   p50 %7.3f ms   p99 %7.3f ms   (%zu frames in %.2f s)\n",
                name, result.framesPerSecond(), result.percentileMs(0.50),
                result.percentileMs(0.99), result.latencies.size(), result.seconds);
}

// Child-process mode: each text message is sent back unchanged on the socket it came in on.
int runEchoServer(quint16 port)
{
    QWebSocketServer server(QStringLiteral("echo"), QWebSocketServer::NonSecureMode);
    if (!server.listen(QHostAddress::LocalHost, port))
        return 1;
    QObject::connect(&server, &QWebSocketServer::newConnection, &server, [&server] {
        while (QWebSocket* socket = server.nextPendingConnection()) {
            // Made a child of the server, so the sockets are freed with it; a disconnected socket
            // is deleted earlier.
            socket->setParent(&server);
            QObject::connect(socket, &QWebSocket::textMessageReceived, socket,
                             [socket](const QString& text) { socket->sendTextMessage(text); });
            QObject::connect(socket, &QWebSocket::disconnected, socket, &QObject::deleteLater);
        }
    });
    return QCoreApplication::exec();
}

// Up to 100 attempts, each a connect of up to 100 ms plus a 50 ms pause, so about 15 s at most
// before giving up.
bool waitForPort(quint16 port)
{
    for (int i = 0; i < 100; ++i) {
        QTcpSocket probe;
        probe.connectToHost(QHostAddress::LocalHost, port);
        if (probe.waitForConnected(100))
            return true;
        QThread::msleep(50);
    }
    return false;
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    QCommandLineParser parser;
    const QCommandLineOption clientsOption(QStringLiteral("clients"), QStringLiteral("Clients."),
                                           QStringLiteral("K"), QStringLiteral("50"));
    const QCommandLineOption framesOption(QStringLiteral("frames"), QStringLiteral("Frames."),
                                          QStringLiteral("N"), QStringLiteral("100000"));
    const QCommandLineOption windowOption(QStringLiteral("window"),
                                          QStringLiteral("Frames in flight per client."),
                                          QStringLiteral("W"), QStringLiteral("16"));
    const QCommandLineOption echoOption(QStringLiteral("echo-server"),
                                        QStringLiteral("Run as the echo server."),
                                        QStringLiteral("port"));
    parser.addOptions({clientsOption, framesOption, windowOption, echoOption});
    parser.addHelpOption();
    parser.process(app);
    if (parser.isSet(echoOption))
        return runEchoServer(quint16(parser.value(echoOption).toUInt()));

    // At least two clients, so that client i+1 is never client i itself. With frames at least
    // equal to clients, the measured run gives every client one frame or more.
    const int clients = qMax(2, parser.value(clientsOption).toInt());
    const int frames = qMax(clients, parser.value(framesOption).toInt());
    const int window = qMax(1, parser.value(windowOption).toInt());
    g_clock.start();
    // The compile-time server path is used only when the environment does not name a binary
    // already.
    if (qEnvironmentVariableIsEmpty("QUORRA_SERVER_BIN"))
        qputenv("QUORRA_SERVER_BIN", QUORRA_SERVER_PATH);

    // quorra-server: client i sends to client i+1.
    TestServer server;
    if (!server.start()) {
        std::fprintf(stderr, "quorra-server did not start\n");
        return 1;
    }
    QNetworkAccessManager manager;
    QStringList ids, urls;
    for (int i = 0; i < clients; ++i) {
        QString token;
        ids << registerUser(manager, server.baseUrl(), QStringLiteral("bench-%1").arg(i), token);
        // Each socket logs in with its own user's token in the query.
        urls << QStringLiteral("ws://127.0.0.1:%1/ws?token=%2").arg(server.port()).arg(token);
    }
    std::vector<std::unique_ptr<QWebSocket>> relaySockets;
    // An empty id means that registration failed.
    if (ids.contains(QString()) || !openAll(relaySockets, urls)) {
        std::fprintf(stderr, "could not open the sessions\n");
        return 1;
    }
    QStringList relayTargets;
    for (int i = 0; i < clients; ++i)
        relayTargets << ids[(i + 1) % clients];
    // A tenth of the frames as warm-up; its result is discarded.
    runLoad(relaySockets, relayTargets, frames / 10, window); // warm-up
    const Result relay = runLoad(relaySockets, relayTargets, frames, window);

    // The bare echo server in its own process: client i sends to itself.
    const quint16 echoPort = TestServer::freePort();
    QProcess echo;
    // Runs this same executable again with --echo-server, so the baseline is in a separate
    // process, as quorra-server is.
    echo.start(QCoreApplication::applicationFilePath(),
               {QStringLiteral("--echo-server"), QString::number(echoPort)});
    if (!echo.waitForStarted() || !waitForPort(echoPort)) {
        std::fprintf(stderr, "echo server did not start\n");
        return 1;
    }
    std::vector<std::unique_ptr<QWebSocket>> echoSockets;
    QStringList echoUrls;
    for (int i = 0; i < clients; ++i)
        echoUrls << QStringLiteral("ws://127.0.0.1:%1/").arg(echoPort);
    if (!openAll(echoSockets, echoUrls)) {
        std::fprintf(stderr, "could not open the echo sessions\n");
        return 1;
    }
    // The "to" field only shapes the text; the frame comes back on the socket that sent it, and
    // the marker still names that sender.
    const QStringList echoTargets = ids; // the text only; the echo server ignores it
    runLoad(echoSockets, echoTargets, frames / 10, window);
    const Result baseline = runLoad(echoSockets, echoTargets, frames, window);
    echo.kill();
    echo.waitForFinished();

    std::printf("relay benchmark: %d clients, %d chat-relay frames, %d in flight per client\n",
                clients, frames, window);
    print("quorra-server", relay);
    print("raw echo", baseline);
    // The ratio is relay over echo throughput, e.g. 20000 against 80000 frames/s prints 0.25.
    std::printf("RELAY SUMMARY: quorra-server %.0f frames/s (p50 %.3f ms, p99 %.3f ms); raw "
                "QWebSocket echo %.0f frames/s (p50 %.3f ms, p99 %.3f ms); ratio %.2f\n",
                relay.framesPerSecond(), relay.percentileMs(0.50), relay.percentileMs(0.99),
                baseline.framesPerSecond(), baseline.percentileMs(0.50),
                baseline.percentileMs(0.99), relay.framesPerSecond() / baseline.framesPerSecond());
    return 0;
}
