#pragma once

// The sealed file layout (nonce(12) || AES-256-GCM ciphertext || tag(16), the same
// bytes E2EEncryption::encryptBytes makes) produced and opened piece by piece, so a
// file is never held whole in memory. Both throw SealError when OpenSSL fails.

#include "services/e2e_encryption.h"

#include <QByteArray>
#include <memory>
#include <stdexcept>

class SealError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct CipherContext;

class FileSealer {
public:
    // Set up with a fresh random nonce.
    explicit FileSealer(const E2EEncryption::SecretKey& key);
    ~FileSealer();

    const QByteArray& nonce() const { return m_nonce; }
    // Encrypts n bytes of `in` into the n bytes at `out` (which may be `in`).
    void update(const char* in, qsizetype n, char* out);
    // The tag, after the last update.
    QByteArray finish();

private:
    std::unique_ptr<CipherContext> m_ctx;
    QByteArray m_nonce;
};

class FileOpener {
public:
    FileOpener(const E2EEncryption::SecretKey& key, const QByteArray& nonce);
    ~FileOpener();

    // Decrypts n bytes of ciphertext into `out` (which may be `in`). What comes out is
    // not authenticated until finish() has said so.
    void update(const char* in, qsizetype n, char* out);
    // Whether `tag` verifies everything passed to update.
    bool finish(const QByteArray& tag);

private:
    std::unique_ptr<CipherContext> m_ctx;
};
