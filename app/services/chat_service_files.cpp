// Files, the avatar and groups: the session's operations that go through the messaging
// server's HTTP API instead of the WebSocket.

#include "core/app_constants.h"
#include "core/logging.h"
#include "services/api_client.h"
#include "services/auth_service.h"
#include "services/chat/conversation_store.h"
#include "services/chat/user_directory.h"
#include "services/chat_service.h"
#include "services/database_service.h"
#include "services/e2e_encryption.h"
#include "services/transfers/transfers.h"

#include <stdexcept>

namespace {

// Turns a caught exception into the text appended to the log lines below, reading what() as UTF-8.
QString errorText(const std::exception& error)
{
    return QString::fromUtf8(error.what());
}

} // namespace

// Hands the upload to the transfers and waits for it to finish. The result is the transfer's reply
// only when the transfer ended in the done state; otherwise it is nothing.
QCoro::Task<std::optional<Json>> ChatService::uploadFile(QString filePath, QString fileName,
                                                         std::optional<QString> peerId)
{
    // With no peer given, the file is addressed to the active chat. With neither a peer nor an
    // active chat, the target is an empty string.
    const QString target = peerId ? *peerId : activeChatId().value_or(QString());
    QPointer<Transfer> transfer = m_transfers->upload(filePath, fileName, target);
    co_await transfer->finishedTask();
    // The QPointer becomes null if the transfer object is destroyed while it is awaited, so the
    // null test has to come before state() is read.
    if (!transfer || transfer->state() != Transfer::State::done)
        co_return std::nullopt;
    co_return transfer->reply();
}

// Fetches the file into memory and waits for the transfer. The bytes are returned through
// takeBytes() only when the transfer reached the done state.
QCoro::Task<std::optional<QByteArray>> ChatService::downloadDecryptedFile(QString fileUrl,
                                                                          QString peerId)
{
    QPointer<Transfer> transfer =
        m_transfers->fetch(fileUrl, peerId, DownloadTarget::memory(), true);
    co_await transfer->finishedTask();
    if (!transfer || transfer->state() != Transfer::State::done)
        co_return std::nullopt;
    co_return transfer->takeBytes();
}

// Asks the server to create the group with the session's auth headers, or with none when no auth
// service is bound. On a 200 reply, the group parsed from the body is put into the store, saved to
// the database and announced.
QCoro::Task<std::optional<ChatGroup>> ChatService::createGroup(QString name, QStringList memberIds)
{
    QPointer<ChatService> self(this);
    try {
        const HttpHeaders headers = m_auth ? m_auth->authHeaders() : HttpHeaders{};
        const HttpResult result = co_await m_api->createGroup(name, memberIds, headers);
        // The service may be destroyed while the request is pending. In that case self is null and
        // no member of this object is touched.
        if (!self)
            co_return std::nullopt;
        // A transport error is thrown and caught below, which yields nothing. A status other than
        // 200 also yields nothing, but without a log line.
        result.throwOnTransportError();
        if (result.status != 200)
            co_return std::nullopt;

        const ChatGroup group = ChatGroup::fromJson(ApiClient::parseObject(result.body));
        m_store->putGroup(group);
        m_store->db().saveGroup(group);
        notifyListeners();
        co_return group;
    } catch (const std::exception& error) {
        qCDebug(lcWs).noquote() << (QStringLiteral("[Group] Create error: ") + errorText(error));
        co_return std::nullopt;
    }
}

QCoro::Task<bool> ChatService::leaveGroup(QString groupId)
{
    QPointer<ChatService> self(this);
    try {
        // From here on the session drops this group's frames, whatever the server says.
        m_store->markGroupLeft(groupId);

        // A server or transport failure is only logged here, so the local removal below still runs
        // and the call still returns true.
        try {
            const HttpHeaders headers = m_auth ? m_auth->authHeaders() : HttpHeaders{};
            const HttpResult result = co_await m_api->leaveGroup(groupId, headers);
            if (!self)
                co_return false;
            result.throwOnTransportError();
            qCDebug(lcWs).noquote()
                << (QStringLiteral("[Group] Server confirmed leave: ") + groupId);
        } catch (const std::exception& error) {
            qCDebug(lcWs).noquote()
                << (QStringLiteral("[Group] Server leave failed: ") + errorText(error));
        }

        // The database rows are deleted first, then the store's in-memory group and conversation.
        // Only an exception from these local steps makes the result false.
        DatabaseService& db = m_store->db();
        db.deleteGroup(groupId);
        db.deleteConversation(groupId, true);
        m_store->removeGroup(groupId);
        m_store->removeConversation(groupId);
        notifyListeners();
        co_return true;
    } catch (const std::exception& error) {
        qCDebug(lcWs).noquote() << (QStringLiteral("[Group] Leave error: ") + errorText(error));
        co_return false;
    }
}

QCoro::Task<bool> ChatService::updateAvatar(QString avatarUrl)
{
    return m_directory->updateAvatar(std::move(avatarUrl)); // announced by myAvatarChanged
}

// Both profile operations are delegated unchanged to the user directory.
QCoro::Task<void> ChatService::fetchMyProfile()
{
    return m_directory->fetchMyProfile();
}

QCoro::Task<void> ChatService::_refreshContactProfiles()
{
    return m_directory->refreshContactProfiles();
}
