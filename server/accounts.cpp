#include "accounts.h"

#include "secrets.h"

#include <QUuid>

std::string Accounts::issueToken(const std::string& userId)
{
    std::string token = secrets::newToken();
    m_storage.addToken(secrets::tokenHash(token), userId);
    return token;
}

Accounts::Result Accounts::registerUser(const std::string& username, const std::string& password,
                                        const std::optional<std::string>& publicKey)
{
    if (username.empty() || password.empty())
        return {Outcome::MissingFields, {}, {}};
    if (m_storage.userByName(username))
        return {Outcome::NameTaken, {}, {}};
    UserRecord user;
    user.id = QUuid::createUuid().toString(QUuid::WithoutBraces).toStdString();
    user.username = username;
    user.passwordHash = secrets::hashPassword(password);
    if (publicKey && !publicKey->empty())
        user.publicKey = publicKey;
    // The insert is the real uniqueness check (the look-up above only spares the hash).
    if (!m_storage.createUser(user))
        return {Outcome::NameTaken, {}, {}};
    return {Outcome::Ok, user, issueToken(user.id)};
}

Accounts::Result Accounts::login(const std::string& username, const std::string& password)
{
    if (username.empty() || password.empty())
        return {Outcome::MissingFields, {}, {}};
    auto user = m_storage.userByName(username);
    if (!user) {
        secrets::burnPasswordCheck(password);
        return {Outcome::BadCredentials, {}, {}};
    }
    if (!secrets::verifyPassword(password, user->passwordHash))
        return {Outcome::BadCredentials, {}, {}};
    return {Outcome::Ok, *user, issueToken(user->id)};
}

std::optional<std::string> Accounts::userForToken(const std::string& token)
{
    // Tokens are 64 hex digits; anything else cannot match and is not looked up.
    if (token.size() != 64)
        return std::nullopt;
    return m_storage.userForToken(secrets::tokenHash(token));
}
