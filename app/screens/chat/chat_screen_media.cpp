// The pictures and sounds of the chat page: the image bubbles' pictures, the full-screen
// preview a tap on a picture opens, and the playback of voice messages, one at a time.

#include "core/app_constants.h"
#include "core/logging.h"
#include "core/paths.h"
#include "core/safe_files.h"
#include "screens/chat/chat_screen.h"
#include "screens/chat/image_preview_screen.h"
#include "screens/chat/message_images.h"
#include "screens/chat/message_list_view.h"
#include "screens/navigation/navigator.h"
#include "screens/navigation/snack_bar.h"
#include "services/api_client.h"
#include "services/chat_service.h"
#include "services/run_detached.h"

#include <QCoro/QCoroTimer>
#include <QDir>
#include <QFileInfo>
#include <QUrl>
#include <plugins/audio_player_plugin.h>
#include <stdexcept>

void ChatScreen::setUpMedia()
{
    m_images = new MessageImages(m_chat, this);
    m_list->messageDelegate()->setImages(m_images);
    // A picture's progress, arrival or failure: its row is measured and drawn again.
    connect(m_images, &MessageImages::changed, m_list, &MessageListView::redraw);
    connect(m_images, &MessageImages::spun, m_list->viewport(), qOverload<>(&QWidget::update));
    connect(m_images, &MessageImages::animated, m_list->viewport(), qOverload<>(&QWidget::update));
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
    // A path that would lead off the messaging server opens nothing: the preview shows
    // its broken picture.
    const QUrl url = ApiClient::isServerFilePath(*message.fileUrl)
                         ? QUrl(AppConstants::fileBaseUrl() + *message.fileUrl)
                         : QUrl();
    if (Navigator* navigator = Navigator::of(this))
        navigator->push(new ImagePreviewScreen(url));
}

QCoro::Task<void> ChatScreen::_openEncryptedImagePreview(ChatMessage message)
{
    // Opened afresh every time: the preview keeps nothing.
    QPointer<ChatScreen> self(this);
    if (!m_chat)
        co_return;
    std::optional<QByteArray> bytes = co_await m_chat->downloadDecryptedFile(
        message.fileUrl.value_or(QString()), _peerOf(message));
    if (!bytes || !Navigator::isShown(self))
        co_return;
    if (Navigator* navigator = Navigator::of(this))
        navigator->push(new ImagePreviewScreen(std::move(*bytes)));
}

// ---------------------------------------------------------------------------------
// Voice playback.

QString ChatScreen::voiceFileExtension(const ChatMessage& message)
{
    const QString text = message.fileName ? *message.fileName : message.fileUrl.value_or(QString());
    for (const QString& extension :
         {QStringLiteral(".wav"), QStringLiteral(".mp3"), QStringLiteral(".ogg")}) {
        if (text.contains(extension))
            return extension;
    }
    return QStringLiteral(".m4a");
}

void ChatScreen::setPlayingMessageId(std::optional<QString> id)
{
    playingMessageId = std::move(id);
    m_list->messageDelegate()->setPlayingMessageId(playingMessageId);
    // Only the bubble's look changes: no rebuild, which would scroll the list to its end.
    m_list->viewport()->update();
}

void ChatScreen::_playVoice(const ChatMessage& message)
{
    runDetached(playVoiceSteps(message), lcWs(), QStringLiteral("[Audio] Play"));
}

QCoro::Task<void> ChatScreen::playVoiceSteps(ChatMessage message)
{
    if (!message.fileUrl)
        co_return;
    QPointer<ChatScreen> self(this);
    try {
        if (!player)
            throw std::runtime_error("no audio player");

        // A tap on the message playing stops it.
        if (playingMessageId == message.id) {
            player->stop();
            setPlayingMessageId(std::nullopt);
            co_return;
        }
        if (playingMessageId || player->state() == AudioPlayer::State::Playing) {
            player->stop();
            co_await QCoro::sleepFor(std::chrono::milliseconds(100));
            if (!Navigator::isShown(self))
                co_return;
        }
        // Shown playing while its audio is fetched.
        setPlayingMessageId(message.id);

        QString path = voiceFileCache.value(message.id);
        if (path.isEmpty() || !QFileInfo::exists(path)) {
            // The id comes from the sender: it names a file only once made harmless, in
            // the user's own folder, and a link planted at the name is never followed.
            const FetchedFile file = co_await _downloadFile(
                message,
                DownloadTarget::replacing(privateCacheDir(QStringLiteral("voice")),
                                          safeFileName(QStringLiteral("voice_") + message.id +
                                                       voiceFileExtension(message))));
            if (!Navigator::isShown(self))
                co_return;
            if (!file.path) {
                // Unless another tap has moved on meanwhile.
                if (playingMessageId == message.id) {
                    setPlayingMessageId(std::nullopt);
                    showSnackBar(this, QStringLiteral("下载语音失败"), 4000);
                }
                co_return;
            }
            path = *file.path;
            voiceFileCache.insert(message.id, path);
        }
        // A second tap while the audio was fetched stopped it, or another message took
        // over: this one no longer plays.
        if (playingMessageId != message.id)
            co_return;
        player->setSource(path);
        if (!player->play())
            throw std::runtime_error(player->lastError().toStdString());
    } catch (const std::exception& error) {
        const QString text = QString::fromUtf8(error.what());
        qCDebug(lcWs).noquote() << QStringLiteral("[Audio] Play error: ") + text;
        if (Navigator::isShown(self)) {
            setPlayingMessageId(std::nullopt);
            showSnackBar(this, QStringLiteral("无法播放语音: ") + text, 4000, true);
        }
    }
}
