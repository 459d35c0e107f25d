#pragma once

// OpenSSL pieces shared by the message sealing (E2EEncryption) and the streamed file
// sealing (FileSealer/FileOpener), which make the same AES-256-GCM layout.

#include <QtGlobal>
#include <openssl/evp.h>
#include <string>

namespace aes_gcm {

// `what` followed by the first queued OpenSSL error, if any; clears the queue.
std::string failureText(const char* what);

// AES-256-GCM, fetched once and shared; null when the provider lacks it.
const EVP_CIPHER* cipher();

// EVP_EncryptUpdate or EVP_DecryptUpdate.
using Update = int (*)(EVP_CIPHER_CTX*, unsigned char*, int*, const unsigned char*, int);

// EVP update calls take int lengths: feeds the n bytes at `in` in pieces, writing as many
// to `out` (which may be `in`). False when a step fails or writes a different amount.
bool updateInPieces(EVP_CIPHER_CTX* ctx, unsigned char* out, const unsigned char* in,
                    qsizetype n, Update update);

} // namespace aes_gcm
