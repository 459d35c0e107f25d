/*
 * Shared AES-256-GCM helpers: OpenSSL error text, a cipher fetched once, and int-sized update
 * steps.
 */
#include "services/aes_gcm.h"

#include <algorithm>
#include <memory>
#include <openssl/err.h>

namespace aes_gcm {

std::string failureText(const char* what)
{
    std::string text = what;
    if (const unsigned long code = ERR_get_error()) {
        char buffer[256];
        ERR_error_string_n(code, buffer, sizeof buffer);
        text += " (";
        text += buffer;
        text += ')';
    }
    // Clearing the queue keeps old errors out of later failure texts.
    ERR_clear_error();
    return text;
}

const EVP_CIPHER* cipher()
{
    struct Free {
        void operator()(EVP_CIPHER* c) const { EVP_CIPHER_free(c); }
    };
    // The cipher is fetched on the first call and freed at exit.
    static const std::unique_ptr<EVP_CIPHER, Free> gcm(
        EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr));
    return gcm.get();
}

bool updateInPieces(EVP_CIPHER_CTX* ctx, unsigned char* out, const unsigned char* in,
                    qsizetype n, Update update)
{
    // Pieces of 2^30 bytes fit in an int. Example: 3·2^30 + 5 bytes takes four calls, and the last
    // one carries 5 bytes.
    constexpr qsizetype maxPiece = qsizetype(1) << 30;
    for (qsizetype done = 0; done < n;) {
        const int piece = int(std::min(n - done, maxPiece));
        int written = 0;
        if (update(ctx, out + done, &written, in + done, piece) != 1 || written != piece)
            return false;
        done += piece;
    }
    return true;
}

} // namespace aes_gcm
