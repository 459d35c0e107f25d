// The pictures and sounds of the chat page: the image bubbles' pictures, the full-screen
// preview a tap on a picture opens, and the playback of voice messages, one at a time.

#include "core/app_constants.h"
#include "core/logging.h"
#include "screens/chat/chat_screen.h"
#include "screens/chat/conversation_model.h"
#include "screens/chat/encrypted_image.h"
#include "screens/chat/image_preview_screen.h"
#include "screens/chat/message_images.h"
#include "screens/chat/message_list_view.h"
#include "screens/navigation/navigator.h"
#include "services/chat_service.h"
#include "services/run_detached.h"

#include <QUrl>

void ChatScreen::setUpMedia()
{
    m_images = new MessageImages(m_chat, this);
    m_list->messageDelegate()->setImages(m_images);
    // A picture's progress, arrival or failure: its row is measured and drawn again.
    connect(m_images, &MessageImages::changed, m_model, &ConversationModel::redraw);
    connect(m_images, &MessageImages::spun, m_list->viewport(), qOverload<>(&QWidget::update));
}

bool ChatScreen::mounted() const
{
    Navigator* navigator = Navigator::of(this);
    if (!navigator)
        return false;
    for (Route* route : navigator->routes()) {
        if (route->widget() == this)
            return route->isActive();
    }
    return false;
}

// ---------------------------------------------------------------------------------
// The preview.

void ChatScreen::_openImagePreview(const ChatMessage& message)
{
    if (!message.fileUrl)
        return;
    if (message.fileUrl->endsWith(QStringLiteral(".enc"))) {
        runDetached(_openEncryptedImagePreview(message), lcWs(),
                    QStringLiteral("[EncImg] Preview"));
        return;
    }
    if (Navigator* navigator = Navigator::of(this))
        navigator->push(
            new ImagePreviewScreen(QUrl(AppConstants::fileBaseUrl() + *message.fileUrl)));
}

QCoro::Task<void> ChatScreen::_openEncryptedImagePreview(ChatMessage message)
{
    // Opened afresh every time: the preview keeps nothing.
    QPointer<ChatScreen> self(this);
    if (!m_chat)
        co_return;
    std::optional<QByteArray> bytes = co_await m_chat->downloadDecryptedFile(
        message.fileUrl.value_or(QString()), EncryptedImage::peerOf(message));
    if (!bytes || !self || !self->mounted())
        co_return;
    if (Navigator* navigator = Navigator::of(this))
        navigator->push(new ImagePreviewScreen(std::move(*bytes)));
}

// ---------------------------------------------------------------------------------
// Voice playback.

QString ChatScreen::voiceFileExtension(const ChatMessage& message)
{
    const QString text = message.fileName ? *message.fileName : message.fileUrl.value_or(QString());
    for (const QString& extension : {QStringLiteral(".wav"), QStringLiteral(".mp3"),
                                    QStringLiteral(".ogg")}) {
        if (text.contains(extension))
            return extension;
    }
    return QStringLiteral(".m4a");
}

void ChatScreen::_playVoice(const ChatMessage& message)
{
    Q_UNUSED(message);
}
