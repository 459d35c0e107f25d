// Upload and download of a 50 MiB file (the largest a message carries; a download
// past it is refused) through quorra-server on loopback, plain and
// sealed for a peer: throughput each way, the sealed/plain ratio, and the client's
// peak resident memory per operation (the peak is reset before each one). Uploads go
// through ChatService::uploadFile, downloads through the transfers into a file (as
// saving does); the download into memory (downloadDecryptedFile, which hands the
// whole file back) is measured beside it.
//
// Usage: bench_files [--size-mib N] [--runs N]
// QUORRA_SERVER_BIN names the server (default: <build>/server/quorra-server next to
// this program's build folder).

#include "services/api_client.h"
#include "services/auth_service.h"
#include "services/chat_service.h"
#include "services/database_service.h"
#include "services/e2e_encryption.h"
#include "services/transfers/transfers.h"
#include "test_server.h"

#include "bench_memory.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QPointer>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <algorithm>
#include <cstdio>
#include <plugins/memory_preference_store.h>
#include <plugins/plugin_registry.h>
#include <plugins/sqlite_database.h>
#include <vector>

namespace {

// Bytes per MiB, as a double so that divisions stay fractional.
constexpr double MiB = 1024.0 * 1024.0;

// Blocks until the coroutine task finishes and returns its result.
template <class T> T await(QCoro::Task<T>&& task)
{
    return QCoro::waitFor(std::move(task));
}

// One measured operation: duration, peak resident memory (VmHWM) and resident memory just before
// it (VmRSS), both in MiB.
struct Sample {
    double seconds = 0;
    double peakMiB = 0;
    double baseMiB = 0;
};

// Drops debug messages and passes every other kind to stderr.
void quietMessages(QtMsgType type, const QMessageLogContext&, const QString& message)
{
    if (type != QtDebugMsg)
        std::fprintf(stderr, "%s\n", qPrintable(message));
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    int sizeMiB = 50;
    int runs = 3;
    const QStringList args = app.arguments();
    // `i + 1 < size` ensures each option has a value after it. The size is not clamped; runs is at
    // least 1.
    for (int i = 1; i + 1 < args.size(); ++i) {
        if (args[i] == "--size-mib")
            sizeMiB = args[i + 1].toInt();
        else if (args[i] == "--runs")
            runs = std::max(1, args[i + 1].toInt());
    }
    // With no server named in the environment, a path relative to this program's folder is used,
    // with ".." resolved by cleanPath.
    if (qEnvironmentVariableIsEmpty("QUORRA_SERVER_BIN")) {
        const QString guess =
            QDir(QCoreApplication::applicationDirPath()).filePath("../../../server/quorra-server");
        qputenv("QUORRA_SERVER_BIN", QDir::cleanPath(guess).toUtf8());
    }

    TestServer server;
    if (!server.start()) {
        std::fprintf(stderr, "cannot start quorra-server (%s)\n",
                     qPrintable(TestServer::serverBinary()));
        return 1;
    }
    QTemporaryDir dataDir;
    qputenv("QUORRA_DATA_DIR", dataDir.path().toUtf8());
    // Both plugins are registered before any service below is created.
    PluginRegistry::instance().registerPlugin<PreferenceStore>(
        QStringLiteral("SharedPreferencesPlugin"), std::make_shared<MemoryPreferenceStore>());
    PluginRegistry::instance().registerPlugin<SqlitePlugin>(QStringLiteral("SqflitePlugin"),
                                                            std::make_shared<NativeSqlitePlugin>());
    qInstallMessageHandler(quietMessages); // the per-file "[E2E] ..." lines

    AuthService auth;
    // A result that converts to true is treated as a failure and ends the benchmark.
    if (await(auth.registerUser(QStringLiteral("alice"), QStringLiteral("pw1234")))) {
        std::fprintf(stderr, "cannot register\n");
        return 1;
    }
    // The peer exists on the server only; alice derives its session key from the
    // public key registered for it.
    QByteArray peerKey(32, Qt::Uninitialized);
    // 32 random bytes, filled as 8 quint32 words, are registered in base64 as the peer's public
    // key.
    QRandomGenerator::global()->fillRange(reinterpret_cast<quint32*>(peerKey.data()), 8);
    ApiClient api;
    const HttpResult peer = await(api.registerUser(QStringLiteral("bob"), QStringLiteral("pw1234"),
                                                   QString::fromLatin1(peerKey.toBase64())));
    const QString peerId =
        QString::fromStdString(ApiClient::parseObject(peer.body)["user_id"].get<std::string>());

    ChatService chat;
    chat.updateAuth(&auth);
    chat.disconnect(); // HTTP only: no WebSocket session
    // The session key with the peer is derived from the same base64 key sent to the server.
    await(chat._e2e()->deriveSessionKey(peerId, QString::fromLatin1(peerKey.toBase64())));

    const QString path = dataDir.filePath(QStringLiteral("payload.bin"));
    {
        // The payload of sizeMiB random bytes is written once and reused for every run. fillRange
        // takes size/4 words because each word is 4 bytes.
        QByteArray bytes(qsizetype(sizeMiB) * 1024 * 1024, Qt::Uninitialized);
        QRandomGenerator::global()->fillRange(reinterpret_cast<quint32*>(bytes.data()),
                                              bytes.size() / 4);
        QFile file(path);
        if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size())
            return 1;
    }
    // An empty optional peer makes the upload plain.
    const std::optional<QString> noPeer; // and no open conversation: sent plain

    const QString downloads = dataDir.filePath(QStringLiteral("downloads"));
    QDir().mkpath(downloads);
    const qsizetype fileBytes = qsizetype(sizeMiB) * 1024 * 1024;
    // Each array is indexed by `sealed`: 0 for plain, 1 for sealed.
    std::vector<Sample> up[2], down[2], memory[2];
    for (int run = 0; run < runs; ++run) {
        // Plain and sealed alternate within each run, so both see similar conditions.
        for (int sealed = 0; sealed < 2; ++sealed) {
            Sample u;
            // RSS is read before the peak is reset; the VmHWM read after the operation then gives
            // the peak during it.
            u.baseMiB = statusMiB("VmRSS:");
            resetPeakRss();
            QElapsedTimer t;
            t.start();
            const auto reply =
                await(chat.uploadFile(path, QStringLiteral("payload.bin"),
                                      sealed ? std::optional<QString>(peerId) : noPeer));
            u.seconds = double(t.nsecsElapsed()) / 1e9;
            u.peakMiB = statusMiB("VmHWM:");
            // The server's reply must carry an "encrypted" flag equal to the requested mode,
            // otherwise the upload counts as failed.
            if (!reply || (*reply)["encrypted"].get<bool>() != bool(sealed)) {
                std::fprintf(stderr, "upload failed\n");
                return 1;
            }
            up[sealed].push_back(u);

            const QString url = QString::fromStdString((*reply)["url"].get<std::string>());
            Sample d;
            d.baseMiB = statusMiB("VmRSS:");
            resetPeakRss();
            t.restart();
            // Held through a QPointer so that, if the transfer object is deleted, the pointer
            // reads as null in the checks below.
            QPointer<Transfer> transfer = chat.transfers()->fetch(
                url, peerId, DownloadTarget::replacing(downloads, QStringLiteral("down.bin")),
                true);
            await(transfer->finishedTask());
            d.seconds = double(t.nsecsElapsed()) / 1e9;
            d.peakMiB = statusMiB("VmHWM:");
            // Success requires the done state and a written file of exactly the payload size.
            if (!transfer || transfer->state() != Transfer::State::done ||
                QFileInfo(transfer->path()).size() != fileBytes) {
                std::fprintf(stderr, "download failed: state %d, %lld bytes at %s (%s)\n",
                             transfer ? int(transfer->state()) : -1,
                             qint64(QFileInfo(transfer ? transfer->path() : QString()).size()),
                             qPrintable(transfer ? transfer->path() : QString()),
                             qPrintable(transfer ? transfer->diskError() : QString()));
                return 1;
            }
            down[sealed].push_back(d);

            Sample m;
            m.baseMiB = statusMiB("VmRSS:");
            resetPeakRss();
            t.restart();
            const auto bytes = await(chat.downloadDecryptedFile(url, peerId));
            m.seconds = double(t.nsecsElapsed()) / 1e9;
            m.peakMiB = statusMiB("VmHWM:");
            if (!bytes || bytes->size() != fileBytes) {
                std::fprintf(stderr, "download into memory failed\n");
                return 1;
            }
            memory[sealed].push_back(m);
        }
    }

    // The median is taken by duration, using the upper middle sample for an even count.
    const auto median = [](std::vector<Sample> v) {
        std::sort(v.begin(), v.end(),
                  [](const Sample& a, const Sample& b) { return a.seconds < b.seconds; });
        return v[v.size() / 2];
    };
    // Picks the sample with the largest rise from its own baseline; on ties the earlier sample is
    // kept.
    const auto maxPeak = [](const std::vector<Sample>& v) {
        Sample worst = v.front();
        for (const Sample& s : v)
            if (s.peakMiB - s.baseMiB > worst.peakMiB - worst.baseMiB)
                worst = s;
        return worst;
    };

    std::printf("file size: %d MiB, runs: %d (median time; largest peak rise)\n", sizeMiB, runs);
    std::printf("%-18s %10s %10s %12s %12s %12s\n", "operation", "seconds", "MiB/s", "RSS before",
                "peak RSS", "peak rise");
    double rate[3][2];
    for (int dir = 0; dir < 3; ++dir) {
        for (int sealed = 0; sealed < 2; ++sealed) {
            const auto& samples = dir == 0 ? up[sealed] : dir == 1 ? down[sealed] : memory[sealed];
            const Sample m = median(samples);
            const Sample p = maxPeak(samples);
            // Throughput is the file size over the median time. For example, 50 MiB in 0.5 s gives
            // 100 MiB/s.
            rate[dir][sealed] = sizeMiB / m.seconds;
            const char* names[] = {"upload", "download", "to memory"};
            const QString name =
                QStringLiteral("%1 %2").arg(names[dir], sealed ? "sealed" : "plain");
            std::printf("%-18s %10.3f %10.1f %10.1f M %10.1f M %10.1f M\n", qPrintable(name),
                        m.seconds, rate[dir][sealed], p.baseMiB, p.peakMiB, p.peakMiB - p.baseMiB);
        }
    }
    // A ratio below 1 means the sealed variant was slower than plain.
    std::printf("sealed/plain throughput: upload %.2f, download %.2f, to memory %.2f\n",
                rate[0][1] / rate[0][0], rate[1][1] / rate[1][0], rate[2][1] / rate[2][0]);
    return 0;
}
