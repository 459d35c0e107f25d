#include "services/e2e_encryption.h"

#include "core/logging.h"
#include "services/aes_gcm.h"

#include <QStringDecoder>
#include <algorithm>
#include <array>
#include <cstring>
#include <exception>
#include <memory>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/rand.h>
#include <plugins/plugin_registry.h>
#include <plugins/preference_store.h>
#include <pthread.h>
#include <string>
#include <utility>

bool randomBytes(unsigned char* out, std::size_t n)
{
    constexpr std::size_t blockSize = 4096;
    struct Block {
        std::array<unsigned char, blockSize> bytes;
        std::size_t used = blockSize;
    };
    thread_local Block block;
    static const int forkHandler = pthread_atfork(nullptr, nullptr, [] {
        block.used = blockSize; // the thread that forked is the child's only one
    });
    Q_UNUSED(forkHandler);
    Q_ASSERT(n <= 256);
    if (blockSize - block.used < n) {
        if (RAND_bytes(block.bytes.data(), int(blockSize)) != 1)
            return false;
        block.used = 0;
    }
    std::memcpy(out, block.bytes.data() + block.used, n);
    block.used += n;
    return true;
}

namespace {

// HKDF info label; every installation must use the same 19 bytes or peers derive
// different session keys.
constexpr char sessionKeyLabel[] = "Quorra-E2E-Session1";
static_assert(sizeof(sessionKeyLabel) - 1 == 19);

const QString prefix = QStringLiteral("E2E:");
const QString privateKeyPref = QStringLiteral("e2e_private_key");
const QString publicKeyPref = QStringLiteral("e2e_public_key");

// A failure inside one of the trapped crypto steps; its text ends up in a diagnostic.
class CryptoFailure : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Throws with the given text and the first queued OpenSSL error, clearing the queue.
[[noreturn]] void fail(const char* what)
{
    throw CryptoFailure(aes_gcm::failureText(what));
}

struct PkeyFree {
    void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct PkeyCtxFree {
    void operator()(EVP_PKEY_CTX* p) const { EVP_PKEY_CTX_free(p); }
};
struct CipherCtxFree {
    void operator()(EVP_CIPHER_CTX* p) const { EVP_CIPHER_CTX_free(p); }
};
struct KdfFree {
    void operator()(EVP_KDF* p) const { EVP_KDF_free(p); }
};
struct KdfCtxFree {
    void operator()(EVP_KDF_CTX* p) const { EVP_KDF_CTX_free(p); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using PkeyCtx = std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree>;
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;
using KdfCtx = std::unique_ptr<EVP_KDF_CTX, KdfCtxFree>;

// The algorithm objects are fetched once and shared by every instance.
const EVP_CIPHER* _cipher()
{
    const EVP_CIPHER* cipher = aes_gcm::cipher();
    if (!cipher)
        fail("AES-256-GCM is not available");
    return cipher;
}

EVP_KDF* _hkdf()
{
    static const std::unique_ptr<EVP_KDF, KdfFree> kdf(EVP_KDF_fetch(nullptr, "HKDF", nullptr));
    if (!kdf)
        fail("HKDF is not available");
    return kdf.get();
}

unsigned char* bytesOf(QByteArray& array)
{
    return reinterpret_cast<unsigned char*>(array.data());
}

const unsigned char* bytesOf(const char* data)
{
    return reinterpret_cast<const unsigned char*>(data);
}

char16_t codeOf(QChar c)
{
    return c.unicode();
}

unsigned char codeOf(char c)
{
    return static_cast<unsigned char>(c);
}

// Standard Base64 with padding; anything else (stray characters, whitespace, missing
// padding) is an error.
// Decoded straight from the text, as QByteArray::fromBase64Encoding with
// AbortOnBase64DecodingErrors decodes its Latin-1 form: every sealed message passes here.
// Text is QStringView, or std::string_view for the UTF-8 form a payload carries.
template <class Text> QByteArray decodeBase64Of(Text text)
{
    if (text.size() % 4 != 0)
        throw CryptoFailure("invalid Base64: length is not a multiple of 4");
    static constexpr auto digits = [] {
        std::array<signed char, 128> table{};
        table.fill(-1);
        const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
        for (int i = 0; i < 64; ++i)
            table[size_t(alphabet[i])] = static_cast<signed char>(i);
        return table;
    }();
    const auto digitOf = [&](qsizetype i) {
        const auto c = codeOf(text[i]);
        return c < digits.size() ? int(digits[c]) : -1;
    };
    const qsizetype n = text.size();
    QByteArray out(n / 4 * 3, Qt::Uninitialized);
    char* o = out.data();
    // Every group of four but the last holds no padding: three bytes at once.
    qsizetype i = 0;
    for (; i + 4 < n; i += 4) {
        const int a = digitOf(i), b = digitOf(i + 1), c = digitOf(i + 2), d = digitOf(i + 3);
        if ((a | b | c | d) < 0)
            throw CryptoFailure("invalid Base64");
        const quint32 group = quint32(a) << 18 | quint32(b) << 12 | quint32(c) << 6 | quint32(d);
        *o++ = char(group >> 16);
        *o++ = char(group >> 8);
        *o++ = char(group);
    }
    quint32 bits = 0;
    int count = 0;
    for (; i < n; ++i) {
        const auto c = codeOf(text[i]);
        const int digit = c < digits.size() ? digits[c] : -1;
        if (digit < 0) {
            // Padding fills the last place or the last two, nothing else.
            if (c == '=' && (i == n - 1 || (i == n - 2 && codeOf(text[n - 1]) == '=')))
                break;
            throw CryptoFailure("invalid Base64");
        }
        bits = (bits << 6) | quint32(digit);
        count += 6;
        if (count >= 8) {
            count -= 8;
            *o++ = char(bits >> count);
            bits &= (1u << count) - 1;
        }
    }
    out.truncate(o - out.constData());
    return out;
}

QByteArray decodeBase64(QStringView text)
{
    return decodeBase64Of(text);
}

QByteArray decodeBase64(std::string_view text)
{
    return decodeBase64Of(text);
}

QString strictUtf8(const QByteArray& bytes)
{
    // Keep a leading byte order mark: the text is returned exactly as it was sealed.
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless |
                                                     QStringDecoder::Flag::ConvertInitialBom);
    QString text = decoder.decode(bytes);
    if (decoder.hasError())
        throw CryptoFailure("plaintext is not valid UTF-8");
    return text;
}

void updateInPieces(EVP_CIPHER_CTX* ctx, unsigned char* out, const unsigned char* in, qsizetype n,
                    aes_gcm::Update update, const char* what)
{
    if (!aes_gcm::updateInPieces(ctx, out, in, n, update))
        fail(what);
}

// One AES-256-GCM context per thread and direction, set up once and keyed again only
// when a message comes with another key than the one before; each message gives its
// nonce. A fresh context (allocation, provider set-up, key schedule) costs more than
// sealing or opening a short text.
struct CipherSlot {
    CipherCtx ctx;
    E2EEncryption::SecretKey key; // the context's key, wiped with the thread
};

struct ThreadCiphers {
    CipherSlot sealing;
    CipherSlot opening;
};

ThreadCiphers& threadCiphers()
{
    thread_local ThreadCiphers ciphers;
    return ciphers;
}

using CipherInit = int (*)(EVP_CIPHER_CTX*, const EVP_CIPHER*, const unsigned char*,
                           const unsigned char*, const OSSL_PARAM*);

// Takes a thread's context for one message; one whose use did not end with done() (a
// step failed) is dropped, and the next message sets up a fresh one.
class CipherUse {
public:
    explicit CipherUse(CipherSlot& slot) : m_slot(slot) {}
    ~CipherUse()
    {
        if (!m_done)
            m_slot.ctx.reset();
    }
    CipherUse(const CipherUse&) = delete;
    CipherUse& operator=(const CipherUse&) = delete;

    EVP_CIPHER_CTX* start(const E2EEncryption::SecretKey& key, const unsigned char* nonce,
                          CipherInit init)
    {
        // The cipher is named only when the context is new, the key only when it changes:
        // either would set the provider's state up anew.
        const EVP_CIPHER* cipher = nullptr;
        const unsigned char* keyBytes = key.bytes.data();
        if (!m_slot.ctx) {
            m_slot.ctx.reset(EVP_CIPHER_CTX_new());
            cipher = _cipher();
        } else if (CRYPTO_memcmp(m_slot.key.bytes.data(), keyBytes, key.bytes.size()) == 0) {
            keyBytes = nullptr;
        }
        if (!m_slot.ctx || init(m_slot.ctx.get(), cipher, keyBytes, nonce, nullptr) != 1)
            fail("cipher set-up failed");
        if (keyBytes)
            m_slot.key = key;
        return m_slot.ctx.get();
    }
    void done() { m_done = true; }

private:
    CipherSlot& m_slot;
    bool m_done = false;
};

// Seals the n bytes at `in` into out = nonce || ciphertext || tag (n + 28 bytes).
// `in` may be out + 12, to seal in place.
void sealInto(const E2EEncryption::SecretKey& key, const unsigned char* in, qsizetype n,
              unsigned char* out)
{
    unsigned char* nonce = out;
    unsigned char* body = nonce + E2EEncryption::nonceLength;
    unsigned char* tag = body + n;
    if (!randomBytes(nonce, E2EEncryption::nonceLength))
        fail("nonce generation failed");
    CipherUse use(threadCiphers().sealing);
    EVP_CIPHER_CTX* ctx = use.start(key, nonce, EVP_EncryptInit_ex2);
    updateInPieces(ctx, body, in, n, EVP_EncryptUpdate, "encryption failed");
    int written = 0;
    if (EVP_EncryptFinal_ex(ctx, tag, &written) != 1 || written != 0 ||
        EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, E2EEncryption::tagLength, tag) != 1)
        fail("encryption failed");
    use.done();
}

QByteArray seal(const E2EEncryption::SecretKey& key, const char* data, qsizetype n)
{
    QByteArray sealed(n + E2EEncryption::sealOverhead, Qt::Uninitialized);
    sealInto(key, bytesOf(data), n, bytesOf(sealed));
    return sealed;
}

// Seals a buffer that nobody else holds without a second buffer: large blocks grow
// in place (realloc), then the content moves up past the nonce.
QByteArray sealOwned(const E2EEncryption::SecretKey& key, QByteArray bytes)
{
    const qsizetype n = bytes.size();
    bytes.reserve(n + E2EEncryption::sealOverhead); // exact: Grow would double the block
    bytes.resize(n + E2EEncryption::sealOverhead);
    unsigned char* out = bytesOf(bytes);
    std::memmove(out + E2EEncryption::nonceLength, out, size_t(n));
    sealInto(key, out + E2EEncryption::nonceLength, n, out);
    return bytes;
}

// Opens sealed = nonce || ciphertext || tag (size >= 28) into plain (size - 28 bytes),
// which may be sealed + 12. Throws, with plain wiped, when the tag does not verify.
void openInto(const E2EEncryption::SecretKey& key, const unsigned char* sealed, qsizetype size,
              unsigned char* plain)
{
    const qsizetype n = size - E2EEncryption::sealOverhead;
    const unsigned char* nonce = sealed;
    const unsigned char* body = nonce + E2EEncryption::nonceLength;
    unsigned char tag[E2EEncryption::tagLength];
    std::copy_n(body + n, E2EEncryption::tagLength, tag);

    CipherUse use(threadCiphers().opening);
    EVP_CIPHER_CTX* ctx = use.start(key, nonce, EVP_DecryptInit_ex2);
    if (EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, E2EEncryption::tagLength, tag) != 1)
        fail("cipher set-up failed");
    updateInPieces(ctx, plain, body, n, EVP_DecryptUpdate, "decryption failed");
    int written = 0;
    if (EVP_DecryptFinal_ex(ctx, plain + n, &written) != 1) {
        // Never hand out unauthenticated plaintext, not even in freed memory.
        OPENSSL_cleanse(plain, size_t(n));
        fail("authentication failed: wrong key or altered data");
    }
    use.done();
}

QByteArray open(const E2EEncryption::SecretKey& key, const char* sealed, qsizetype size)
{
    QByteArray plain(size - E2EEncryption::sealOverhead, Qt::Uninitialized);
    openInto(key, bytesOf(sealed), size, bytesOf(plain));
    return plain;
}

// Opens a buffer that nobody else holds in place; dropping the nonce in front only
// moves the array's start.
QByteArray openOwned(const E2EEncryption::SecretKey& key, QByteArray data)
{
    const qsizetype n = data.size() - E2EEncryption::sealOverhead;
    unsigned char* sealed = bytesOf(data);
    openInto(key, sealed, data.size(), sealed + E2EEncryption::nonceLength);
    data.truncate(E2EEncryption::nonceLength + n);
    data.remove(0, E2EEncryption::nonceLength);
    return data;
}

// X25519 shared secret of our private key and the peer's public key, through HKDF.
E2EEncryption::SecretKey deriveKey(const E2EEncryption::SecretKey& privateKey,
                                   const QByteArray& peerPublicKey)
{
    if (peerPublicKey.size() != E2EEncryption::keyLength)
        throw CryptoFailure("peer public key must be 32 bytes, got " +
                            std::to_string(peerPublicKey.size()));
    const Pkey own(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, privateKey.bytes.data(),
                                                privateKey.bytes.size()));
    const Pkey peer(EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr,
                                                bytesOf(peerPublicKey.constData()),
                                                size_t(peerPublicKey.size())));
    if (!own || !peer)
        fail("invalid X25519 key");
    const PkeyCtx ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, own.get(), nullptr));
    E2EEncryption::SecretKey shared;
    size_t sharedLength = shared.bytes.size();
    // OpenSSL refuses low-order peer keys, whose shared secret would be all zeros.
    if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1 ||
        EVP_PKEY_derive_set_peer(ctx.get(), peer.get()) != 1 ||
        EVP_PKEY_derive(ctx.get(), shared.bytes.data(), &sharedLength) != 1 ||
        sharedLength != shared.bytes.size())
        fail("X25519 key agreement failed");

    const KdfCtx kdf(EVP_KDF_CTX_new(_hkdf()));
    char digest[] = "SHA256";
    const OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, shared.bytes.data(),
                                          shared.bytes.size()),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, const_cast<char*>(sessionKeyLabel),
                                          sizeof(sessionKeyLabel) - 1),
        OSSL_PARAM_construct_end(),
    };
    E2EEncryption::SecretKey sessionKey;
    if (!kdf ||
        EVP_KDF_derive(kdf.get(), sessionKey.bytes.data(), sessionKey.bytes.size(), params) != 1)
        fail("HKDF failed");
    return sessionKey;
}

// The X25519 public key that belongs to a private key.
QByteArray publicKeyOf(const E2EEncryption::SecretKey& privateKey)
{
    const Pkey own(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, privateKey.bytes.data(),
                                                privateKey.bytes.size()));
    QByteArray publicKey(E2EEncryption::keyLength, Qt::Uninitialized);
    size_t length = size_t(publicKey.size());
    if (!own || EVP_PKEY_get_raw_public_key(own.get(), bytesOf(publicKey), &length) != 1 ||
        length != size_t(E2EEncryption::keyLength))
        fail("invalid X25519 private key");
    return publicKey;
}

void diagnostic(const QString& line)
{
    qCDebug(lcE2e).noquote() << line;
}

QString errorText(const std::exception& e)
{
    return QString::fromUtf8(e.what());
}

} // namespace

E2EEncryption::SecretKey::~SecretKey()
{
    OPENSSL_cleanse(bytes.data(), bytes.size());
}

// Suspends an init() call while another one is running.
struct E2EEncryption::InitWaiter {
    E2EEncryption* self;
    bool await_ready() const noexcept { return !self->m_initRunning; }
    void await_suspend(std::coroutine_handle<> handle) { self->m_initWaiters.push_back(handle); }
    void await_resume() const noexcept {}
};

QCoro::Task<void> E2EEncryption::init()
{
    // Two overlapping runs could both generate a pair and interleave their writes,
    // leaving a stored private key that does not match the stored public key.
    while (m_initRunning) {
        co_await InitWaiter{this};
        if (keyPair)
            co_return;
    }
    m_initRunning = true;
    std::exception_ptr failure;
    try {
        co_await _loadOrGenerate();
    } catch (...) {
        failure = std::current_exception();
    }
    m_initRunning = false;
    for (const auto handle : std::exchange(m_initWaiters, {}))
        handle.resume();
    if (failure)
        std::rethrow_exception(failure);
}

QCoro::Task<void> E2EEncryption::_loadOrGenerate()
{
    PreferenceStore* store = plugin<PreferenceStore>();
    if (!store)
        throw E2EError("no preference store is registered");

    const std::optional<QString> storedPrivate = co_await store->getString(privateKeyPref);
    if (!storedPrivate) {
        co_await _generateNewKeyPair(store);
        co_return;
    }

    // An unreadable stored private key is replaced by a new pair. The public key is
    // not taken from the store but computed from the private key: the two are kept in
    // different places (keychain and settings file) and can drift apart, and a public
    // key that does not belong to the private key breaks every sealed conversation.
    std::optional<KeyPair> loaded;
    try {
        QByteArray privateBytes = decodeBase64(*storedPrivate);
        const bool privateOk = privateBytes.size() == keyLength;
        KeyPair pair;
        if (privateOk)
            std::copy_n(privateBytes.constData(), keyLength, pair.privateKey.bytes.begin());
        OPENSSL_cleanse(privateBytes.data(), size_t(privateBytes.size()));
        if (!privateOk)
            throw CryptoFailure("stored private key must be 32 bytes");
        pair.publicKey = publicKeyOf(pair.privateKey);
        loaded = std::move(pair);
    } catch (const std::exception&) {
        // fall through to a new pair, without a diagnostic of its own
    }
    if (!loaded) {
        co_await _generateNewKeyPair(store);
        co_return;
    }

    keyPair = std::move(loaded);
    diagnostic(QStringLiteral("[E2E] Loaded existing key pair"));
    // Bring a missing or stale stored public key in line with the private key.
    const QString publicBase64 = QString::fromLatin1(keyPair->publicKey.toBase64());
    if (store->secretsPersist()) {
        const std::optional<QString> storedPublic = co_await store->getString(publicKeyPref);
        if (storedPublic != std::optional<QString>(publicBase64))
            co_await store->setString(publicKeyPref, publicBase64);
    }
}

QCoro::Task<void> E2EEncryption::_generateNewKeyPair(PreferenceStore* store)
{
    const Pkey generated(EVP_PKEY_Q_keygen(nullptr, nullptr, "X25519"));
    KeyPair pair;
    pair.publicKey = QByteArray(keyLength, Qt::Uninitialized);
    size_t privateLength = keyLength;
    size_t publicLength = keyLength;
    if (!generated ||
        EVP_PKEY_get_raw_private_key(generated.get(), pair.privateKey.bytes.data(),
                                     &privateLength) != 1 ||
        EVP_PKEY_get_raw_public_key(generated.get(), bytesOf(pair.publicKey), &publicLength) != 1 ||
        privateLength != size_t(keyLength) || publicLength != size_t(keyLength)) {
        ERR_clear_error();
        throw E2EError("X25519 key generation failed");
    }
    keyPair = pair;

    QByteArray privateBytes(reinterpret_cast<const char*>(pair.privateKey.bytes.data()), keyLength);
    const QString privateBase64 = QString::fromLatin1(privateBytes.toBase64());
    OPENSSL_cleanse(privateBytes.data(), size_t(privateBytes.size()));
    const QString publicBase64 = QString::fromLatin1(pair.publicKey.toBase64());

    // Awaited into named locals: GCC 12 can destroy a temporary twice when it shares a
    // condition with co_await.
    const bool privateStored = co_await store->setString(privateKeyPref, privateBase64);
    if (!privateStored)
        throw E2EError("could not store the private key");
    // A private key that lives only as long as this run (no keychain) must not leave
    // its public half on disk: the next run would pair it with the private key that
    // the keychain still holds.
    if (store->secretsPersist()) {
        const bool publicStored = co_await store->setString(publicKeyPref, publicBase64);
        if (!publicStored)
            throw E2EError("could not store the public key");
    }
    diagnostic(QStringLiteral("[E2E] Generated new X25519 key pair"));
}

QCoro::Task<QString> E2EEncryption::getPublicKeyBase64()
{
    if (!keyPair)
        co_await init();
    if (!keyPair)
        throw E2EError("no key pair");
    co_return QString::fromLatin1(keyPair->publicKey.toBase64());
}

QCoro::Task<void> E2EEncryption::deriveSessionKey(QString peerId, QString peerPublicKeyBase64)
{
    if (!keyPair)
        co_await init();
    if (peerPublicKeyBase64.isEmpty())
        co_return;
    try {
        if (!keyPair)
            throw E2EError("no key pair");
        sessionKeys.insert(peerId,
                           deriveKey(keyPair->privateKey, decodeBase64(peerPublicKeyBase64)));
        diagnostic(QStringLiteral("[E2E] Derived session key for peer ") + peerId);
    } catch (const std::exception& e) {
        diagnostic(QStringLiteral("[E2E] Key derivation failed for ") + peerId +
                   QStringLiteral(": ") + errorText(e));
    }
}

QCoro::Task<QString> E2EEncryption::encrypt(QString peerId, QString plaintext)
{
    const auto key = sessionKeys.constFind(peerId);
    if (key == sessionKeys.cend()) {
        diagnostic(QStringLiteral("[E2E] No session key for ") + peerId +
                   QStringLiteral(", sending plaintext"));
        co_return plaintext;
    }
    try {
        const QByteArray utf8 = plaintext.toUtf8();
        const QByteArray sealed = seal(*key, utf8.constData(), utf8.size());
        co_return prefix + QString::fromLatin1(sealed.toBase64());
    } catch (const std::exception& e) {
        diagnostic(QStringLiteral("[E2E] Encryption failed: ") + errorText(e));
    }
    co_return plaintext;
}

QCoro::Task<QString> E2EEncryption::decrypt(QString peerId, QString content)
{
    co_return decryptNow(peerId, content);
}

template <class Text> QString E2EEncryption::openText(const QString& peerId, Text base64) const
{
    const auto key = sessionKeys.constFind(peerId);
    if (key == sessionKeys.cend())
        return QStringLiteral("[加密消息 - 缺少密钥]");
    try {
        QByteArray sealed = decodeBase64(base64);
        if (sealed.size() < sealOverhead)
            return QStringLiteral("[加密消息 - 数据损坏]");
        return strictUtf8(openOwned(*key, std::move(sealed))); // decoded here: nobody else holds it
    } catch (const std::exception& e) {
        diagnostic(QStringLiteral("[E2E] Decryption failed: ") + errorText(e));
    }
    return QStringLiteral("[解密失败]");
}

QString E2EEncryption::decryptNow(const QString& peerId, const QString& content) const
{
    if (!content.startsWith(prefix))
        return content;
    return openText(peerId, QStringView(content).mid(prefix.size()));
}

QString E2EEncryption::decryptNow(const QString& peerId, std::string_view content) const
{
    constexpr std::string_view utf8Prefix = "E2E:";
    if (!content.starts_with(utf8Prefix))
        return QString::fromUtf8(content.data(), qsizetype(content.size()));
    return openText(peerId, content.substr(utf8Prefix.size()));
}

QCoro::Task<std::optional<QByteArray>> E2EEncryption::encryptBytes(QString peerId, QByteArray bytes)
{
    const auto key = sessionKeys.constFind(peerId);
    if (key == sessionKeys.cend())
        co_return std::nullopt;
    try {
        if (bytes.isDetached())
            co_return sealOwned(*key, std::move(bytes));
        co_return seal(*key, bytes.constData(), bytes.size());
    } catch (const std::exception& e) {
        diagnostic(QStringLiteral("[E2E] File encrypt error: ") + errorText(e));
    }
    co_return std::nullopt;
}

QCoro::Task<std::optional<QByteArray>> E2EEncryption::decryptBytes(QString peerId, QByteArray data)
{
    const auto key = sessionKeys.constFind(peerId);
    if (key == sessionKeys.cend() || data.size() < sealOverhead)
        co_return std::nullopt;
    try {
        if (data.isDetached())
            co_return openOwned(*key, std::move(data));
        co_return open(*key, data.constData(), data.size());
    } catch (const std::exception& e) {
        diagnostic(QStringLiteral("[E2E] File decrypt error: ") + errorText(e));
    }
    co_return std::nullopt;
}
