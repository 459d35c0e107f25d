// The operations that go through the messaging server's HTTP API.

#include "services/auth_service.h"
#include "services/chat/detached_write.h"
#include "services/chat_service.h"
#include "services/database_service.h"

// Loads the signed-in user's own record through auth and keeps its avatar URL. It returns without
// change when there is no auth service or user id, or when the lookup finds nothing.
QCoro::Task<void> ChatService::fetchMyProfile()
{
    // QPointer becomes null if this service is destroyed while the coroutine is suspended, so
    // every resume checks it before touching members.
    QPointer<ChatService> self(this);
    if (!auth || !auth->userId)
        co_return;
    const std::optional<ChatUser> me = co_await auth->findUser(*auth->userId, std::nullopt);
    if (!self || !me)
        co_return;
    myAvatarUrl = me->avatarUrl;
    notifyListeners();
    // auth is tested again here instead of relying on the check made before the await.
    if (auth)
        auth->republishKeyIfStale(me->publicKey); // catches its own failures
}

// Refreshes the own profile first, then each contact's username, avatar and key from the server.
// Presence, last seen, last message and unread count are kept from the local copy.
QCoro::Task<void> ChatService::_refreshContactProfiles()
{
    QPointer<ChatService> self(this);
    co_await fetchMyProfile();
    if (!self)
        co_return;
    // The ids are copied up front, so the loop walks a snapshot while each await lets other code
    // change contacts.
    const QList<QString> ids = contacts.keys();
    for (const QString& id : ids) {
        try {
            if (!auth)
                continue;
            const std::optional<ChatUser> found = co_await auth->findUser(id, std::nullopt);
            if (!self)
                co_return;
            // The contact is looked up again after the await because it may have been removed
            // meanwhile. A contact the server did not return is skipped as well.
            ChatUser* old = found ? contacts.find(id) : nullptr;
            if (!old)
                continue;
            const ChatUser refreshed{.id = id,
                                     .username = found->username,
                                     .avatarUrl = found->avatarUrl,
                                     .publicKey = found->publicKey,
                                     .isOnline = old->isOnline,
                                     .lastSeen = old->lastSeen,
                                     .lastMessage = old->lastMessage,
                                     .unreadCount = old->unreadCount};
            *old = refreshed;
            detachedWrite([&] { m_db->saveContact(refreshed); });
        } catch (const std::exception&) {
            // One contact's failure does not stop the others.
        }
    }
    // Listeners are notified once, after all contacts, rather than once per contact.
    notifyListeners();
}
