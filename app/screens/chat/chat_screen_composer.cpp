// The chat page's composer and recording bar, and every sending operation of the page:
// typing notices, text, image and file messages, and voice messages.

#include "core/logging.h"
#include "core/paths.h"
#include "core/screen_palette.h"
#include "screens/chat/chat_fonts.h"
#include "screens/chat/chat_screen.h"
#include "screens/chat/chat_screen_parts.h"
#include "screens/chat/message_delegate.h"
#include "screens/chat/message_list_view.h"
#include "screens/navigation/navigator.h"
#include "screens/navigation/snack_bar.h"
#include "services/chat_service.h"
#include "services/run_detached.h"
#include "services/transfers/transfers.h"
#include "widgets/appearance.h"
#include "widgets/expanding_text_field.h"
#include "widgets/filled_icon_button.h"
#include "widgets/icon_button.h"
#include "widgets/icons.h"
#include "widgets/popup_menu.h"

#include <QDateTime>
#include <QDir>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QPointer>
#include <QTimer>
#include <plugins/audio_recorder_plugin.h>
#include <plugins/file_picker_plugin.h>
#include <plugins/file_selector_plugin.h>
#include <plugins/plugin_registry.h>
#include <stdexcept>

using namespace ScreenPalette;

namespace {

// These code points are handed to the buttons and menu entries as their icons.
constexpr char32_t attachIcon = 0xF537;
constexpr char32_t imageEntryIcon = 0xF80D;
constexpr char32_t fileEntryIcon = 0xF58E;
constexpr char32_t sendIcon = 0xF0147;
constexpr char32_t micIcon = 0xF8BD;

// Every voice message is uploaded under this name, whatever its recorded file is called.
const QString voiceUploadName = QStringLiteral("voice_message.m4a");

// The microphone button: besides the hold, a key press on it starts a recording, which
// then ends with the recording bar's button.
class MicButton : public FilledIconButton {
public:
    using FilledIconButton::FilledIconButton;
    // This is set by _inputBarWidget. While it is unset, Space, Return and Enter are still
    // swallowed and do nothing.
    std::function<void()> onKeyStart;

protected:
    void keyPressEvent(QKeyEvent* event) override
    {
        // Auto-repeat is ignored, so holding a key starts one recording, not many. The key is
        // accepted and not passed on, so the base button does not click as well.
        if (!event->isAutoRepeat() &&
            (event->key() == Qt::Key_Space || event->key() == Qt::Key_Return ||
             event->key() == Qt::Key_Enter)) {
            if (onKeyStart)
                onKeyStart();
            event->accept();
            return;
        }
        FilledIconButton::keyPressEvent(event);
    }
    // Every release is swallowed, so the base class handles no key release at all, including
    // releases of keys whose press it did receive.
    void keyReleaseEvent(QKeyEvent* event) override { event->accept(); }
};

} // namespace

// ---------------------------------------------------------------------------------
// The bars.

QWidget* ChatScreen::_inputBarWidget()
{
    auto* bar = new Bar(this);
    bar->setObjectName(QStringLiteral("inputBar"));
    auto* row = new QHBoxLayout(bar);
    row->setContentsMargins(8, 8, 8, 8);
    row->setSpacing(0);

    m_attach = new IconButton(attachIcon, 24, withOpacity(slate, 0.5), bar);
    m_attach->setObjectName(QStringLiteral("attachButton"));
    m_attach->setAccessibleName(QStringLiteral("添加附件"));
    m_attach->setFixedSize(40, 40);
    connect(m_attach, &QAbstractButton::clicked, this, &ChatScreen::showAttachMenu);
    row->addWidget(m_attach, 0, Qt::AlignVCenter);

    auto* box = new FieldBox(bar);
    m_fieldBox = box;
    auto* boxLayout = new QHBoxLayout(box);
    boxLayout->setContentsMargins(0, 0, 0, 0);
    // The field is parented to the rounded box, and the box takes the row's stretch.
    textController = new ExpandingTextField(box);
    textController->setObjectName(QStringLiteral("messageField"));
    textController->setAccessibleName(QStringLiteral("输入消息"));
    textController->setFont(styled(font(), 15));
    textController->setContentPadding(QMargins(20, 12, 20, 12));
    // The field grows with its text from one to four lines.
    textController->setLineRange(1, 4);
    textController->setHint(QStringLiteral("输入消息..."));
    boxLayout->addWidget(textController);
    row->addWidget(box, 1, Qt::AlignVCenter);
    row->addSpacing(4);

    m_sendButton = new FilledIconButton(44, 14, bar);
    m_sendButton->setObjectName(QStringLiteral("sendButton"));
    m_sendButton->setAccessibleName(QStringLiteral("发送"));
    m_sendButton->setIcon(sendIcon, 20, color(white));
    connect(m_sendButton, &QAbstractButton::clicked, this, &ChatScreen::_send);
    row->addWidget(m_sendButton, 0, Qt::AlignVCenter);

    auto* mic = new MicButton(44, 14, bar);
    m_micButton = mic;
    m_micButton->setObjectName(QStringLiteral("micButton"));
    m_micButton->setAccessibleName(QStringLiteral("按住录音"));
    m_micButton->setIcon(micIcon, 22, withOpacity(slate, 0.5));
    m_micButton->setLongPressEnabled(true);
    // The recording task is started without being awaited. It checks the page's lifetime on its
    // own.
    connect(m_micButton, &FilledIconButton::longPressStarted, this, [this] { _startRecording(); });
    connect(m_micButton, &FilledIconButton::longPressEnded, this, [this] {
        // Once the recording bar is up, the button (and its gesture) is gone: the
        // release no longer ends the recording, the bar's button does.
        if (!isRecording)
            _stopRecording();
    });
    // The check keeps a second key press from starting a second recording while one is running.
    mic->onKeyStart = [this] {
        if (!isRecording)
            _startRecording();
    };
    row->addWidget(m_micButton, 0, Qt::AlignVCenter);
    // Send starts hidden. rebuild, which runs on every text change, decides which of send and
    // microphone is shown.
    m_sendButton->hide();

    // Every change of the text rebuilds the page (the send and microphone buttons
    // follow it) and is a typing notice.
    connect(textController, &QPlainTextEdit::textChanged, this, [this] {
        // The typing notice is handled before rebuild, so the buttons are brought up to date after
        // the timer has been restarted.
        _onTextChanged();
        rebuild();
    });
    return bar;
}

QWidget* ChatScreen::_recordingBarWidget()
{
    auto* bar = new Bar(this);
    bar->setObjectName(QStringLiteral("recordingBar"));
    bar->setColors(withOpacity(alertRed, 0.1), withOpacity(alertRed, 0.2));
    auto* row = new QHBoxLayout(bar);
    row->setContentsMargins(16, 12, 16, 12);
    row->setSpacing(0);
    auto* dot = new Dot(12, bar);
    dot->setColor(color(alertRed));
    row->addWidget(dot, 0, Qt::AlignVCenter);
    row->addSpacing(12);
    m_recordLabel = new QLabel(bar);
    m_recordLabel->setObjectName(QStringLiteral("recordingLabel"));
    m_recordLabel->setFont(styled(font(), 15, 600));
    m_recordLabel->setStyleSheet(QStringLiteral("QLabel { color: %1; background: transparent; }")
                                     .arg(color(alertRed).name()));
    row->addWidget(m_recordLabel, 0, Qt::AlignVCenter);
    row->addStretch(1);
    auto* send = new PillButton(QStringLiteral("发送"), bar);
    send->setObjectName(QStringLiteral("recordingSendButton"));
    send->setColors(color(alertRed), color(white));
    // Once the recording bar is up, this button is the only way to end and send the recording,
    // whether it was started by a hold or by a key.
    connect(send, &QAbstractButton::clicked, this, [this] { _stopRecording(); });
    row->addWidget(send, 0, Qt::AlignVCenter);
    return bar;
}

void ChatScreen::showAttachMenu()
{
    const QColor text = currentTheme().colorScheme.onSurface;
    auto* menu = new PopupMenu({{QStringLiteral("image"), QStringLiteral("图片"), imageEntryIcon, text},
                                {QStringLiteral("file"), QStringLiteral("文件"), fileEntryIcon, text}},
                               m_attach, {.leading = 12, .gap = 8, .trailing = 24, .width = 0});
    menu->setObjectName(QStringLiteral("attachMenu"));
    menu->setAccessibleName(QStringLiteral("添加附件"));
    // The menu's callback may run after the page is gone, so it holds a guard. The picker tasks
    // are started without being awaited.
    QPointer<ChatScreen> self(this);
    menu->onChosen = [self](const QString& value) {
        if (!self)
            return;
        // Any value other than "image" opens the file picker.
        if (value == QLatin1String("image"))
            self->_pickImage();
        else
            self->_pickFile();
    };
    // Over the button, kept inside the window.
    menu->popUp(m_attach->mapToGlobal(QPoint(0, 0)), Qt::TopLeftCorner);
}

// ---------------------------------------------------------------------------------
// Typing notices and text messages.

void ChatScreen::_onTextChanged()
{
    // The timer is stopped first. An emptied field therefore leaves it stopped and sends no
    // notice.
    typingTimer->stop();
    if (!m_chat || textController->toPlainText().isEmpty())
        return;
    // One notice per change; the other side lets its flag lapse by itself.
    m_chat->sendTyping(_chatId(), groupIdArg());
    // The timer restarts with every notice sent.
    typingTimer->start();
}

void ChatScreen::_send()
{
    // Whitespace-only text sends nothing. For example, "  hi \n" goes out as "hi".
    const QString text = textController->toPlainText().trimmed();
    if (text.isEmpty() || !m_chat)
        return;
    runDetached(m_chat->sendMessage(_chatId(), text, groupIdArg()), lcWs(),
                QStringLiteral("[MSG] Send"));
    // The field is cleared at once, without waiting for the send. Clearing fires textChanged,
    // which rebuilds the buttons and, because the text is now empty, sends no typing notice.
    textController->clear();
    _scrollToBottom();
}

// ---------------------------------------------------------------------------------
// Images and files.

void ChatScreen::setUpTransfers()
{
    // Without a service no progress is shown in any row.
    if (!m_chat)
        return;
    QPointer<Transfers> transfers = m_chat->transfers();
    // The delegate asks for progress per message id while painting. The answer is nullopt for a
    // message with no running transfer, and also once the Transfers object is gone.
    m_list->messageDelegate()->setTransferProgress(
        [transfers](const QString& messageId) -> std::optional<double> {
            Transfer* transfer = transfers ? transfers->find(messageId) : nullptr;
            if (!transfer || !transfer->isRunning())
                return std::nullopt;
            return transfer->progress();
        });
    // Progress comes a few hundred times per file at most; repaints coalesce.
    connect(transfers, &Transfers::transferChanged, m_list->viewport(),
            qOverload<>(&QWidget::update));
}

QCoro::Task<void> ChatScreen::_pickImage()
{
    QPointer<ChatScreen> self(this);
    FileSelectorPlugin* selector = plugin<FileSelectorPlugin>();
    if (!selector)
        co_return;
    // Asked for at most 1280 wide at quality 80; the desktop picker hands the file
    // over as it is, and nothing here scales or re-encodes it.
    const std::optional<QString> path = selector->pickImage(QString());
    // The page is checked after the picker returns, because it may have closed meanwhile.
    if (!Navigator::isShown(self) || !path)
        co_return;
    co_await _uploadAndSend(*path, QFileInfo(*path).fileName(), MessageType::image);
}

QCoro::Task<void> ChatScreen::_pickFile()
{
    QPointer<ChatScreen> self(this);
    FilePickerPlugin* picker = plugin<FilePickerPlugin>();
    if (!picker)
        co_return;
    const std::optional<QString> path = picker->pickFile();
    // An empty path is treated like a cancelled pick.
    if (!Navigator::isShown(self) || !path || path->isEmpty())
        co_return;
    const QFileInfo info(*path);
    // Oversized files are refused before any upload starts. _uploadAndSend shows the same notice
    // whenever sendFile returns no transfer.
    if (Transfers::isTooLarge(info.size())) {
        showSnackBar(this, QStringLiteral("文件过大 (最大50MB)"), 4000);
        co_return;
    }
    co_await _uploadAndSend(*path, info.fileName(), MessageType::file);
}

QCoro::Task<void> ChatScreen::_uploadAndSend(QString path, QString name, MessageType type)
{
    QPointer<ChatScreen> self(this);
    if (!m_chat)
        co_return;
    // The own message shows at once, in `sending`; the service sends it once the file
    // is up. Closing the page cancels the upload, and the message stays, failed.
    QPointer<Transfer> transfer = m_chat->transfers()->sendFile(
        _chatId(), path, type,
        OutgoingFile{.name = name, .groupId = groupIdArg(), .audioDuration = std::nullopt});
    // Getting no transfer is reported as a file that is too large. Images and voice messages get
    // no earlier size check.
    if (!transfer) {
        showSnackBar(this, QStringLiteral("文件过大 (最大50MB)"), 4000);
        co_return;
    }
    m_transfers.append(transfer);
    // Only images go into uploadingImages, which uploadingImageNames reports. Other files show
    // their progress in their row through setUpTransfers.
    const bool image = type == MessageType::image;
    if (image) {
        uploadingImages.insert(name);
        rebuild();
    }
    _scrollToBottom();
    co_await transfer->finishedTask();
    // The page may be gone after the wait. The name is removed however the upload ended.
    if (Navigator::isShown(self) && image) {
        uploadingImages.remove(name);
        rebuild();
    }
}

// ---------------------------------------------------------------------------------
// Voice messages.

QCoro::Task<void> ChatScreen::_startRecording()
{
    QPointer<ChatScreen> self(this);
    if (!recorder)
        co_return;
    // Permission is asked each time. A refusal ends quietly, with no notice.
    const bool permitted = co_await recorder->hasPermission();
    if (!Navigator::isShown(self) || !permitted)
        co_return;
    // The recording is the plaintext of a sealed message: it goes to a folder of the
    // user's own, not to a shared one.
    const QString path =
        QDir(privateCacheDir(QStringLiteral("recordings")))
            .filePath(QStringLiteral("voice_%1.m4a").arg(QDateTime::currentMSecsSinceEpoch()));
    // The recorder starts with a default RecordConfig.
    const bool running = co_await recorder->start(path, RecordConfig{});
    // The page switches to recording mode only when the recorder reports that it is running.
    if (!Navigator::isShown(self) || !running)
        co_return;
    // recordSeconds restarts from zero for each recording. rebuild then swaps the composer for the
    // recording bar.
    isRecording = true;
    recordSeconds = 0;
    rebuild();
    recordTimer->start();
}

QCoro::Task<void> ChatScreen::_stopRecording()
{
    QPointer<ChatScreen> self(this);
    recordTimer->stop(); // recordSeconds keeps its count
    if (!recorder)
        co_return;
    // stop yields the recorded file's path, or nothing, in which case nothing is sent.
    const std::optional<QString> path = co_await recorder->stop();
    if (!Navigator::isShown(self))
        co_return;
    // The composer comes back before the upload starts.
    isRecording = false;
    rebuild();
    if (!path)
        co_return;

    if (!m_chat)
        co_return;
    // audioDuration is recordSeconds as it stood when the timer was stopped above.
    QPointer<Transfer> transfer = m_chat->transfers()->sendFile(
        _chatId(), *path, MessageType::voice,
        OutgoingFile{
            .name = voiceUploadName, .groupId = groupIdArg(), .audioDuration = recordSeconds});
    if (!transfer) {
        showSnackBar(this, QStringLiteral("文件过大 (最大50MB)"), 4000);
        co_return;
    }
    // The transfer is recorded so that closing the page cancels the upload.
    m_transfers.append(transfer);
    _scrollToBottom();
    // The wait keeps this task alive for as long as the upload runs. Nothing follows it.
    co_await transfer->finishedTask();
}
