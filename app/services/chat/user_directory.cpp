/*
 * Looks up users through the bound AuthService, changes the own avatar through ApiClient, and
 * writes refreshed contact records into the ConversationStore. Each coroutine keeps a QPointer to
 * itself and stops after any await that outlives the object. refreshContactProfiles first
 * refreshes the own profile, then looks up each contact in turn, ending early if the login token
 * changes, and emits contactsRefreshed when the loop ends.
 */
#include "services/chat/user_directory.h"

#include "core/logging.h"
#include "services/api_client.h"
#include "services/auth_service.h"
#include "services/chat/conversation_store.h"

UserDirectory::UserDirectory(ConversationStore& store, ApiClient& api, QObject* parent)
    : QObject(parent), m_store(store), m_api(api)
{
}

QCoro::Task<std::optional<ChatUser>> UserDirectory::findUser(QString id)
{
    // Without an account service there is nobody to ask, so the lookup gives nothing.
    if (!m_auth)
        co_return std::nullopt;
    co_return co_await m_auth->findUser(id, std::nullopt);
}

QCoro::Task<void> UserDirectory::fetchMyProfile()
{
    QPointer<UserDirectory> self(this);
    // Both an account service and a known user id are needed to fetch the own record.
    if (!m_auth || !m_auth->userId)
        co_return;
    const std::optional<ChatUser> me = co_await m_auth->findUser(*m_auth->userId, std::nullopt);
    // If the directory went away during the lookup, or the server had no record, the avatar is
    // left as it was.
    if (!self || !me)
        co_return;
    m_myAvatarUrl = me->avatarUrl;
    emit myAvatarChanged();
    // m_auth is checked again: it is a QPointer that the await may have left null.
    if (m_auth)
        m_auth->republishKeyIfStale(me->publicKey); // catches its own failures
}

QCoro::Task<void> UserDirectory::refreshContactProfiles()
{
    QPointer<UserDirectory> self(this);
    co_await fetchMyProfile();
    if (!self)
        co_return;
    // A refresh belongs to the login it started under: after a logout (or another
    // login) the rest of the list is not asked for.
    const std::optional<QString> login = m_auth ? m_auth->token : std::nullopt;
    // The ids are copied before the loop, so contacts added or removed during the awaits do not
    // disturb the iteration.
    const QList<QString> ids = m_store.contacts().keys();
    for (const QString& id : ids) {
        // The token is compared on every turn, since each lookup is an await during which the
        // login can change.
        if (!m_auth || !login || m_auth->token != login)
            break;
        try {
            const std::optional<ChatUser> found = co_await m_auth->findUser(id, std::nullopt);
            if (!self)
                co_return;
            // A contact removed locally during the lookup is not added back.
            const ChatUser* old = found ? m_store.contact(id) : nullptr;
            if (!old)
                continue;
            // The server's name, avatar and key replace the local ones; presence, last message and
            // unread count come from the local record.
            const ChatUser refreshed{.id = id,
                                     .username = found->username,
                                     .avatarUrl = found->avatarUrl,
                                     .publicKey = found->publicKey,
                                     .isOnline = old->isOnline,
                                     .lastSeen = old->lastSeen,
                                     .lastMessage = old->lastMessage,
                                     .unreadCount = old->unreadCount};
            // The record is put in memory and then saved, so the list shows it before the write.
            m_store.putContact(refreshed);
            m_store.saveContact(refreshed);
        } catch (const std::exception&) {
            // One contact's failure does not stop the others.
        }
    }
    emit contactsRefreshed();
}

QCoro::Task<bool> UserDirectory::updateAvatar(QString avatarUrl)
{
    QPointer<UserDirectory> self(this);
    try {
        // With no token an empty string is sent.
        const QString token = m_auth && m_auth->token ? *m_auth->token : QString();
        const HttpResult result = co_await m_api.updateAvatar(token, avatarUrl);
        if (!self)
            co_return false;
        // Transport failures throw and are logged below; any status other than 200 returns false
        // and leaves the avatar unchanged.
        result.throwOnTransportError();
        if (result.status != 200)
            co_return false;
        m_myAvatarUrl = avatarUrl;
        emit myAvatarChanged();
        co_return true;
    } catch (const std::exception& error) {
        qCDebug(lcWs).noquote() << QStringLiteral("[Avatar] Update error: ") +
                                       QString::fromUtf8(error.what());
        co_return false;
    }
}
