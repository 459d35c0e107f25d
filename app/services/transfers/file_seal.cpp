#include "services/transfers/file_seal.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <string>

struct CipherContext {
    struct Free {
        void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
    };
    std::unique_ptr<EVP_CIPHER_CTX, Free> ctx{EVP_CIPHER_CTX_new()};
};

namespace {

[[noreturn]] void fail(const char* what)
{
    std::string text = what;
    if (const unsigned long code = ERR_get_error()) {
        char buffer[256];
        ERR_error_string_n(code, buffer, sizeof buffer);
        text += " (";
        text += buffer;
        text += ')';
    }
    ERR_clear_error();
    throw SealError(text);
}

const EVP_CIPHER* cipher()
{
    struct Free {
        void operator()(EVP_CIPHER* c) const { EVP_CIPHER_free(c); }
    };
    static const std::unique_ptr<EVP_CIPHER, Free> gcm(
        EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr));
    if (!gcm)
        fail("AES-256-GCM is not available");
    return gcm.get();
}

// EVP takes int lengths; callers pass pieces far below that, but a long one is split.
template <class Update>
void updateAll(EVP_CIPHER_CTX* ctx, const char* in, qsizetype n, char* out, Update update,
               const char* what)
{
    constexpr qsizetype piece = qsizetype(1) << 30;
    for (qsizetype done = 0; done < n;) {
        const int length = int(std::min(n - done, piece));
        int written = 0;
        if (update(ctx, reinterpret_cast<unsigned char*>(out + done), &written,
                   reinterpret_cast<const unsigned char*>(in + done), length) != 1 ||
            written != length)
            fail(what);
        done += length;
    }
}

} // namespace

FileSealer::FileSealer(const E2EEncryption::SecretKey& key)
    : m_ctx(std::make_unique<CipherContext>()),
      m_nonce(E2EEncryption::nonceLength, Qt::Uninitialized)
{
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
    ERR_clear_error();
    return ok;
}
