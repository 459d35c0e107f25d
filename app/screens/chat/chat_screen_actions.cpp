// Taps and long presses on the message rows: the action sheets of a message, a file and
// an image; copying and deleting; fetching a message's file, saving it into a folder
// and opening it with another application.

#include "core/app_constants.h"
#include "core/logging.h"
#include "core/paths.h"
#include "core/safe_files.h"
#include "core/session.h"
#include "screens/chat/chat_screen.h"
#include "screens/chat/chat_screen_parts.h"
#include "services/api_client.h"
#include "services/chat_service.h"

#include <memory>
#include <stdexcept>

QString ChatScreen::_peerOf(const ChatMessage& message)
{
    return sessionUserId && message.from == *sessionUserId ? message.to : message.from;
}

QCoro::Task<std::optional<QByteArray>> ChatScreen::_downloadFile(ChatMessage message)
{
    if (!message.fileUrl)
        co_return std::nullopt;
    const QString fileUrl = *message.fileUrl;
    // Nothing of the page is touched after the first wait: it may be gone by then.
    QPointer<ChatService> chat = m_chat;
    try {
        if (fileUrl.endsWith(QStringLiteral(".enc"))) {
            if (!chat)
                throw std::runtime_error("no chat service");
            co_return co_await chat->downloadDecryptedFile(fileUrl, _peerOf(message));
        }
        // The path comes from the sender: it must not point the request elsewhere.
        if (!ApiClient::isServerFilePath(fileUrl))
            throw std::runtime_error("file path is not on the messaging server: " +
                                     fileUrl.toStdString());
        const auto http = std::make_unique<ApiClient>();
        const HttpResult result =
            co_await http->send(QByteArray("GET"), ApiClient::fileUrl(fileUrl), HttpHeaders{});
        result.throwOnTransportError();
        if (result.status != 200)
            co_return std::nullopt;
        co_return result.body;
    } catch (const std::exception& error) {
        qCDebug(lcWs).noquote() << (QStringLiteral("[Download] Error: ") +
                                    QString::fromUtf8(error.what()));
        co_return std::nullopt;
    }
}

void ChatScreen::_showMessageActions(const ChatMessage& message)
{
    Q_UNUSED(message);
}

void ChatScreen::_showFileActions(const ChatMessage& message)
{
    Q_UNUSED(message);
}

void ChatScreen::_showImageActions(const ChatMessage& message)
{
    Q_UNUSED(message);
}

void ChatScreen::_confirmDeleteMessage(const ChatMessage& message)
{
    Q_UNUSED(message);
}

QCoro::Task<void> ChatScreen::_saveToFolder(ChatMessage message)
{
    Q_UNUSED(message);
    co_return;
}

QCoro::Task<void> ChatScreen::_openWithExternalApp(ChatMessage message)
{
    Q_UNUSED(message);
    co_return;
}
