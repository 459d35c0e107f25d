/*
 * Drives one OpenSSL AES-256-GCM context per stream. FileSealer draws a random nonce and encrypts;
 * FileOpener takes the received nonce and decrypts. Each is fed in order through update() and
 * closed by finish(), which either yields the 16-byte tag or checks it. OpenSSL failures become a
 * SealError carrying aes_gcm's failure text, except a tag that does not verify, which finish()
 * reports as false.
 */
#include "services/transfers/file_seal.h"

#include "services/aes_gcm.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

// Defined only here so the headers need no OpenSSL include; the deleter frees the context together
// with the sealer or opener that owns it.
struct CipherContext {
    struct Free {
        void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
    };
    std::unique_ptr<EVP_CIPHER_CTX, Free> ctx{EVP_CIPHER_CTX_new()};
};

namespace {

[[noreturn]] void fail(const char* what)
{
    throw SealError(aes_gcm::failureText(what));
}

// Throws instead of returning null, so every init call below is handed a usable cipher.
const EVP_CIPHER* cipher()
{
    const EVP_CIPHER* gcm = aes_gcm::cipher();
    if (!gcm)
        fail("AES-256-GCM is not available");
    return gcm;
}

// One helper for both directions, since it takes the OpenSSL update function; a false result from
// updateInPieces becomes a SealError naming `what`.
void updateAll(EVP_CIPHER_CTX* ctx, const char* in, qsizetype n, char* out,
               aes_gcm::Update update, const char* what)
{
    if (!aes_gcm::updateInPieces(ctx, reinterpret_cast<unsigned char*>(out),
                                 reinterpret_cast<const unsigned char*>(in), n, update))
        fail(what);
}

} // namespace

FileSealer::FileSealer(const E2EEncryption::SecretKey& key)
    : m_ctx(std::make_unique<CipherContext>()),
      m_nonce(E2EEncryption::nonceLength, Qt::Uninitialized)
{
    // Each sealer draws its own nonce before set-up, because the init call consumes it; with a
    // shared key, this keeps two streams from being sealed under one key and nonce.
    if (RAND_bytes(reinterpret_cast<unsigned char*>(m_nonce.data()), E2EEncryption::nonceLength) !=
        1)
        fail("nonce generation failed");
    if (!m_ctx->ctx ||
        EVP_EncryptInit_ex2(m_ctx->ctx.get(), cipher(), key.bytes.data(),
                            reinterpret_cast<const unsigned char*>(m_nonce.constData()),
                            nullptr) != 1)
        fail("cipher set-up failed");
}

FileSealer::~FileSealer() = default;

void FileSealer::update(const char* in, qsizetype n, char* out)
{
    updateAll(m_ctx->ctx.get(), in, n, out, EVP_EncryptUpdate, "encryption failed");
}

QByteArray FileSealer::finish()
{
    QByteArray tag(E2EEncryption::tagLength, Qt::Uninitialized);
    unsigned char* bytes = reinterpret_cast<unsigned char*>(tag.data());
    int written = 0;
    // GCM emits no bytes at the end, so any nonzero count is taken as failure; the tag is then
    // read into the same buffer.
    if (EVP_EncryptFinal_ex(m_ctx->ctx.get(), bytes, &written) != 1 || written != 0 ||
        EVP_CIPHER_CTX_ctrl(m_ctx->ctx.get(), EVP_CTRL_GCM_GET_TAG, E2EEncryption::tagLength,
                            bytes) != 1)
        fail("encryption failed");
    return tag;
}

FileOpener::FileOpener(const E2EEncryption::SecretKey& key, const QByteArray& nonce)
    : m_ctx(std::make_unique<CipherContext>())
{
    if (nonce.size() != E2EEncryption::nonceLength || !m_ctx->ctx ||
        EVP_DecryptInit_ex2(m_ctx->ctx.get(), cipher(), key.bytes.data(),
                            reinterpret_cast<const unsigned char*>(nonce.constData()),
                            nullptr) != 1)
        fail("cipher set-up failed");
}

FileOpener::~FileOpener() = default;

void FileOpener::update(const char* in, qsizetype n, char* out)
{
    updateAll(m_ctx->ctx.get(), in, n, out, EVP_DecryptUpdate, "decryption failed");
}

bool FileOpener::finish(const QByteArray& tag)
{
    if (tag.size() != E2EEncryption::tagLength)
        return false;
    QByteArray copy = tag; // the control call wants a writable buffer
    unsigned char end[16];
    int written = 0;
    const bool ok = EVP_CIPHER_CTX_ctrl(m_ctx->ctx.get(), EVP_CTRL_GCM_SET_TAG,
                                        E2EEncryption::tagLength, copy.data()) == 1 &&
                    EVP_DecryptFinal_ex(m_ctx->ctx.get(), end, &written) == 1;
    // A failed check leaves entries in OpenSSL's per-thread error queue; clearing them keeps them
    // out of whatever error a later OpenSSL call reports.
    ERR_clear_error();
    return ok;
}
