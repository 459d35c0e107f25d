#pragma once

// Who the session's users are on the server: looks users up (through the bound
// account service), keeps the own profile (the avatar) and refreshes the contacts'
// records from the server after each new connection.

#include "models/chat_user.h"

#include <QCoro/QCoroTask>
#include <QObject>
#include <QPointer>
#include <QString>
#include <optional>

class ApiClient;
class AuthService;
class ConversationStore;

class UserDirectory : public QObject {
    Q_OBJECT

public:
    UserDirectory(ConversationStore& store, ApiClient& api, QObject* parent = nullptr);

    void setAuth(AuthService* auth) { m_auth = auth; }
    AuthService* auth() const { return m_auth; }
    // The user's own avatar path, absent until known.
    const std::optional<QString>& myAvatarUrl() const { return m_myAvatarUrl; }

    // The server's record of a user; nothing when it has none or no account service
    // is bound.
    QCoro::Task<std::optional<ChatUser>> findUser(QString id);
    // The own record: its avatar, and the key the server publishes (the own key is
    // uploaded again when that differs).
    QCoro::Task<void> fetchMyProfile();
    // Each contact's name, avatar and key from the server, one after another.
    QCoro::Task<void> refreshContactProfiles();
    QCoro::Task<bool> updateAvatar(QString avatarUrl);

signals:
    void myAvatarChanged();
    // A refresh of the contacts ended.
    void contactsRefreshed();

private:
    ConversationStore& m_store;
    ApiClient& m_api;
    QPointer<AuthService> m_auth;
    std::optional<QString> m_myAvatarUrl;
};
