/*
 * Produces and checks the server's secrets through OpenSSL. Tokens are random bytes written as
 * lowercase hex, and each is stored as its SHA-256 hex. Passwords are stored in the four-field
 * form that hashPassword builds. verifyPassword splits that form, decodes the salt and hash with
 * fromHex, and runs derive again with the stored count and hash length. Any OpenSSL failure throws
 * std::runtime_error.
 */
#include "secrets.h"

#include <charconv>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <stdexcept>
#include <vector>

namespace secrets {

namespace {

constexpr int kIterations = 100000;
constexpr int kSaltBytes = 16;
constexpr int kHashBytes = 32;
constexpr std::string_view kScheme = "pbkdf2-sha256";

// Each byte gives two digits, high nibble first: 0x3c gives "3c".
std::string toHex(const unsigned char* data, size_t size)
{
    static const char digits[] = "0123456789abcdef";
    std::string out(size * 2, '0');
    for (size_t i = 0; i < size; ++i) {
        out[2 * i] = digits[data[i] >> 4];
        out[2 * i + 1] = digits[data[i] & 0xf];
    }
    return out;
}

bool fromHex(std::string_view hex, std::vector<unsigned char>& out)
{
    if (hex.size() % 2 != 0)
        return false;
    out.resize(hex.size() / 2);
    for (size_t i = 0; i < out.size(); ++i) {
        unsigned value = 0;
        const auto* first = hex.data() + 2 * i;
        const auto result = std::from_chars(first, first + 2, value, 16);
        // The end-pointer check refuses a pair like "3g", where from_chars stops after the 3.
        if (result.ec != std::errc() || result.ptr != first + 2)
            return false;
        out[i] = static_cast<unsigned char>(value);
    }
    return true;
}

std::vector<unsigned char> derive(std::string_view password, const std::vector<unsigned char>& salt,
                                  int iterations, size_t length)
{
    std::vector<unsigned char> key(length);
    // Any result other than 1 throws, so the zero-filled buffer is never returned as a key.
    if (PKCS5_PBKDF2_HMAC(password.data(), int(password.size()), salt.data(), int(salt.size()),
                          iterations, EVP_sha256(), int(length), key.data()) != 1)
        throw std::runtime_error("PBKDF2 failed");
    return key;
}

} // namespace

std::string randomHex(int bytes)
{
    std::vector<unsigned char> buffer(static_cast<size_t>(bytes));
    if (RAND_bytes(buffer.data(), bytes) != 1)
        throw std::runtime_error("random generator failed");
    return toHex(buffer.data(), buffer.size());
}

std::string newToken()
{
    return randomHex(32);
}

std::string tokenHash(std::string_view token)
{
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    if (EVP_Digest(token.data(), token.size(), digest, &size, EVP_sha256(), nullptr) != 1)
        throw std::runtime_error("digest failed");
    return toHex(digest, size);
}

std::string hashPassword(std::string_view password)
{
    std::vector<unsigned char> salt(kSaltBytes);
    if (RAND_bytes(salt.data(), kSaltBytes) != 1)
        throw std::runtime_error("random generator failed");
    const auto key = derive(password, salt, kIterations, kHashBytes);
    // The 16 salt bytes become 32 hex digits and the 32 key bytes become 64.
    return std::string(kScheme) + "$" + std::to_string(kIterations) + "$" +
           toHex(salt.data(), salt.size()) + "$" + toHex(key.data(), key.size());
}

bool verifyPassword(std::string_view password, std::string_view stored)
{
    // scheme$iterations$salt$hash
    std::string_view parts[4];
    size_t start = 0;
    for (int i = 0; i < 4; ++i) {
        // The first three fields end at a '$' and the last one runs to the end of the string, so a
        // string with fewer than three '$' is refused.
        const size_t end = i < 3 ? stored.find('$', start) : stored.size();
        if (end == std::string_view::npos)
            return false;
        parts[i] = stored.substr(start, end - start);
        start = end + 1;
    }
    int iterations = 0;
    const auto parsed =
        std::from_chars(parts[1].data(), parts[1].data() + parts[1].size(), iterations);
    std::vector<unsigned char> salt;
    std::vector<unsigned char> expected;
    // The iteration bound keeps a stored value from demanding unbounded work. An empty hash is
    // refused because it would compare equal to any password.
    if (parts[0] != kScheme || parsed.ec != std::errc() || iterations <= 0 ||
        iterations > 10'000'000 || !fromHex(parts[2], salt) || !fromHex(parts[3], expected) ||
        expected.empty())
        return false;
    const auto actual = derive(password, salt, iterations, expected.size());
    // derive was asked for expected.size() bytes, so both buffers have exactly the length being
    // compared.
    return CRYPTO_memcmp(actual.data(), expected.data(), expected.size()) == 0;
}

void burnPasswordCheck(std::string_view password)
{
    // The result is thrown away, so the salt's content has no effect. The count and length match
    // hashPassword, so the cost matches checking a hash it made.
    static const std::vector<unsigned char> salt(kSaltBytes, 0);
    derive(password, salt, kIterations, kHashBytes);
}

} // namespace secrets
