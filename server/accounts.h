#pragma once

// Registration, login and bearer-token checks on top of Storage. Password hashing is
// slow on purpose, so it runs on a few worker threads and the answer comes back on
// the caller's thread; failed logins are limited per address and per account.

#include "sliding_count.h"
#include "storage.h"

#include <QHostAddress>
#include <QObject>
#include <QThreadPool>
#include <chrono>
#include <functional>
#include <optional>
#include <string>

class Accounts {
public:
    explicit Accounts(Storage& storage);
    ~Accounts();

    enum class Outcome {
        Ok,
        MissingFields,
        NameTaken,
        BadCredentials,
        TooManyAttempts, // failed logins over the bound
        Busy,            // password checks over the bound
        Failed,          // storage error
    };
    struct Result {
        Outcome outcome = Outcome::Ok;
        UserRecord user;
        std::string token; // the only copy of the clear token; never logged
    };
    using Done = std::function<void(Result)>;

    // Each answers through `done`, later, on this thread (at once when no password
    // needs hashing).
    void registerUser(const std::string& username, const std::string& password,
                      const std::optional<std::string>& publicKey, Done done);
    void login(const std::string& username, const std::string& password, const QHostAddress& from,
               Done done);
    // The user id a bearer token belongs to.
    std::optional<std::string> userForToken(const std::string& token);

private:
    std::string issueToken(const std::string& userId);
    // Runs `work` on a worker and `then` with its result here; false when too many
    // checks wait already.
    template <typename T> bool offload(std::function<T()> work, std::function<void(T)> then);

    Storage& m_storage;
    QObject m_context; // answers are queued to it, on this thread
    QThreadPool m_workers;
    int m_pending = 0;
    SlidingCount m_failedByAddress;
    SlidingCount m_failedByAccount;
};
