#pragma once

// The single owner of the login state: restores a saved login at start, logs in,
// registers and logs out against the messaging server, looks users up, and owns the
// process's one E2EEncryption, whose public key it keeps known to the server.

#include "models/chat_user.h"
#include "services/api_client.h"
#include "services/e2e_encryption.h"

#include <QCoro/QCoroTask>
#include <QObject>
#include <QString>
#include <memory>
#include <optional>

class AuthService : public QObject {
    Q_OBJECT
public:
    explicit AuthService(QObject* parent = nullptr);
    ~AuthService() override;

    // The login state. Absent (false) when logged out; written only by this service.
    std::optional<QString> userId;
    std::optional<QString> username;
    std::optional<QString> token; // the bearer credential
    bool isLoggedIn = false;

    // The process's one key pair and session keys, kept across logouts.
    E2EEncryption& e2e() const { return *m_e2e; }

    // Each returns the error text to show, or nothing on success.
    QCoro::Task<std::optional<QString>> login(QString username, QString password);
    // "register" is a C++ keyword, hence the name.
    QCoro::Task<std::optional<QString>> registerUser(QString username, QString password);
    QCoro::Task<void> logout();
    // Looks a user up by id when one is given, otherwise by user name.
    QCoro::Task<std::optional<ChatUser>> findUser(std::optional<QString> id,
                                                  std::optional<QString> username = {});

    // Uploads the own public key when serverKey (what the server publishes for the user)
    // is not it: a run without the keychain makes and publishes a pair that the next
    // run no longer holds. Failures are logged. Not awaited by anyone.
    QCoro::Task<void> republishKeyIfStale(std::optional<QString> serverKey);

    // "Content-Type": "application/json", plus "Authorization": "Bearer <token>" while a
    // token is held. A new map on every call.
    HttpHeaders authHeaders() const;

    void notifyListeners() { emit changed(); }

signals:
    void changed();

private:
    QCoro::Task<void> _loadSaved();
    QCoro::Task<void> _saveAuth(QString newUserId, QString newUsername, QString newToken);

    std::unique_ptr<E2EEncryption> m_e2e;
    ApiClient* m_api;
};
