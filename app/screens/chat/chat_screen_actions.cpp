// Taps and long presses on the message rows: the action sheets of a message, a file and
// an image; copying and deleting; fetching a message's file, saving it into a folder
// and opening it with another application.

#include "core/app_constants.h"
#include "core/logging.h"
#include "core/paths.h"
#include "core/safe_files.h"
#include "core/screen_palette.h"
#include "core/session.h"
#include "screens/chat/action_sheet.h"
#include "screens/chat/chat_screen.h"
#include "screens/chat/chat_screen_parts.h"
#include "screens/chat/message_text.h"
#include "screens/navigation/navigator.h"
#include "screens/navigation/snack_bar.h"
#include "services/api_client.h"
#include "services/chat_service.h"
#include "services/run_detached.h"
#include "services/transfers/transfers.h"
#include "widgets/alert_dialog.h"

#include <QClipboard>
#include <QDir>
#include <QGuiApplication>
#include <QPushButton>
#include <plugins/file_picker_plugin.h>
#include <plugins/open_file_plugin.h>
#include <plugins/plugin_registry.h>
#include <stdexcept>

// When there is no session user, or the user did not send the message, the sender is the peer. For
// example, a message from the user to X gives X, and a message from X to the user also gives X.
QString ChatScreen::_peerOf(const ChatMessage& message)
{
    return sessionUserId && message.from == *sessionUserId ? message.to : message.from;
}

QCoro::Task<ChatScreen::FetchedFile> ChatScreen::_downloadFile(ChatMessage message,
                                                               DownloadTarget target)
{
    // A result with neither a path nor a disk error means nothing was fetched. This covers a
    // message without a file URL, a page without a service, or a transfer object that went away.
    // Callers report that as a plain download failure.
    FetchedFile result;
    if (!message.fileUrl || !m_chat)
        co_return result;
    // Nothing of the page is touched after the wait: it may be gone by then. Closing
    // the page cancels the download, and nothing is left at the target.
    QPointer<Transfer> transfer = m_chat->transfers()->download(message, std::move(target));
    // The transfer is recorded so that closing the page can cancel it. The list holds QPointers,
    // so a deleted transfer leaves a null entry instead of a dangling one.
    m_transfers.append(transfer);
    co_await transfer->finishedTask();
    // The transfer object may have been deleted while this coroutine waited. In that case the
    // empty result reports a failure.
    if (!transfer)
        co_return result;
    // Any end state other than done gives no path. diskError stays empty unless the file system
    // failed, and that is how _downloadWithNotices and the callers tell a disk failure from any
    // other failure.
    if (transfer->state() == Transfer::State::done)
        result.path = transfer->path();
    else
        result.diskError = transfer->diskError();
    co_return result;
}

namespace {

// These code points are handed to addRow as the rows' icons.
constexpr char32_t copyIcon = 0xF66C;
constexpr char32_t deleteIcon = 0xF696;
constexpr char32_t openInIcon = 0xF0034;
constexpr char32_t saveIcon = 0xF0125;

// The sheets' delete rows and the delete dialog's confirm button share this palette red.
QColor deleteRed()
{
    return QColor::fromRgba(ScreenPalette::red);
}

QString errorText(const std::exception& error)
{
    return QString::fromUtf8(error.what());
}

// Shows `sheet` over the page; `closeRoute` then takes it away again.
Route* presentSheet(QWidget* context, ActionSheet* sheet)
{
    Navigator* nav = Navigator::of(context);
    // Without a navigator the sheet cannot be shown, and nothing else owns it, so it is deleted
    // here. The null route makes every caller return before connecting any row.
    if (!nav) {
        delete sheet;
        return nullptr;
    }
    Route* route = nav->showBottomSheet(sheet);
    // Focus moves to the first row so the sheet can be worked from the keyboard at once. A sheet
    // without rows leaves focus where it was.
    if (!sheet->rows().isEmpty())
        sheet->rows().first()->setFocus();
    return route;
}

// Takes a sheet or a dialog away, unless it has gone already.
void closeRoute(const QPointer<Route>& route)
{
    // A route that was already removed, is no longer active or has no widget is left alone. This
    // makes a second close, or a click after the sheet was dismissed, do nothing.
    if (!route || !route->isActive() || !route->widget())
        return;
    if (Navigator* nav = Navigator::of(route->widget()))
        nav->removeRoute(route);
}

// Runs `action` after the sheet has closed, for as long as the page is there.
template <class F> void onRow(SheetRow* row, ChatScreen* page, QPointer<Route> route, F action)
{
    // The page is the connection's context, so the connection ends when the page is destroyed. The
    // sheet is closed first, so the action runs with the sheet already gone.
    QObject::connect(row, &QAbstractButton::clicked, page, [route, action] {
        closeRoute(route);
        action();
    });
}

} // namespace

void ChatScreen::_showMessageActions(const ChatMessage& message)
{
    auto* sheet = new ActionSheet(8);
    sheet->setObjectName(QStringLiteral("messageSheet"));
    sheet->setAccessibleName(QStringLiteral("消息操作"));
    SheetRow* copy = nullptr;
    // Copy is offered for every text message and for any other message that carries content. For
    // example, an image with empty content gets only the delete row.
    if (message.type == MessageType::text || !message.content.isEmpty())
        copy = sheet->addRow(copyIcon, QStringLiteral("复制"));
    SheetRow* remove = sheet->addRow(deleteIcon, QStringLiteral("删除"), deleteRed());
    QPointer<Route> route = presentSheet(this, sheet);
    if (!route)
        return;
    if (copy) {
        const QString content = message.content;
        // The content is captured by value, so the row copies what the message held when the sheet
        // opened. The notice shows for 1000 ms.
        connect(copy, &QAbstractButton::clicked, this, [this, route, content] {
            QGuiApplication::clipboard()->setText(content);
            closeRoute(route);
            showSnackBar(this, QStringLiteral("已复制"), 1000);
        });
    }
    // Deleting always goes through the confirmation dialog and never happens straight from the
    // sheet.
    onRow(remove, this, route, [this, message] { _confirmDeleteMessage(message); });
}

void ChatScreen::_showFileActions(const ChatMessage& message)
{
    auto* sheet = new ActionSheet(12);
    sheet->setObjectName(QStringLiteral("fileSheet"));
    sheet->setAccessibleName(QStringLiteral("文件操作"));
    // The size line is shown only when the message knows its file size.
    sheet->addFileHeader(messageText::shownName(message),
                         message.fileSize
                             ? std::optional<QString>(_formatFileSize(*message.fileSize))
                             : std::nullopt);
    sheet->addDivider(16);
    SheetRow* open = sheet->addRow(openInIcon, QStringLiteral("用其他应用打开"));
    SheetRow* save = sheet->addRow(saveIcon, QStringLiteral("保存到文件夹"));
    QPointer<Route> route = presentSheet(this, sheet);
    if (!route)
        return;
    // Unlike the image sheet, the file sheet has no delete row.
    _connectOpenAndSave(open, save, route, message);
}

void ChatScreen::_showImageActions(const ChatMessage& message)
{
    auto* sheet = new ActionSheet(12);
    sheet->setObjectName(QStringLiteral("imageSheet"));
    sheet->setAccessibleName(QStringLiteral("图片操作"));
    // Here save comes before open, the reverse of the file sheet, and a delete row follows.
    SheetRow* save = sheet->addRow(saveIcon, QStringLiteral("保存图片"));
    SheetRow* open = sheet->addRow(openInIcon, QStringLiteral("用其他应用打开"));
    SheetRow* remove = sheet->addRow(deleteIcon, QStringLiteral("删除"), deleteRed());
    QPointer<Route> route = presentSheet(this, sheet);
    if (!route)
        return;
    _connectOpenAndSave(open, save, route, message);
    onRow(remove, this, route, [this, message] { _confirmDeleteMessage(message); });
}

void ChatScreen::_connectOpenAndSave(SheetRow* open, SheetRow* save, const QPointer<Route>& route,
                                     const ChatMessage& message)
{
    // Both operations run as detached tasks, so they outlive the click handler. Each task checks
    // itself that the page is still shown before using it.
    onRow(open, this, route, [this, message] {
        runDetached(_openWithExternalApp(message), lcWs(), QStringLiteral("[Download] Open"));
    });
    onRow(save, this, route, [this, message] {
        runDetached(_saveToFolder(message), lcWs(), QStringLiteral("[Download] Save"));
    });
}

void ChatScreen::_confirmDeleteMessage(const ChatMessage& message)
{
    Navigator* nav = Navigator::of(this);
    // Without a navigator no dialog appears and the message is kept.
    if (!nav)
        return;
    auto* dialog = new AlertDialog();
    dialog->setObjectName(QStringLiteral("deleteMessageDialog"));
    dialog->setCornerRadius(20);
    dialog->setTitleText(QStringLiteral("删除消息"));
    dialog->setContentText(QStringLiteral("确定要删除这条消息吗？"));
    QPushButton* cancel = dialog->addAction(QStringLiteral("取消"));
    QPushButton* confirm = dialog->addAction(QStringLiteral("确定"));
    confirm->setObjectName(QStringLiteral("confirmAction"));
    confirm->setStyleSheet(QStringLiteral("QPushButton[flat=\"true\"] { color: %1; }")
                               .arg(deleteRed().name(QColor::HexArgb)));
    QPointer<Route> route = nav->showDialog(dialog);
    // Focus starts on the confirm button rather than on cancel.
    confirm->setFocus();
    auto close = [route] { closeRoute(route); };
    connect(cancel, &QPushButton::clicked, this, close);
    // The ids are copied now because the handler runs later and only holds a const reference to
    // the message, which need not outlive this call.
    const QString chatId = _chatId();
    const QString messageId = message.id;
    connect(confirm, &QPushButton::clicked, this, [this, close, chatId, messageId] {
        // Without a service the dialog still closes, but nothing is deleted.
        if (m_chat)
            runDetached(m_chat->deleteMessage(chatId, messageId), lcWs(),
                        QStringLiteral("[MSG] Delete"));
        close();
    });
}

QCoro::Task<ChatScreen::FetchedFile> ChatScreen::_downloadWithNotices(ChatMessage message,
                                                                      DownloadTarget target)
{
    // This guard is checked after the await, because the page may have closed during the download.
    QPointer<ChatScreen> self(this);
    showSnackBar(this, QStringLiteral("正在下载..."), 1000);
    FetchedFile file = co_await _downloadFile(std::move(message), std::move(target));
    // A disk failure is left to the caller, which shows a more specific notice. For example, a
    // save that fails while writing shows only "保存失败:" with the reason, not "下载失败" as well.
    if (!file.path && file.diskError.isEmpty() && Navigator::isShown(self))
        showSnackBar(this, QStringLiteral("下载失败"), 4000);
    co_return file;
}

QCoro::Task<void> ChatScreen::_saveToFolder(ChatMessage message)
{
    QPointer<ChatScreen> self(this);
    // The lambda holds the guard by reference. Both live in the coroutine frame, so the reference
    // stays valid across the awaits.
    auto shown = [&self] { return Navigator::isShown(self); };
    if (!shown())
        co_return;
    // The name is the sender's: it may not pick another folder or a hidden file.
    const QString name = safeFileName(_originalName(message));
    FilePickerPlugin* picker = plugin<FilePickerPlugin>();
    if (!picker)
        co_return;
    const std::optional<QString> folder = picker->pickDirectory();
    // A cancelled or empty choice ends quietly. The page is checked again because it may have
    // closed while the picker was open.
    if (!folder || folder->isEmpty() || !shown())
        co_return;
    // Written as it arrives into a nameless file in that folder, which takes the first
    // free name once it is whole: nothing is replaced, and nothing half-written shows.
    const FetchedFile file =
        co_await _downloadWithNotices(message, DownloadTarget::newFileIn(*folder, name));
    // A file-system failure is reported with its reason. A result with no path and no disk error
    // was already announced as "下载失败".
    if (!file.diskError.isEmpty()) {
        if (shown())
            showSnackBar(this, QStringLiteral("保存失败: ") + file.diskError, 4000);
        co_return;
    }
    if (!file.path)
        co_return;
    const QString path = *file.path;
    // The path is copied into the notice's "打开" action, so the action still works after this
    // coroutine has finished.
    SnackBarData data{.text = QStringLiteral("已保存到: ") + path,
                      .durationMs = 3000,
                      .floating = false,
                      .backgroundColor = QColor(),
                      .actionLabel = QStringLiteral("打开"),
                      .onAction = [path] {
                          // Without an opener plugin the action does nothing.
                          if (OpenFilePlugin* opener = plugin<OpenFilePlugin>())
                              opener->openFile(path);
                      }};
    if (shown())
        ScaffoldMessenger::of(this)->showSnackBar(std::move(data));
}

QCoro::Task<void> ChatScreen::_openWithExternalApp(ChatMessage message)
{
    QPointer<ChatScreen> self(this);
    auto shown = [&self] { return Navigator::isShown(self); };
    if (!shown())
        co_return;
    const QString name = safeFileName(_originalName(message));
    // Any std::exception raised in this block, including the disk error rethrown below, ends in
    // the same "无法打开文件" notice, provided the page is still shown.
    try {
        // The opened file is the plaintext of what may have been sealed: it goes to a
        // folder of the user's own.
        const QString folder = privateCacheDir(QStringLiteral("opened"));
        const FetchedFile file =
            co_await _downloadWithNotices(message, DownloadTarget::replacing(folder, name));
        // The disk error is turned into an exception so that it shares the catch's notice.
        if (!file.diskError.isEmpty())
            throw std::runtime_error(file.diskError.toStdString());
        // With no path and no disk error, "下载失败" has already been shown, so nothing more is said.
        if (!file.path)
            co_return;
        if (OpenFilePlugin* opener = plugin<OpenFilePlugin>())
            opener->openFile(*file.path);
    } catch (const std::exception& error) {
        if (shown())
            showSnackBar(this, QStringLiteral("无法打开文件: ") + errorText(error), 4000);
    }
}
