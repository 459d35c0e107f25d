#pragma once

// The page of one conversation, with a contact or with a group: a header with the
// name, presence or typing notice and (for a contact) the call buttons; the message
// list; the image upload banner; and at the bottom the composer or, while a voice
// message is recorded, the recording bar.
//
// The page shows the conversation's model that the store keeps, and follows every
// change of ChatService for the rest. On opening it sends a read receipt
// for the conversation and, for a contact, starts a key exchange. The home screen
// opens it through open(), which makes the conversation the active chat and clears
// that again when the page closes.
//
// The page's operations are split by concern: chat_screen.cpp holds the page, its
// header and list and the call start; chat_screen_composer.cpp the composer, the
// recording bar and every sending operation; the message actions live in
// chat_screen_actions.cpp; the image bubbles' pictures, the image preview and voice
// playback in chat_screen_media.cpp.

#include "models/chat_group.h"
#include "models/chat_message.h"
#include "models/chat_user.h"
#include "services/chat/message_list_model.h"
#include "services/transfers/transfers.h"

#include <QCoro/QCoroTask>
#include <QHash>
#include <QPointer>
#include <QSet>
#include <QWidget>
#include <memory>
#include <optional>

class AudioPlayer;
class AudioRecorder;
class AvatarView;
class ChatService;
class ElidedText;
class ExpandingTextField;
class FilledIconButton;
class IconButton;
class MessageImages;
class MessageListView;
class Navigator;
class QLabel;
class QStackedLayout;
class QTimer;
class Route;
class SheetRow;

class ChatScreen : public QWidget {
    Q_OBJECT
public:
    ChatScreen(ChatService* chat, ChatUser contact, QWidget* parent = nullptr);
    ChatScreen(ChatService* chat, ChatGroup group, QWidget* parent = nullptr);
    ~ChatScreen() override;

    // Opens the conversation as the home screen's lists do: the conversation becomes
    // the active chat, the page is pushed without a name, and closing it clears the
    // active chat.
    static Route* open(Navigator* navigator, ChatService* chat, const ChatUser& contact);
    static Route* open(Navigator* navigator, ChatService* chat, const ChatGroup& group);

    const std::optional<ChatUser>& contact() const { return m_contact; }
    const std::optional<ChatGroup>& group() const { return m_group; }

    // State, read by tests.
    MessageListModel* messageModel() const { return m_model; }
    MessageListView* messageList() const { return m_list; }
    bool isRecordingVoice() const { return isRecording; }
    int recordedSeconds() const { return recordSeconds; }
    QStringList uploadingImageNames() const;
    QString statusText() const;
    bool showsEmptyState() const;
    // The voice message playing (or being fetched to play), and its local audio file
    // once fetched.
    std::optional<QString> playingVoiceId() const { return playingMessageId; }
    QString voiceFilePath(const QString& messageId) const
    {
        return voiceFileCache.value(messageId);
    }
    MessageImages* messageImages() const { return m_images; }

    static QString _formatFileSize(qint64 bytes);
    static QString _originalName(const ChatMessage& message);
    // The extension a voice message's audio is stored under: the first of ".wav",
    // ".mp3", ".ogg" found in its file name (its file path when it has no name), else
    // ".m4a".
    static QString voiceFileExtension(const ChatMessage& message);

protected:
    void showEvent(QShowEvent* event) override;

private:
    ChatScreen(ChatService* chat, std::optional<ChatUser> contact, std::optional<ChatGroup> group,
               QWidget* parent);

    // --- derived values ---
    QString _chatId() const;
    bool _isGroup() const;
    QString _chatName() const;
    std::optional<QString> groupIdArg() const;

    // --- the page ---
    void buildHeader();
    void buildBody();
    QWidget* _inputBarWidget();
    QWidget* _recordingBarWidget();
    // Brings everything shown up to date with the service and the page's state; the
    // list then moves to its end.
    void rebuild();
    void applyTheme();
    void openingSteps();
    void _startCall(bool video = false);
    void _scrollToBottom();

    // --- composer and sending ---
    void _onTextChanged();
    void _send();
    QCoro::Task<void> _pickImage();
    QCoro::Task<void> _pickFile();
    QCoro::Task<void> _uploadAndSend(QString path, QString name, MessageType type);
    QCoro::Task<void> _startRecording();
    QCoro::Task<void> _stopRecording();
    void showAttachMenu();

    // --- message actions (taps and long presses on rows) ---
    void _showMessageActions(const ChatMessage& message);
    void _showFileActions(const ChatMessage& message);
    void _showImageActions(const ChatMessage& message);
    void _openImagePreview(const ChatMessage& message);
    void _playVoice(const ChatMessage& message);
    void _confirmDeleteMessage(const ChatMessage& message);
    // The message's file fetched to `target` (a sealed ".enc" file opened with the key
    // of the message's peer): its path, or nothing when it cannot be had; diskError
    // says why, when it was the file system that failed.
    struct FetchedFile {
        std::optional<QString> path;
        QString diskError;
    };
    QCoro::Task<FetchedFile> _downloadFile(ChatMessage message, DownloadTarget target);
    // The same, saying "正在下载..." first and "下载失败" when nothing came (if the page
    // is still there).
    QCoro::Task<FetchedFile> _downloadWithNotices(ChatMessage message, DownloadTarget target);
    QCoro::Task<void> _saveToFolder(ChatMessage message);
    QCoro::Task<void> _openWithExternalApp(ChatMessage message);
    // The other party of a one-to-one message: its receiver when the user sent it,
    // else its sender. Sealed files are opened with this peer's key.
    static QString _peerOf(const ChatMessage& message);
    // Hands a file's or a picture's sheet rows "用其他应用打开" and "保存到文件夹" their
    // work, which goes on after the sheet has closed.
    void _connectOpenAndSave(SheetRow* open, SheetRow* save, const QPointer<Route>& route,
                             const ChatMessage& message);

    // --- media: bubble pictures, the preview, voice playback (chat_screen_media.cpp) ---
    void setUpMedia();
    // Rows of messages whose file is on its way show how far it has come.
    void setUpTransfers();
    void cancelTransfers();
    QCoro::Task<void> _openEncryptedImagePreview(ChatMessage message);
    QCoro::Task<void> playVoiceSteps(ChatMessage message);
    void setPlayingMessageId(std::optional<QString> id);
    MessageImages* m_images = nullptr;

    QPointer<ChatService> m_chat;
    std::optional<ChatUser> m_contact;
    std::optional<ChatGroup> m_group;
    bool m_opened = false;

    // --- state of the page ---
    ExpandingTextField* textController = nullptr;
    QTimer* typingTimer;
    std::unique_ptr<AudioRecorder> recorder;
    std::unique_ptr<AudioPlayer> player;
    bool isRecording = false;
    int recordSeconds = 0;
    QTimer* recordTimer;
    std::optional<QString> playingMessageId;
    QSet<QString> uploadingImages;
    // The transfers the page started: closing it cancels those still running.
    QList<QPointer<Transfer>> m_transfers;
    QHash<QString, QString> voiceFileCache;

    // --- view ---
    // The conversation's messages as the store holds them (null without a service).
    QPointer<MessageListModel> m_model;
    MessageListView* m_list = nullptr;
    QWidget* m_header = nullptr;
    IconButton* m_back = nullptr;
    AvatarView* m_avatar = nullptr;
    ElidedText* m_name = nullptr;
    QWidget* m_onlineDot = nullptr;
    QWidget* m_emptyIcon = nullptr;
    QLabel* m_emptyText = nullptr;
    ElidedText* m_status = nullptr;
    FilledIconButton* m_audioCall = nullptr;
    FilledIconButton* m_videoCall = nullptr;
    QWidget* m_divider = nullptr;
    QStackedLayout* m_bodyStack = nullptr;
    QWidget* m_empty = nullptr;
    QWidget* m_uploadBanner = nullptr;
    QLabel* m_uploadText = nullptr;
    QWidget* _inputBar = nullptr;
    QWidget* _recordingBar = nullptr;
    IconButton* m_attach = nullptr;
    QWidget* m_fieldBox = nullptr;
    FilledIconButton* m_sendButton = nullptr;
    FilledIconButton* m_micButton = nullptr;
    QLabel* m_recordLabel = nullptr;

    class Bar;
    class FieldBox;
    class PillButton;
    class Dot;
};
