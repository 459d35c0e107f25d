#pragma once

// End-to-end encryption of message texts and files.
//
// Holds the user's long-term X25519 key pair (kept in the preference store under
// "e2e_private_key", a keychain secret, and "e2e_public_key") and one AES-256 session
// key per peer, derived with X25519 + HKDF-SHA-256 (empty salt, info label
// "Quorra-E2E-Session1"). Sealed bytes are nonce(12) || AES-256-GCM ciphertext ||
// tag(16); the text form is "E2E:" followed by the Base64 of the sealed bytes.
//
// Only init() and getPublicKeyBase64() throw (E2EError, or whatever the preference
// store throws), and deriveSessionKey() when it has to run init() first; every other
// operation falls back as documented below and writes a
// "[E2E] ..." diagnostic line where it fails.

#include <QByteArray>
#include <QCoro/QCoroTask>
#include <QHash>
#include <QString>
#include <array>
#include <coroutine>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <vector>

class PreferenceStore;

class E2EError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Random bytes (at most 256 a call) taken from a per-thread block of OpenSSL's
// generator, each byte once: a call to the generator per nonce or message id cost more
// than sealing a short text. A forked child starts with a new block, so it never
// repeats its parent's bytes. False when the generator fails.
bool randomBytes(unsigned char* out, std::size_t n);

class E2EEncryption {
public:
    static constexpr int keyLength = 32;
    static constexpr int nonceLength = 12;
    static constexpr int tagLength = 16;
    static constexpr int sealOverhead = nonceLength + tagLength; // 28

    // A secret of keyLength bytes that is wiped when it goes away.
    class SecretKey {
    public:
        SecretKey() { bytes.fill(0); }
        SecretKey(const SecretKey&) = default;
        SecretKey& operator=(const SecretKey&) = default;
        ~SecretKey();
        std::array<unsigned char, keyLength> bytes;
    };

    struct KeyPair {
        SecretKey privateKey;
        QByteArray publicKey; // 32 bytes, always the one that belongs to privateKey
    };

    E2EEncryption() = default;
    E2EEncryption(const E2EEncryption&) = delete;
    E2EEncryption& operator=(const E2EEncryption&) = delete;

    // Loads the stored private key (its public key is computed from it, and the
    // stored copy corrected when it differs), or generates and stores a new pair when
    // none is stored or the stored private key is unreadable. Throws E2EError when no
    // preference store is registered or a new pair cannot be stored. Overlapping
    // calls join the one that is running.
    QCoro::Task<void> init();

    // Base64 of the own public key; runs init() first when there is no key pair yet.
    QCoro::Task<QString> getPublicKeyBase64();

    // Derives and keeps the session key for peerId from the peer's Base64 public key.
    // An empty key changes nothing; a bad key leaves any earlier session key in place.
    QCoro::Task<void> deriveSessionKey(QString peerId, QString peerPublicKeyBase64);

    bool hasSessionKey(const QString& id) const { return sessionKeys.contains(id); }
    void clearSessions() { sessionKeys.clear(); }

    // "E2E:..." when a session key is held for peerId; the plaintext otherwise.
    QCoro::Task<QString> encrypt(QString peerId, QString plaintext);
    // The plaintext of an "E2E:" text, the content itself when it is not one, or one
    // of the placeholders "[加密消息 - 缺少密钥]", "[加密消息 - 数据损坏]", "[解密失败]".
    QCoro::Task<QString> decrypt(QString peerId, QString content);
    // decrypt() done at once, for the received-message path: it never waits.
    QString decryptNow(const QString& peerId, const QString& content) const;
    // The same for content in UTF-8, as a received payload carries it: the sealed text
    // is read where it is, without a UTF-16 copy first.
    QString decryptNow(const QString& peerId, std::string_view content) const;

    // Sealed file bytes, or nothing when no session key is held or sealing fails.
    // Handing over the only reference (std::move) lets both byte operations work in
    // that buffer instead of allocating a second one; the handed-over content is gone
    // even when they return nothing.
    QCoro::Task<std::optional<QByteArray>> encryptBytes(QString peerId, QByteArray bytes);
    // Opened file bytes, or nothing when no key is held or the seal does not verify.
    QCoro::Task<std::optional<QByteArray>> decryptBytes(QString peerId, QByteArray data);

    std::optional<KeyPair> keyPair;
    QHash<QString, SecretKey> sessionKeys;

private:
    // The plaintext of the Base64 after "E2E:", or a placeholder.
    template <class Text> QString openText(const QString& peerId, Text base64) const;
    QCoro::Task<void> _generateNewKeyPair(PreferenceStore* store);
    QCoro::Task<void> _loadOrGenerate();

    struct InitWaiter;
    bool m_initRunning = false;
    std::vector<std::coroutine_handle<>> m_initWaiters;
};
