/*
 * Handles registration, login and token look-up over Storage. Password hashing and checks run on a
 * bounded worker pool through offload(), and their results come back on m_context's thread, where
 * the account is written and a token issued. Two sliding counts of failed logins, one by address
 * and one by account, refuse further attempts once either is full.
 */
#include "accounts.h"

#include "bounds.h"
#include "diagnostics.h"
#include "secrets.h"

#include <QUuid>
#include <memory>

Accounts::Accounts(Storage& storage)
    : m_storage(storage),
      m_failedByAddress(bounds::kMaxFailedLoginsPerAddress, bounds::kFailedLoginWindow),
      m_failedByAccount(bounds::kMaxFailedLoginsPerAccount, bounds::kFailedLoginWindow)
{
    m_workers.setMaxThreadCount(bounds::kPasswordWorkers);
}

Accounts::~Accounts()
{
    m_workers.waitForDone();
}

// Runs work on the pool, then runs then with its result through a queued call on m_context.
// Returns false when the running plus queued checks already reach the limit, which callers answer
// with Busy. When work throws, then receives a default-constructed T: an empty string for a hash,
// and Check::Failed for a login check.
template <typename T> bool Accounts::offload(std::function<T()> work, std::function<void(T)> then)
{
    // m_pending rises here and falls only in the queued call, so it counts checks that are
    // running, waiting in the pool, or waiting to be delivered.
    if (m_pending >= bounds::kPasswordWorkers + bounds::kMaxQueuedPasswordChecks)
        return false;
    ++m_pending;
    QObject* context = &m_context;
    m_workers.start([this, context, work = std::move(work), then = std::move(then)]() mutable {
        // The optional stays empty when work throws; it is shared so that the queued call can
        // still read it after the worker has returned.
        auto result = std::make_shared<std::optional<T>>();
        try {
            *result = work();
        } catch (const std::exception& error) {
            qCWarning(lcServer).noquote()
                << QStringLiteral("[HTTP] Password check failed: %1").arg(error.what());
        }
        QMetaObject::invokeMethod(
            context,
            [this, result, then = std::move(then)] {
                --m_pending;
                // A storage error in `then` must not cross the event loop.
                try {
                    then(*result ? std::move(**result) : T{});
                } catch (const std::exception& error) {
                    qCWarning(lcServer).noquote()
                        << QStringLiteral("[HTTP] Account update failed: %1").arg(error.what());
                    // If then throws, it is called once more with the default value so that done
                    // still gets an answer.
                    then(T{});
                }
            },
            Qt::QueuedConnection);
    });
    return true;
}

std::string Accounts::issueToken(const std::string& userId)
{
    std::string token = secrets::newToken();
    m_storage.addToken(secrets::tokenHash(token), userId);
    return token;
}

void Accounts::registerUser(const std::string& username, const std::string& password,
                            const std::optional<std::string>& publicKey, Done done)
{
    if (username.empty() || password.empty())
        return done({Outcome::MissingFields, {}, {}});
    if (m_storage.userByName(username))
        return done({Outcome::NameTaken, {}, {}});
    const bool queued = offload<std::string>(
        [password] { return secrets::hashPassword(password); },
        [this, username, publicKey, done](std::string hash) {
            if (hash.empty())
                return done({Outcome::Failed, {}, {}});
            UserRecord user;
            user.id = QUuid::createUuid().toString(QUuid::WithoutBraces).toStdString();
            user.username = username;
            user.passwordHash = std::move(hash);
            if (publicKey && !publicKey->empty())
                user.publicKey = publicKey;
            // The insert is the real uniqueness check (the look-up above only spares the hash).
            if (!m_storage.createUser(user))
                return done({Outcome::NameTaken, {}, {}});
            done({Outcome::Ok, user, issueToken(user.id)});
        });
    if (!queued)
        done({Outcome::Busy, {}, {}});
}

void Accounts::login(const std::string& username, const std::string& password,
                     const QHostAddress& from, Done done)
{
    if (username.empty() || password.empty())
        return done({Outcome::MissingFields, {}, {}});
    const auto now = SlidingCount::Clock::now();
    const std::string address = from.toString().toStdString();
    // Both counts are checked before any hashing, so a blocked address or account costs no pool
    // time and records no further failure.
    if (m_failedByAddress.full(address, now) || m_failedByAccount.full(username, now))
        return done({Outcome::TooManyAttempts, {}, {}});
    // An unknown name costs the same time as a known one.
    auto user = m_storage.userByName(username);
    const std::string stored = user ? user->passwordHash : std::string();
    enum class Check { Failed, Matched, Mismatched };
    const bool queued = offload<Check>(
        [password, stored, known = user.has_value()] {
            if (!known) {
                secrets::burnPasswordCheck(password);
                return Check::Mismatched;
            }
            return secrets::verifyPassword(password, stored) ? Check::Matched : Check::Mismatched;
        },
        [this, username, address, done](Check check) {
            if (check == Check::Failed)
                return done({Outcome::Failed, {}, {}});
            const auto now = SlidingCount::Clock::now();
            // Looked up again: the account may have changed while the hash ran.
            auto user = m_storage.userByName(username);
            // A mismatch, or an account that vanished while the hash ran, counts one failure
            // against both the address and the name.
            if (check == Check::Mismatched || !user) {
                m_failedByAddress.add(address, now);
                m_failedByAccount.add(username, now);
                return done({Outcome::BadCredentials, {}, {}});
            }
            // Success clears only the account's count; the address keeps the failures already
            // recorded against it.
            m_failedByAccount.clear(username);
            done({Outcome::Ok, *user, issueToken(user->id)});
        });
    if (!queued)
        done({Outcome::Busy, {}, {}});
}

std::optional<std::string> Accounts::userForToken(const std::string& token)
{
    // Tokens are 64 hex digits; anything else cannot match and is not looked up.
    if (token.size() != 64)
        return std::nullopt;
    return m_storage.userForToken(secrets::tokenHash(token));
}
