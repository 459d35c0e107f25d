// Throughput of the end-to-end seals: file seals of a 16 MiB buffer against plain
// EVP AES-256-GCM on the same buffer, and text messages of 1 KiB per second.
// Build in a Release folder; prints figures, asserts nothing about speed.

#include "services/e2e_encryption.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <plugins/memory_preference_store.h>
#include <plugins/plugin_registry.h>

namespace {

constexpr qsizetype bufferSize = 16 * 1024 * 1024;
constexpr int rounds = 15;

template <class T> T run(QCoro::Task<T> task)
{
    return QCoro::waitFor(std::move(task));
}

double mibPerSecond(qsizetype bytes, qint64 nanoseconds)
{
    return double(bytes) / (1024.0 * 1024.0) / (double(nanoseconds) / 1e9);
}

// Plain EVP seal and open of the same layout.
struct RawGcm {
    unsigned char key[32];
    unsigned char nonce[12];
    EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr);

    RawGcm()
    {
        RAND_bytes(key, sizeof key);
        RAND_bytes(nonce, sizeof nonce);
    }
    ~RawGcm() { EVP_CIPHER_free(cipher); }

    // sealed: n + 16 bytes (ciphertext || tag), opened: n bytes.
    bool roundTrip(const QByteArray& plain, unsigned char* sealed, unsigned char* opened)
    {
        const auto* in = reinterpret_cast<const unsigned char*>(plain.constData());
        const int n = int(plain.size());
        int len = 0;
        EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
        bool ok = EVP_EncryptInit_ex2(ctx, cipher, key, nonce, nullptr) == 1 &&
                  EVP_EncryptUpdate(ctx, sealed, &len, in, n) == 1 &&
                  EVP_EncryptFinal_ex(ctx, sealed + n, &len) == 1 &&
                  EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, 16, sealed + n) == 1;
        EVP_CIPHER_CTX_free(ctx);
        ctx = EVP_CIPHER_CTX_new();
        ok = ok && EVP_DecryptInit_ex2(ctx, cipher, key, nonce, nullptr) == 1 &&
             EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, 16, sealed + n) == 1 &&
             EVP_DecryptUpdate(ctx, opened, &len, sealed, n) == 1 &&
             EVP_DecryptFinal_ex(ctx, opened + n, &len) == 1;
        EVP_CIPHER_CTX_free(ctx);
        return ok;
    }
};

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    E2EEncryption alice;
    E2EEncryption bob;
    for (E2EEncryption* user : {&alice, &bob}) {
        PluginRegistry::instance().registerPlugin<PreferenceStore>(
            "shared_preferences", std::make_shared<MemoryPreferenceStore>());
        run(user->init());
    }
    run(alice.deriveSessionKey("bob", run(bob.getPublicKeyBase64())));
    run(bob.deriveSessionKey("alice", run(alice.getPublicKeyBase64())));

    QByteArray buffer(bufferSize, Qt::Uninitialized);
    RAND_bytes(reinterpret_cast<unsigned char*>(buffer.data()), int(buffer.size()));
    RawGcm raw;
    const auto reusedSealed = std::make_unique<unsigned char[]>(bufferSize + 16);
    const auto reusedOpened = std::make_unique<unsigned char[]>(bufferSize);

    // Interleave the variants so that frequency changes hit all alike; keep the best
    // round of each.
    qint64 bestRaw = std::numeric_limits<qint64>::max();
    qint64 bestRawFresh = std::numeric_limits<qint64>::max();
    qint64 bestKept = std::numeric_limits<qint64>::max();
    qint64 bestMoved = std::numeric_limits<qint64>::max();
    QElapsedTimer timer;
    for (int i = 0; i < rounds; ++i) {
        // Output buffers allocated once and reused: the cipher alone.
        timer.start();
        const bool rawOk = raw.roundTrip(buffer, reusedSealed.get(), reusedOpened.get());
        bestRaw = std::min(bestRaw, timer.nsecsElapsed());
        if (!rawOk || std::memcmp(reusedOpened.get(), buffer.constData(), bufferSize) != 0) {
            std::fprintf(stderr, "raw EVP round trip failed\n");
            return EXIT_FAILURE;
        }

        // Fresh, uninitialised output buffers, as a function returning its result needs.
        timer.start();
        {
            const auto sealedOut = std::make_unique_for_overwrite<unsigned char[]>(bufferSize + 16);
            const auto openedOut = std::make_unique_for_overwrite<unsigned char[]>(bufferSize);
            raw.roundTrip(buffer, sealedOut.get(), openedOut.get());
        }
        bestRawFresh = std::min(bestRawFresh, timer.nsecsElapsed());

        // The caller keeps its buffer: each step writes a new one.
        timer.start();
        auto sealed = run(alice.encryptBytes("bob", buffer));
        auto opened = run(bob.decryptBytes("alice", *sealed));
        bestKept = std::min(bestKept, timer.nsecsElapsed());
        if (!opened || *opened != buffer) {
            std::fprintf(stderr, "round trip failed\n");
            return EXIT_FAILURE;
        }
        sealed.reset();
        opened.reset();

        // The caller hands its buffer over: sealed and opened in place.
        QByteArray own = buffer;
        own.detach();
        timer.start();
        sealed = run(alice.encryptBytes("bob", std::move(own)));
        opened = run(bob.decryptBytes("alice", std::move(*sealed)));
        bestMoved = std::min(bestMoved, timer.nsecsElapsed());
        if (!opened || *opened != buffer) {
            std::fprintf(stderr, "in-place round trip failed\n");
            return EXIT_FAILURE;
        }
    }
    // A round trip moves the buffer through the cipher twice.
    const double rawRate = mibPerSecond(2 * bufferSize, bestRaw);
    const auto line = [&](const char* what, qint64 best) {
        const double rate = mibPerSecond(2 * bufferSize, best);
        std::printf("%-52s %8.1f MiB/s  ratio %.2f\n", what, rate, rate / rawRate);
    };
    line("16 MiB raw EVP AES-256-GCM, buffers reused", bestRaw);
    line("16 MiB raw EVP AES-256-GCM, fresh output buffers", bestRawFresh);
    line("16 MiB encryptBytes+decryptBytes, caller keeps input", bestKept);
    line("16 MiB encryptBytes+decryptBytes, input handed over", bestMoved);

    const QString text = QString(1024, QLatin1Char('a'));
    int messages = 0;
    timer.start();
    while (timer.elapsed() < 1000) {
        const QString sealedText = run(alice.encrypt("bob", text));
        if (run(bob.decrypt("alice", sealedText)) != text) {
            std::fprintf(stderr, "text round trip failed\n");
            return EXIT_FAILURE;
        }
        ++messages;
    }
    std::printf("1 KiB text encrypt+decrypt: %.0f round trips per second\n",
                messages / (double(timer.nsecsElapsed()) / 1e9));
    return EXIT_SUCCESS;
}
