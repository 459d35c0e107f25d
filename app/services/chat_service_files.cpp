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

#include <QFile>
#include <stdexcept>

namespace {

QString errorText(const std::exception& error)
{
    return QString::fromUtf8(error.what());
}

QString bearerToken(const AuthService* auth)
{
    return auth && auth->token ? *auth->token : QString();
}

QByteArray readWholeFile(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        throw std::runtime_error(file.errorString().toStdString());
    QByteArray bytes = file.readAll();
    if (file.error() != QFileDevice::NoError)
        throw std::runtime_error(file.errorString().toStdString());
    return bytes;
}

// A file path comes from a received message, so it must not be able to move the
// download (and the bearer token sent with it) to another host.
void requireServerPath(const QString& fileUrl)
{
    if (!ApiClient::isServerFilePath(fileUrl))
        throw std::runtime_error("file path is not on the messaging server: " +
                                 fileUrl.toStdString());
}

} // namespace

QCoro::Task<std::optional<Json>> ChatService::uploadFile(QString filePath, QString fileName,
                                                         std::optional<QString> peerId)
{
    QPointer<ChatService> self(this);
    const QString target = peerId ? *peerId : activeChatId().value_or(QString());
    try {
        QByteArray bytes = readWholeFile(filePath);
        bool encrypted = false;
        auto e2e = _e2e();
        if (!target.isEmpty() && e2e->hasSessionKey(target)) {
            std::optional<QByteArray> sealed = co_await e2e->encryptBytes(target, bytes);
            if (!self)
                co_return std::nullopt;
            if (sealed) {
                qCDebug(lcE2e).noquote()
                    << (QStringLiteral("[E2E] File encrypted for %1 (%2 bytes)")
                            .arg(target)
                            .arg(sealed->size()));
                bytes = std::move(*sealed);
                encrypted = true;
            }
        }

        const QString sentName = encrypted ? fileName + QStringLiteral(".enc") : fileName;
        const HttpResult result =
            co_await m_api->uploadFile(bearerToken(m_auth), sentName, std::move(bytes));
        if (!self)
            co_return std::nullopt;
        result.throwOnTransportError();
        if (result.status != 200)
            co_return std::nullopt;

        Json reply = ApiClient::parseObject(result.body);
        reply["encrypted"] = encrypted;
        reply["original_name"] = fileName.toStdString();
        co_return reply;
    } catch (const std::exception& error) {
        qCDebug(lcWs).noquote() << (QStringLiteral("[Upload] Error: ") + errorText(error));
        co_return std::nullopt;
    }
}

QCoro::Task<std::optional<QByteArray>> ChatService::downloadDecryptedFile(QString fileUrl,
                                                                          QString peerId)
{
    QPointer<ChatService> self(this);
    try {
        requireServerPath(fileUrl);
        const HttpResult result = co_await m_api->downloadFile(bearerToken(m_auth), fileUrl);
        if (!self)
            co_return std::nullopt;
        result.throwOnTransportError();
        if (result.status != 200)
            co_return std::nullopt;

        if (!fileUrl.endsWith(QStringLiteral(".enc")))
            co_return result.body;

        if (!_e2e()->hasSessionKey(peerId)) {
            co_await initiateKeyExchange(peerId);
            if (!self)
                co_return std::nullopt;
        }
        auto e2e = _e2e();
        if (e2e->hasSessionKey(peerId)) {
            std::optional<QByteArray> plain = co_await e2e->decryptBytes(peerId, result.body);
            if (!self)
                co_return std::nullopt;
            if (plain)
                co_return plain;
        }
        // Handing the sealed bytes on would pass them off as the file itself.
        qCDebug(lcE2e).noquote() << (QStringLiteral("[E2E] Cannot decrypt file - no key for ") +
                                     peerId);
        co_return std::nullopt;
    } catch (const std::exception& error) {
        qCDebug(lcWs).noquote() << (QStringLiteral("[Download] Error: ") + errorText(error));
        co_return std::nullopt;
    }
}

QCoro::Task<std::optional<ChatGroup>> ChatService::createGroup(QString name, QStringList memberIds)
{
    QPointer<ChatService> self(this);
    try {
        const HttpHeaders headers = m_auth ? m_auth->authHeaders() : HttpHeaders{};
        const HttpResult result = co_await m_api->createGroup(name, memberIds, headers);
        if (!self)
            co_return std::nullopt;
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

QCoro::Task<void> ChatService::fetchMyProfile()
{
    return m_directory->fetchMyProfile();
}

QCoro::Task<void> ChatService::_refreshContactProfiles()
{
    return m_directory->refreshContactProfiles();
}
