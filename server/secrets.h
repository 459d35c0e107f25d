#pragma once

// Password hashing and token generation. Passwords are kept only as salted
// PBKDF2-SHA-256 hashes; tokens are random 256-bit values kept only as SHA-256 hashes.

#include <string>
#include <string_view>

namespace secrets {

// Lowercase hex of `bytes` random bytes from the OpenSSL generator.
std::string randomHex(int bytes);
// A new bearer token: 256 random bits as 64 hex digits.
std::string newToken();
// The stored form of a token: SHA-256 hex.
std::string tokenHash(std::string_view token);
// "pbkdf2-sha256$<iterations>$<salt hex>$<hash hex>".
std::string hashPassword(std::string_view password);
// Constant-time comparison against a stored hash; false for a malformed one.
bool verifyPassword(std::string_view password, std::string_view stored);
// Spends the same time as a verification, for unknown user names.
void burnPasswordCheck(std::string_view password);

} // namespace secrets
