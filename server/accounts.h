#pragma once

// Registration, login and bearer-token checks on top of Storage.

#include "storage.h"

#include <optional>
#include <string>

class Accounts {
public:
    explicit Accounts(Storage& storage) : m_storage(storage) {}

    enum class Outcome { Ok, MissingFields, NameTaken, BadCredentials };
    struct Result {
        Outcome outcome = Outcome::Ok;
        UserRecord user;
        std::string token; // the only copy of the clear token; never logged
    };

    Result registerUser(const std::string& username, const std::string& password,
                        const std::optional<std::string>& publicKey);
    Result login(const std::string& username, const std::string& password);
    // The user id a bearer token belongs to.
    std::optional<std::string> userForToken(const std::string& token);

private:
    std::string issueToken(const std::string& userId);

    Storage& m_storage;
};
