/*
 * Tests the end-to-end encryption service: creating and storing the key pair through the
 * registered preference store, deriving a session key for each peer, and sealing and opening text
 * and bytes, including what is returned for unusable input. Each E2EEncryption picks up the store
 * that is registered when it first needs its key pair, so a test registers a fresh store just
 * before that first call. The three member instances get their keys once in initTestCase, and
 * later slots reuse them. Coroutine results go through run, which drives the event loop and
 * rethrows exceptions, and DiagnosticCapture records the log lines that each case must produce.
 */
#include "diagnostics.h"
#include "services/e2e_encryption.h"

#include <QCoro/QCoroTimer>
#include <QtTest>
#include <memory>
#include <plugins/memory_preference_store.h>
#include <plugins/plugin_registry.h>

namespace {

// QCoro::waitFor never returns when the task throws: catch inside, rethrow outside.
template <class T>
QCoro::Task<std::optional<T>> guarded(QCoro::Task<T> task, std::exception_ptr& error)
{
    // The task is awaited inside the try block, so an exception it throws lands in the catch block
    // instead of escaping the coroutine that waitFor drives.
    try {
        co_return co_await std::move(task);
    } catch (...) {
        error = std::current_exception();
    }
    // Only reached after a catch; run rethrows the stored exception before it ever reads this
    // empty optional.
    co_return std::nullopt;
}

// The void overload cannot return an optional of void, so it returns a dummy true and reports
// failure only through error.
QCoro::Task<bool> guarded(QCoro::Task<void> task, std::exception_ptr& error)
{
    try {
        co_await std::move(task);
    } catch (...) {
        error = std::current_exception();
    }
    co_return true;
}

template <class T> T run(QCoro::Task<T> task)
{
    std::exception_ptr error;
    // For a void task, result is that dummy bool and the if constexpr below never reads it.
    auto result = QCoro::waitFor(guarded(std::move(task), error));
    if (error)
        std::rethrow_exception(error);
    if constexpr (!std::is_void_v<T>)
        return std::move(*result);
}

// Replaces whatever store was registered before; an E2EEncryption that has not yet loaded its key
// pair will use this one.
std::shared_ptr<MemoryPreferenceStore> useNewStore()
{
    auto store = std::make_shared<MemoryPreferenceStore>();
    PluginRegistry::instance().registerPlugin<PreferenceStore>("shared_preferences", store);
    return store;
}

// Drops the four-character prefix and Base64-decodes the rest; this assumes the text really starts
// with that prefix.
QByteArray sealedBytesOf(const QString& text)
{
    return QByteArray::fromBase64(text.mid(4).toLatin1());
}

// The inverse of sealedBytesOf: it lets a test build sealed text from raw bytes it has altered or
// made up.
QString sealedText(const QByteArray& bytes)
{
    return "E2E:" + QString::fromLatin1(bytes.toBase64());
}

// A store that answers only after a turn of the event loop, like the keychain.
class SlowStore : public MemoryPreferenceStore {
public:
    // Both overrides wait on a 5 ms single-shot timer before doing the real work, so every read
    // and write suspends the caller; this lets overlapping init calls interleave in
    // overlappingInitsAgreeOnOnePair.
    QCoro::Task<std::optional<QString>> getString(QString key) override
    {
        QTimer timer;
        timer.setSingleShot(true);
        timer.start(5);
        co_await timer;
        co_return co_await MemoryPreferenceStore::getString(key);
    }
    QCoro::Task<bool> setString(QString key, QString value) override
    {
        QTimer timer;
        timer.setSingleShot(true);
        timer.start(5);
        co_await timer;
        co_return co_await MemoryPreferenceStore::setString(key, value);
    }
};

// A store whose secrets last only for this run, like the desktop store without a
// keychain.
class ForgetfulStore : public MemoryPreferenceStore {
public:
    // The only override: stored values stay in memory as usual, but the encryption service is told
    // that secrets will not outlast this run.
    bool secretsPersist() const override { return false; }
};

// RFC 7748's key pair of Alice.
const QString rfcPrivate = "dwfdEzIKpN08UxAdMmUyMz8GB5lxoQdroFr5aF10XLh=";
const QString rfcPublic = "hSDwCYkwp1R0i33ctD73Wg2/Og0mOBr066SpjqqbTmo=";

// Every write reports failure, so init cannot save a pair it has generated.
class RefusingStore : public MemoryPreferenceStore {
public:
    QCoro::Task<bool> setString(QString, QString) override { co_return false; }
};

} // namespace

// Slots run in declaration order and reuse the session keys set up in initTestCase; slots that
// register their own store do not touch alice, bob or mallory because those already hold their
// pairs.
class TestCrypto : public QObject {
    Q_OBJECT

    // Two users who have agreed on session keys with each other.
    E2EEncryption alice;
    E2EEncryption bob;
    // Someone else, with a session key for "bob" that is not bob's.
    E2EEncryption mallory;

private slots:
    // A new store before each first key request gives each of the three its own pair. The log must
    // show exactly one derivation line per call, in call order.
    void initTestCase()
    {
        useNewStore();
        const QString alicePublic = run(alice.getPublicKeyBase64());
        useNewStore();
        const QString bobPublic = run(bob.getPublicKeyBase64());
        useNewStore();
        const QString malloryPublic = run(mallory.getPublicKeyBase64());
        QVERIFY(alicePublic != bobPublic);

        DiagnosticCapture diagnostics;
        run(alice.deriveSessionKey("bob", bobPublic));
        run(bob.deriveSessionKey("alice", alicePublic));
        // Mallory derives its key for bob from alice's public key, not bob's, so the key it holds
        // under that name cannot match the one alice and bob share.
        run(mallory.deriveSessionKey("bob", alicePublic));
        QCOMPARE(diagnostics.lines(), QStringList({"[E2E] Derived session key for peer bob",
                                                   "[E2E] Derived session key for peer alice",
                                                   "[E2E] Derived session key for peer bob"}));
        QCOMPARE(alice.sessionKeys.value("bob").bytes, bob.sessionKeys.value("alice").bytes);
        QVERIFY(alice.sessionKeys.value("bob").bytes != mallory.sessionKeys.value("bob").bytes);
    }

    // Fixed keys from RFC 7748 and a value sealed by an independent implementation pin
    // the key agreement, the HKDF label and the sealed layout across installations.
    void knownAnswer()
    {
        // Writing both halves of a fixed pair into the store before the instance first needs a key
        // makes it load that pair instead of generating one, so the derived key and the decryption
        // below are fully determined.
        auto store = useNewStore();
        run(store->setString("e2e_private_key", "dwfdEzIKpN08UxAdMmUyMz8GB5lxoQdroFr5aF10XLh="));
        run(store->setString("e2e_public_key", "hSDwCYkwp1R0i33ctD73Wg2/Og0mOBr066SpjqqbTmo="));
        E2EEncryption e2e;
        run(e2e.deriveSessionKey("bob", "3p7bfXt9wbTTW2HC7OQ1Nz+DQ8hbeGdNrfx+FG+IK08="));
        const auto& key = e2e.sessionKeys.value("bob").bytes;
        QCOMPARE(QByteArray(reinterpret_cast<const char*>(key.data()), int(key.size())).toHex(),
                 QByteArray("479ba1918bc3887afda99988afe5a1774926f2e25e5d13e2420ad13fb237739e"));
        QCOMPARE(
            run(e2e.decrypt("bob", "E2E:AAECAwQFBgcICQoLfit91sWwRMEIwbXUM90FLPl7484Ac8OBfA==")),
            QString("岚讯 ok"));
    }

    void textRoundTrip_data()
    {
        QTest::addColumn<QString>("text");
        QTest::newRow("empty") << "";
        QTest::newRow("ascii") << "hello";
        QTest::newRow("chinese and emoji") << "你好，世界 👋🏽🇨🇳";
        QTest::newRow("leading byte order mark") << QString(QChar(0xFEFF)) + "x";
        QTest::newRow("long") << QString("岚").repeated(20000);
    }

    // Each row is sealed twice and opened twice, once through the coroutine and once through the
    // synchronous decryptNow on UTF-8 bytes, so both paths must agree.
    void textRoundTrip()
    {
        QFETCH(QString, text);
        const QString first = run(alice.encrypt("bob", text));
        const QString second = run(alice.encrypt("bob", text));
        QVERIFY(first.startsWith("E2E:"));
        QVERIFY(first != second); // fresh nonce every time
        // The sealed size is the UTF-8 length plus a fixed 28 bytes. For example, hello gives 5 +
        // 28 = 33, and the long row, with 20000 three-byte characters, gives 60028.
        QCOMPARE(sealedBytesOf(first).size(), text.toUtf8().size() + 28);
        QCOMPARE(run(bob.decrypt("alice", first)), text);
        QCOMPARE(run(bob.decrypt("alice", second)), text);
        const std::string utf8 = first.toStdString(); // as a received payload carries it
        QCOMPARE(bob.decryptNow("alice", std::string_view(utf8)), text);
    }

    // Rows without a diagnostic are either passed through untouched or rejected for length alone.
    // Rows with one got as far as decoding or authentication and failed there.
    void decryptFallbacks_data()
    {
        QTest::addColumn<QString>("content");
        QTest::addColumn<QString>("result");
        QTest::addColumn<bool>("diagnostic");

        const QString sealed = run(alice.encrypt("bob", "secret"));
        QByteArray tampered = sealedBytesOf(sealed);
        // Byte 14 lies inside the six ciphertext bytes, which follow the 12 nonce bytes.
        tampered[14] = char(tampered[14] ^ 1);
        QByteArray badTag = sealedBytesOf(sealed);
        // The last byte belongs to the authentication tag at the end of the sealed bytes.
        badTag[badTag.size() - 1] = char(badTag[badTag.size() - 1] ^ 0x80);
        const QString damaged = "[加密消息 - 数据损坏]";
        const QString failed = "[解密失败]";

        QTest::newRow("plain text") << "hello"
                                    << "hello" << false;
        QTest::newRow("empty text") << ""
                                    << "" << false;
        // The prefix check is case-sensitive, so this is treated as plain text and returned as it
        // is.
        QTest::newRow("prefix in lower case") << "e2e:AAAA"
                                              << "e2e:AAAA" << false;
        // An empty body and a 27-byte body both fall below the 28-byte minimum. They are marked as
        // damaged without being decoded further and without logging.
        QTest::newRow("prefix alone") << "E2E:" << damaged << false;
        QTest::newRow("27 bytes") << sealedText(QByteArray(27, 'x')) << damaged << false;
        // From here on, each malformed Base64 row shows that only strictly padded,
        // standard-alphabet Base64 is accepted. A lenient decoder that skips bad characters would
        // let these through.
        QTest::newRow("not Base64") << "E2E:!!!!" << failed << true;
        QString spaced = sealed;
        spaced[10] = ' ';
        QTest::newRow("Base64 with a space") << spaced << failed << true;
        QString accented = sealed;
        accented[10] = QChar(0xE9);
        QTest::newRow("Latin-1 letter inside") << accented << failed << true;
        // The four characters spliced in after the prefix end in padding, so padding appears in
        // the middle of the text.
        QTest::newRow("padding inside") << "E2E:QQ==" + sealed.mid(4) << failed << true;
        // Six Base64 characters are not a multiple of four, so the text lacks the padding that
        // strict decoding needs.
        QTest::newRow("Base64 without padding") << "E2E:QUJD" + QString("QQ") << failed << true;
        QTest::newRow("padding before a digit") << "E2E:QQ=A" << failed << true;
        QTest::newRow("three padding characters") << "E2E:Q===" << failed << true;
        QTest::newRow("URL-safe alphabet") << "E2E:QQ-_" << failed << true;
        QTest::newRow("Latin-1 letter") << "E2E:QUJ\u00e9" << failed << true;
        QTest::newRow("CJK letter") << "E2E:QUJ\u5c9a" << failed << true;
        QTest::newRow("altered ciphertext") << sealedText(tampered) << failed << true;
        QTest::newRow("altered tag") << sealedText(badTag) << failed << true;
        QTest::newRow("sealed for someone else")
            << run(mallory.encrypt("bob", "x")) << failed << true;
    }

    // The last step runs after every row, whatever it did, to show that a failed opening leaves
    // the reused cipher state able to open the next message.
    void decryptFallbacks()
    {
        QFETCH(QString, content);
        QFETCH(bool, diagnostic);
        DiagnosticCapture diagnostics;
        QTEST(run(bob.decrypt("alice", content)), "result");
        if (diagnostic) {
            QCOMPARE(diagnostics.lines().size(), 1);
            QVERIFY(diagnostics.containsPrefix("[E2E] Decryption failed: "));
        } else {
            QCOMPARE(diagnostics.lines(), QStringList());
        }
        // The same from the UTF-8 a received payload carries.
        const std::string utf8 = content.toStdString();
        diagnostics.clear();
        QTEST(bob.decryptNow("alice", std::string_view(utf8)), "result");
        // The synchronous path must log exactly as often as the coroutine path did.
        QCOMPARE(diagnostics.lines().size(), diagnostic ? 1 : 0);
        // The cipher contexts are kept between messages: nothing of a failed one carries
        // over to the next.
        QCOMPARE(run(bob.decrypt("alice", run(alice.encrypt("bob", "next")))), QString("next"));
    }

    void emptyPlaintextIsExactly28Bytes()
    {
        // With no plaintext, the sealed result is only the fixed overhead, and it opens to an
        // empty string.
        const QByteArray sealed = *run(alice.encryptBytes("bob", {}));
        QCOMPARE(sealed.size(), 28);
        QCOMPARE(run(bob.decrypt("alice", sealedText(sealed))), QString());
    }

    void invalidUtf8PlaintextFails()
    {
        // Sealing raw bytes does not check them as text. Only decrypt, which must produce a
        // QString, rejects bytes that are not valid UTF-8 and returns the failure marker.
        const auto sealed = run(alice.encryptBytes("bob", QByteArray("ok \xff\xfe", 5)));
        DiagnosticCapture diagnostics;
        QCOMPARE(run(bob.decrypt("alice", sealedText(*sealed))), QString("[解密失败]"));
        QVERIFY(diagnostics.containsPrefix("[E2E] Decryption failed: "));
    }

    // Carol has no session key. Opening text gives the missing-key marker when it carries the
    // prefix and returns it unchanged when it does not; the byte calls return nullopt. None of
    // these logs anything.
    void withoutSessionKey()
    {
        DiagnosticCapture diagnostics;
        QCOMPARE(run(alice.decrypt("carol", "E2E:!!")), QString("[加密消息 - 缺少密钥]"));
        QCOMPARE(run(alice.decrypt("carol", "plain")), QString("plain"));
        QCOMPARE(run(alice.encryptBytes("carol", "data")), std::nullopt);
        QCOMPARE(run(alice.decryptBytes("carol", QByteArray(40, 'x'))), std::nullopt);
        QCOMPARE(diagnostics.lines(), QStringList());

        // Only sending logs: without a key the text goes out as plaintext, unchanged, with one
        // warning line.
        QCOMPARE(run(alice.encrypt("carol", "你好")), QString("你好"));
        QCOMPARE(diagnostics.lines(),
                 QStringList({"[E2E] No session key for carol, sending plaintext"}));
    }

    // The store is registered after construction but before the first key request, which is early
    // enough for e2e to use it.
    void clearSessionsKeepsKeyPair()
    {
        E2EEncryption e2e;
        useNewStore();
        const QString own = run(e2e.getPublicKeyBase64());
        run(e2e.deriveSessionKey("alice", run(alice.getPublicKeyBase64())));
        QVERIFY(e2e.hasSessionKey("alice"));
        // Forgetting session keys must not touch the key pair, so the public key stays the same
        // after clearing.
        e2e.clearSessions();
        QVERIFY(!e2e.hasSessionKey("alice"));
        QCOMPARE(run(e2e.getPublicKeyBase64()), own);
    }

    // Each seal and opening runs once on a buffer the caller keeps and once on a buffer
    // handed over with std::move, which is sealed or opened in place.
    void bytesRoundTripAndTamper()
    {
        // The detached copy is the only reference to its data, so a call that takes it by rvalue
        // can seal or open it in place rather than copying it.
        const auto handedOver = [](const QByteArray& bytes) {
            QByteArray only = bytes;
            only.detach();
            return only;
        };
        // Covers an empty buffer, a single byte and 1 MiB. The byte pattern is i * 31 truncated to
        // a char.
        for (const int size : {0, 1, 1 << 20}) {
            QByteArray data(size, Qt::Uninitialized);
            for (int i = 0; i < size; ++i)
                data[i] = char(i * 31);
            const QByteArray kept = *run(alice.encryptBytes("bob", data));
            const QByteArray moved = *run(alice.encryptBytes("bob", handedOver(data)));
            for (const QByteArray& sealed : {kept, moved}) {
                QCOMPARE(sealed.size(), size + 28);
                QCOMPARE(*run(bob.decryptBytes("alice", sealed)), data);
                QCOMPARE(*run(bob.decryptBytes("alice", handedOver(sealed))), data);
            }
            // The first 12 bytes are the nonce; two seals of the same data must differ there.
            QVERIFY(kept.first(12) != moved.first(12));

            // The three positions are the first nonce byte, a ciphertext byte in the middle and
            // the last tag byte. For size 1, 12 + 0 = 12 is the only ciphertext byte.
            for (const qsizetype at : {qsizetype(0), qsizetype(12 + size / 2), kept.size() - 1}) {
                // When size is 0, the sealed bytes are 28 long and offset 12 falls inside the tag,
                // so there is no ciphertext to hit.
                if (size == 0 && at == 12)
                    continue; // no ciphertext byte to alter
                QByteArray altered = kept;
                altered[at] = char(altered[at] ^ 0x40);
                DiagnosticCapture diagnostics;
                QCOMPARE(run(bob.decryptBytes("alice", altered)), std::nullopt);
                QCOMPARE(run(bob.decryptBytes("alice", std::move(altered))), std::nullopt);
                // The copy and then the moved buffer each fail and log once, which makes two
                // lines.
                QCOMPARE(diagnostics.lines().size(), 2);
                QVERIFY(diagnostics.containsPrefix("[E2E] File decrypt error: "));
            }
        }
        DiagnosticCapture diagnostics;
        // Too short to hold a nonce and tag, so it is rejected without logging, as text of that
        // length is.
        QCOMPARE(run(bob.decryptBytes("alice", QByteArray(27, 'x'))), std::nullopt);
        QCOMPARE(diagnostics.lines(), QStringList());
    }

    void deriveFailuresKeepEarlierKey_data()
    {
        QTest::addColumn<QString>("peerKey");
        QTest::addColumn<bool>("diagnostic");
        // An empty key is ignored without logging; every other row reaches derivation and logs one
        // failure.
        QTest::newRow("empty") << "" << false;
        QTest::newRow("not Base64") << "not a key!" << true;
        QTest::newRow("31 bytes") << QString::fromLatin1(QByteArray(31, 'k').toBase64()) << true;
        QTest::newRow("33 bytes") << QString::fromLatin1(QByteArray(33, 'k').toBase64()) << true;
        // A low-order point would make the shared secret all zeros.
        QTest::newRow("zero point") << QString::fromLatin1(QByteArray(32, '\0').toBase64()) << true;
    }

    // Runs after initTestCase, so alice already holds a key for bob. Every failing row must leave
    // that key exactly as it was.
    void deriveFailuresKeepEarlierKey()
    {
        QFETCH(QString, peerKey);
        QFETCH(bool, diagnostic);
        const auto before = alice.sessionKeys.value("bob").bytes;
        DiagnosticCapture diagnostics;
        run(alice.deriveSessionKey("bob", peerKey));
        QCOMPARE(alice.sessionKeys.value("bob").bytes, before);
        if (diagnostic) {
            QCOMPARE(diagnostics.lines().size(), 1);
            QVERIFY(diagnostics.containsPrefix("[E2E] Key derivation failed for bob: "));
        } else {
            QCOMPARE(diagnostics.lines(), QStringList());
        }
    }

    void keyPairPersistsAndReloads()
    {
        auto store = useNewStore();
        E2EEncryption first;
        DiagnosticCapture diagnostics;
        run(first.init());
        QCOMPARE(diagnostics.lines(), QStringList({"[E2E] Generated new X25519 key pair"}));
        const QString publicKey = store->values().value("e2e_public_key");
        // 32 bytes in padded Base64 take ceil(32 / 3) = 11 groups of four characters, so 44
        // characters.
        QCOMPARE(publicKey.size(), 44);
        QCOMPARE(QByteArray::fromBase64(store->values().value("e2e_private_key").toLatin1()).size(),
                 32);
        QCOMPARE(run(first.getPublicKeyBase64()), publicKey);

        diagnostics.clear();
        // A second instance on the same store must load the pair rather than generate one, and its
        // private key must equal the first instance's.
        E2EEncryption second;
        run(second.init());
        QCOMPARE(diagnostics.lines(), QStringList({"[E2E] Loaded existing key pair"}));
        QCOMPARE(run(second.getPublicKeyBase64()), publicKey);
        QCOMPARE(second.keyPair->privateKey.bytes, first.keyPair->privateKey.bytes);
    }

    void unreadableStoredPairIsReplaced_data()
    {
        QTest::addColumn<QString>("privateKey");
        QTest::newRow("private not Base64") << "%%%%";
        QTest::newRow("private too short") << QString::fromLatin1(QByteArray(16, 'p').toBase64());
    }

    // If the stored private key cannot be decoded, or does not have 32 bytes, the pair is
    // generated again and both stored values are overwritten.
    void unreadableStoredPairIsReplaced()
    {
        QFETCH(QString, privateKey);
        auto store = useNewStore();
        const QString publicKey = QString::fromLatin1(QByteArray(32, 'q').toBase64());
        run(store->setString("e2e_private_key", privateKey));
        run(store->setString("e2e_public_key", publicKey));
        E2EEncryption e2e;
        DiagnosticCapture diagnostics;
        run(e2e.init());
        QCOMPARE(diagnostics.lines(), QStringList({"[E2E] Generated new X25519 key pair"}));
        QVERIFY(store->values().value("e2e_private_key") != privateKey);
        QVERIFY(store->values().value("e2e_public_key") != publicKey);
        QCOMPARE(run(e2e.getPublicKeyBase64()), store->values().value("e2e_public_key"));
    }

    // The public key is computed from the stored private key, whatever the store holds
    // beside it, and the stored copy is brought in line.
    void publicKeyFollowsThePrivateKey_data()
    {
        QTest::addColumn<QString>("storedPublic"); // null: none stored
        QTest::newRow("missing") << QString();
        QTest::newRow("not Base64") << "%%%%";
        QTest::newRow("wrong length") << QString::fromLatin1(QByteArray(5, 'q').toBase64());
        QTest::newRow("another pair's") // written by a run whose private key was not kept
            << "3p7bfXt9wbTTW2HC7OQ1Nz+DQ8hbeGdNrfx+FG+IK08=";
        QTest::newRow("its own") << rfcPublic;
    }

    // The private key alone decides the public key: every row ends with the matching public key,
    // both returned and written back to the store, and the log shows a load, not a generation.
    void publicKeyFollowsThePrivateKey()
    {
        QFETCH(QString, storedPublic);
        auto store = useNewStore();
        run(store->setString("e2e_private_key", rfcPrivate));
        if (!storedPublic.isNull())
            run(store->setString("e2e_public_key", storedPublic));
        E2EEncryption e2e;
        DiagnosticCapture diagnostics;
        QCOMPARE(run(e2e.getPublicKeyBase64()), rfcPublic);
        QCOMPARE(diagnostics.lines(), QStringList({"[E2E] Loaded existing key pair"}));
        QCOMPARE(store->values().value("e2e_private_key"), rfcPrivate);
        QCOMPARE(store->values().value("e2e_public_key"), rfcPublic);
    }

    // A store that cannot keep secrets beyond this run keeps the new private key in
    // memory; its public half must not reach the disk on its own.
    void pairWhosePrivateKeyIsNotKeptStaysOffDisk()
    {
        // Registered by hand rather than through useNewStore, because the store must be of the
        // forgetful type.
        auto store = std::make_shared<ForgetfulStore>();
        PluginRegistry::instance().registerPlugin<PreferenceStore>("shared_preferences", store);
        run(store->setString("e2e_public_key", rfcPublic)); // the keychain's pair, from before
        E2EEncryption e2e;
        run(e2e.init());
        // The new private key is written to this in-memory store, but the stored public key from
        // before is left as it was, while the instance itself uses a different public key.
        QVERIFY(store->values().contains("e2e_private_key"));
        QCOMPARE(store->values().value("e2e_public_key"), rfcPublic);
        QVERIFY(run(e2e.getPublicKeyBase64()) != rfcPublic);
    }

    // Three calls are started before any is awaited. The slow store suspends each of them, so they
    // overlap, yet only one pair may be generated, and the stored private key must match the one
    // in memory.
    void overlappingInitsAgreeOnOnePair()
    {
        auto store = std::make_shared<SlowStore>();
        PluginRegistry::instance().registerPlugin<PreferenceStore>("shared_preferences", store);
        E2EEncryption e2e;
        DiagnosticCapture diagnostics;
        auto a = e2e.init();
        auto b = e2e.getPublicKeyBase64();
        auto c = e2e.init();
        run(std::move(a));
        const QString publicKey = run(std::move(b));
        run(std::move(c));
        QCOMPARE(diagnostics.lines(), QStringList({"[E2E] Generated new X25519 key pair"}));
        QCOMPARE(publicKey, store->values().value("e2e_public_key"));
        const QByteArray storedPrivate =
            QByteArray::fromBase64(store->values().value("e2e_private_key").toLatin1());
        QCOMPARE(storedPrivate.size(), 32);
        QVERIFY(memcmp(storedPrivate.constData(), e2e.keyPair->privateKey.bytes.data(), 32) == 0);
    }

    void storeFailuresReachCaller()
    {
        // With no store registered at all, both entry points must throw E2EError rather than
        // generate a pair they cannot keep.
        PluginRegistry::instance().unregisterPlugin<PreferenceStore>();
        E2EEncryption noStore;
        QVERIFY_THROWS_EXCEPTION(E2EError, run(noStore.init()));
        QVERIFY_THROWS_EXCEPTION(E2EError, run(noStore.getPublicKeyBase64()));

        PluginRegistry::instance().registerPlugin<PreferenceStore>(
            "shared_preferences", std::make_shared<RefusingStore>());
        E2EEncryption refused;
        // A store that refuses the write also makes init throw, so the caller learns that the pair
        // could not be saved.
        QVERIFY_THROWS_EXCEPTION(E2EError, run(refused.init()));
    }
};

// The crypto tests need no widgets, so a GUI-less application runs them.
QTEST_GUILESS_MAIN(TestCrypto)
#include "test_crypto.moc"
