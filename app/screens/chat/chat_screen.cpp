/*
 * Shows one conversation, either with a contact or with a group. The constructor builds the
 * header, a body that switches between the empty state and the message list over the store's
 * model, an upload banner, and the input and recording bars. It also makes the audio recorder and
 * player when their plugins exist. Changes from ChatService, typing changes for this chat, the
 * recording timer and appearance changes all end in rebuild(). rebuild() refreshes the presence
 * and status line, the body, the banner, the bars and the send/mic swap, and then scrolls to the
 * end. open() pushes the page and marks the chat active until its route pops, and the pop also
 * cancels the page's transfers. The read receipt and key exchange run once, after the page is
 * first shown.
 */
#include "screens/chat/chat_screen.h"

#include "core/logging.h"
#include "core/screen_palette.h"
#include "screens/call/call_screen.h"
#include "screens/chat/chat_fonts.h"
#include "screens/chat/chat_screen_parts.h"
#include "screens/chat/message_list_view.h"
#include "screens/chat/message_text.h"
#include "screens/navigation/navigator.h"
#include "screens/service_scope.h"
#include "services/api_client.h"
#include "services/chat/message_list_model.h"
#include "services/chat_service.h"
#include "services/run_detached.h"
#include "services/webrtc_service.h"
#include "widgets/appearance.h"
#include "widgets/avatar_view.h"
#include "widgets/expanding_text_field.h"
#include "widgets/filled_icon_button.h"
#include "widgets/icon_button.h"
#include "widgets/icons.h"
#include "widgets/progress_indicator.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QScrollBar>
#include <QStackedLayout>
#include <QTimer>
#include <QVBoxLayout>
#include <plugins/audio_player_plugin.h>
#include <plugins/audio_recorder_plugin.h>
#include <plugins/plugin_registry.h>

using namespace ScreenPalette;

namespace {

constexpr char32_t backIcon = 0xF571;
constexpr char32_t voiceCallIcon = 0xF608;
constexpr char32_t videoCallIcon = 0xF027E;
constexpr char32_t groupIcon = 0xF7C6;
constexpr char32_t emptyIcon = 0xF888;

// A stylesheet colour. HexArgb keeps the alpha, so colours made with withOpacity stay translucent.
void setLabelColor(QLabel* label, const QColor& color)
{
    label->setStyleSheet(QStringLiteral("QLabel { color: %1; background: transparent; }")
                             .arg(color.name(QColor::HexArgb)));
}

} // namespace

// ---------------------------------------------------------------------------------
// Painted pieces.

ChatScreen::Bar::Bar(QWidget* parent) : QWidget(parent) {}

// The bar is painted as a full background plus a 1 px line across its top. Both colours come from
// applyTheme.
void ChatScreen::Bar::setColors(const QColor& background, const QColor& topLine)
{
    m_background = background;
    m_line = topLine;
    update();
}

void ChatScreen::Bar::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    p.fillRect(rect(), m_background);
    p.fillRect(QRect(0, 0, width(), 1), m_line);
}

ChatScreen::FieldBox::FieldBox(QWidget* parent) : QWidget(parent) {}

void ChatScreen::FieldBox::setFill(const QColor& fill)
{
    m_fill = fill;
    update();
}

void ChatScreen::FieldBox::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    QPainterPath path;
    path.addRoundedRect(QRectF(rect()), 24, 24);
    p.fillPath(path, m_fill);
}

ChatScreen::PillButton::PillButton(const QString& text, QWidget* parent) : QAbstractButton(parent)
{
    setText(text);
    setCursor(Qt::PointingHandCursor);
    setFocusPolicy(Qt::TabFocus);
    setAccessibleName(text);
    setFont(styled(font(), 14, 600));
}

void ChatScreen::PillButton::setColors(const QColor& fill, const QColor& text)
{
    m_fill = fill;
    m_text = text;
    update();
}

QSize ChatScreen::PillButton::sizeHint() const
{
    const QFontMetrics fm(font());
    // The text width plus 20 on each side, and the font height plus 8 above and below.
    return {fm.horizontalAdvance(text()) + 40, fm.height() + 16};
}

void ChatScreen::PillButton::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    QPainterPath path;
    path.addRoundedRect(QRectF(rect()), 20, 20);
    // A pressed button shows its fill darkened by 10%.
    p.fillPath(path, isDown() ? m_fill.darker(110) : m_fill);
    if (hasFocus()) {
        p.setPen(QPen(m_text, 1.5));
        // The ring is inset by half the pen width plus a margin, and its radius is 20 - 1.5, so it
        // follows the pill's outline just inside the edge.
        p.drawRoundedRect(QRectF(rect()).adjusted(1.5, 1.5, -1.5, -1.5), 18.5, 18.5);
    }
    p.setPen(m_text);
    p.setFont(font());
    p.drawText(rect(), Qt::AlignCenter, text());
}

ChatScreen::Dot::Dot(int diameter, QWidget* parent) : QWidget(parent)
{
    setFixedSize(diameter, diameter);
}

void ChatScreen::Dot::setColor(const QColor& color)
{
    m_color = color;
    update();
}

void ChatScreen::Dot::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    p.setBrush(m_color);
    p.drawEllipse(QRectF(rect()));
}

ElidedText::ElidedText(QWidget* parent) : QWidget(parent)
{
    // The horizontal size policy is Ignored, so a long name never widens the header. The layout
    // decides the width, and the text is elided to fit it.
    setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Fixed);
}

void ElidedText::setText(const QString& text)
{
    // Setting the same text returns at once. rebuild() sets the texts on every change, so this
    // avoids needless relayouts.
    if (text == m_text)
        return;
    m_text = text;
    setAccessibleName(text);
    updateGeometry();
    update();
}

void ElidedText::setColor(const QColor& color)
{
    m_color = color;
    update();
}

void ElidedText::setTextFont(const QFont& font)
{
    setFont(font);
    // The height is fixed to one line of the new font, which keeps the header rows steady.
    setFixedHeight(fontMetrics().height());
    updateGeometry();
}

QSize ElidedText::sizeHint() const
{
    // The width the full text needs, used as a hint. minimumSizeHint allows a width of 0.
    return {fontMetrics().horizontalAdvance(m_text), fontMetrics().height()};
}

QSize ElidedText::minimumSizeHint() const
{
    return {0, fontMetrics().height()};
}

void ElidedText::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    p.setPen(m_color);
    p.setFont(font());
    // Names come from other people: drawn as they are, never as markup.
    p.drawText(rect(), Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine,
               fontMetrics().elidedText(m_text, Qt::ElideRight, width()));
}

// ---------------------------------------------------------------------------------
// The page.

ChatScreen::ChatScreen(ChatService* chat, ChatUser contact, QWidget* parent)
    : ChatScreen(chat, std::move(contact), std::nullopt, parent)
{
}

ChatScreen::ChatScreen(ChatService* chat, ChatGroup group, QWidget* parent)
    : ChatScreen(chat, std::nullopt, std::move(group), parent)
{
}

// The public constructors set exactly one of contact and group. _chatId() and _chatName() read the
// contact whenever there is no group.
ChatScreen::ChatScreen(ChatService* chat, std::optional<ChatUser> contact,
                       std::optional<ChatGroup> group, QWidget* parent)
    : QWidget(parent), m_chat(chat), m_contact(std::move(contact)), m_group(std::move(group)),
      typingTimer(new QTimer(this)), recordTimer(new QTimer(this))
{
    setObjectName(QStringLiteral("chatScreen"));
    setFocusPolicy(Qt::ClickFocus);
    setAutoFillBackground(true);

    typingTimer->setSingleShot(true);
    typingTimer->setInterval(2000); // its expiry does nothing
    recordTimer->setInterval(1000);
    // Each tick adds a second, and rebuild() shows it in the recording label.
    connect(recordTimer, &QTimer::timeout, this, [this] {
        recordSeconds += 1;
        rebuild();
    });

    // Without the plugin, recorder or player stays null.
    if (auto* recorders = plugin<AudioRecorderPlugin>())
        recorder = recorders->createRecorder();
    if (auto* players = plugin<AudioPlayerPlugin>()) {
        player = players->createPlayer();
        // The end of playback (or a stop) clears the playing message.
        QPointer<ChatScreen> self(this);
        // The QPointer makes a callback that arrives after the page is gone do nothing. Only
        // completion or a stop clears the playing message, and only while one is set.
        player->onStateChanged = [self](AudioPlayer::State state) {
            if (!self || !self->playingMessageId)
                return;
            if (state == AudioPlayer::State::Completed || state == AudioPlayer::State::Stopped)
                self->setPlayingMessageId(std::nullopt);
        };
    }

    // The store's model of the conversation: the page shows its rows as they are.
    if (chat) {
        // Opened here and closed in the destructor. With no ChatService there is no model, and the
        // body stays on the empty state.
        m_model = chat->store().messageModel(_chatId(), _isGroup());
        m_model->open();
    }

    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    // The header and divider are added first. buildBody() reads this column back through layout()
    // and appends the body, banner and bars below them.
    buildHeader();
    column->addWidget(m_header);
    m_divider = new QWidget(this);
    m_divider->setFixedHeight(1);
    m_divider->setAutoFillBackground(true);
    column->addWidget(m_divider);
    buildBody();
    setUpMedia();
    setUpTransfers();

    // Natural order: header buttons, the messages, then the composer.
    QWidget* previous = m_back;
    // The call buttons are null on group pages and are skipped. The chain then links the nearest
    // buttons that do exist.
    for (QWidget* next :
         {static_cast<QWidget*>(m_audioCall), static_cast<QWidget*>(m_videoCall),
          static_cast<QWidget*>(m_list), static_cast<QWidget*>(m_attach), static_cast<QWidget*>(textController),
          static_cast<QWidget*>(m_sendButton), static_cast<QWidget*>(m_micButton)}) {
        if (!next)
            continue;
        setTabOrder(previous, next);
        previous = next;
    }

    if (chat) {
        // The store's typing signal is filtered to this conversation, so typing in other chats
        // does not trigger a rebuild.
        connect(chat, &ChatService::changed, this, &ChatScreen::rebuild);
        // The typing row follows the flag at once; the status line must not lag it by
        // the turn that the coalesced changed() waits for.
        connect(&chat->store(), &ConversationStore::typingChanged, this,
                [this](const QString& conversationId) {
                    if (conversationId == _chatId())
                        rebuild();
                });
    }
    connect(Appearance::instance(), &Appearance::changed, this, &ChatScreen::applyTheme);
    applyTheme();
    rebuild();
}

// Closes the model and drops a running recording.
ChatScreen::~ChatScreen()
{
    if (m_model)
        m_model->close();
    // Nothing of a running recording is uploaded; nothing is sent to the server.
    if (recorder)
        recorder->cancel();
    // cancelTransfers() may already have run when the route popped. It empties the list, so this
    // second call finds nothing to cancel.
    cancelTransfers();
}

void ChatScreen::cancelTransfers()
{
    // Transfers end with the page: an upload's message stays, failed; a download
    // leaves nothing behind.
    for (const QPointer<Transfer>& transfer : std::exchange(m_transfers, {}))
        if (transfer)
            transfer->cancel();
}

// The chat is marked active before the page is built. The guard protects the pop handler from a
// ChatService that no longer exists. A group opened through the other overload takes the same
// steps.
Route* ChatScreen::open(Navigator* navigator, ChatService* chat, const ChatUser& contact)
{
    chat->setActiveChat(contact.id, false);
    auto* page = new ChatScreen(chat, contact);
    Route* route = navigator->push(page);
    connect(route, &Route::popped, page, &ChatScreen::cancelTransfers);
    QPointer<ChatService> guard(chat);
    connect(route, &Route::popped, chat, [guard] {
        if (guard)
            guard->setActiveChat(std::nullopt);
    });
    return route;
}

Route* ChatScreen::open(Navigator* navigator, ChatService* chat, const ChatGroup& group)
{
    chat->setActiveChat(group.id, true);
    auto* page = new ChatScreen(chat, group);
    Route* route = navigator->push(page);
    connect(route, &Route::popped, page, &ChatScreen::cancelTransfers);
    QPointer<ChatService> guard(chat);
    connect(route, &Route::popped, chat, [guard] {
        if (guard)
            guard->setActiveChat(std::nullopt);
    });
    return route;
}

QString ChatScreen::_chatId() const
{
    return m_group ? m_group->id : m_contact->id;
}

bool ChatScreen::_isGroup() const
{
    return m_group.has_value();
}

QString ChatScreen::_chatName() const
{
    return m_group ? m_group->name : m_contact->username;
}

std::optional<QString> ChatScreen::groupIdArg() const
{
    // The group id on a group page, and no value on a contact page.
    return _isGroup() ? std::optional<QString>(_chatId()) : std::nullopt;
}

QString ChatScreen::_formatFileSize(qint64 bytes)
{
    return messageText::formatFileSize(bytes);
}

QString ChatScreen::_originalName(const ChatMessage& message)
{
    return messageText::originalName(message);
}

QStringList ChatScreen::uploadingImageNames() const
{
    return uploadingImages.values();
}

QString ChatScreen::statusText() const
{
    return m_status->text();
}

bool ChatScreen::showsEmptyState() const
{
    // True while the body stack shows the empty state and not the list.
    return m_bodyStack->currentWidget() == m_empty;
}

void ChatScreen::buildHeader()
{
    m_header = new QWidget(this);
    m_header->setObjectName(QStringLiteral("chatHeader"));
    auto* row = new QHBoxLayout(m_header);
    row->setContentsMargins(8, 8, 16, 8);
    row->setSpacing(0);

    m_back = new IconButton(backIcon, 20, QColor(), m_header);
    m_back->setObjectName(QStringLiteral("backButton"));
    m_back->setAccessibleName(QStringLiteral("返回"));
    // Pops whichever navigator holds the page. With no navigator, the click does nothing.
    connect(m_back, &QAbstractButton::clicked, this, [this] {
        if (Navigator* nav = Navigator::of(this))
            nav->pop();
    });
    row->addWidget(m_back);

    m_avatar = new AvatarView(40, 13, m_header);
    m_avatar->setObjectName(QStringLiteral("avatar"));
    row->addWidget(m_avatar);
    row->addSpacing(12);

    auto* texts = new QWidget(m_header);
    auto* lines = new QVBoxLayout(texts);
    lines->setContentsMargins(0, 0, 0, 0);
    lines->setSpacing(2);
    m_name = new ElidedText(texts);
    m_name->setObjectName(QStringLiteral("chatName"));
    m_name->setTextFont(styled(font(), 16, 600));
    m_name->setText(_chatName());
    lines->addWidget(m_name);
    auto* statusRow = new QWidget(texts);
    auto* statusLayout = new QHBoxLayout(statusRow);
    statusLayout->setContentsMargins(0, 0, 0, 0);
    statusLayout->setSpacing(0);
    // The dot and its 5 px margin come and go together.
    m_onlineDot = new QWidget(statusRow);
    m_onlineDot->setObjectName(QStringLiteral("onlineDot"));
    auto* dotBox = new QHBoxLayout(m_onlineDot);
    // The 5 px gap is the dot widget's own right margin, so hiding m_onlineDot removes the dot and
    // its gap together.
    dotBox->setContentsMargins(0, 0, 5, 0);
    auto* dot = new Dot(8, m_onlineDot);
    dot->setColor(color(onlineGreen));
    dotBox->addWidget(dot);
    statusLayout->addWidget(m_onlineDot, 0, Qt::AlignVCenter);
    m_status = new ElidedText(statusRow);
    m_status->setObjectName(QStringLiteral("chatStatus"));
    m_status->setTextFont(styled(font(), 12));
    statusLayout->addWidget(m_status, 1);
    lines->addWidget(statusRow);
    row->addWidget(texts, 1);

    // Call buttons appear only on contact pages. On group pages m_audioCall and m_videoCall stay
    // null, and applyTheme and the tab order both check for that.
    if (!_isGroup()) {
        auto callButton = [this](char32_t icon, const QString& name) {
            auto* button = new FilledIconButton(38, 11, m_header);
            button->setIcon(icon, 19, color(slate));
            button->setAccessibleName(name);
            return button;
        };
        m_audioCall = callButton(voiceCallIcon, QStringLiteral("语音通话"));
        m_audioCall->setObjectName(QStringLiteral("voiceCallButton"));
        connect(m_audioCall, &QAbstractButton::clicked, this, [this] { _startCall(); });
        m_videoCall = callButton(videoCallIcon, QStringLiteral("视频通话"));
        m_videoCall->setObjectName(QStringLiteral("videoCallButton"));
        connect(m_videoCall, &QAbstractButton::clicked, this, [this] { _startCall(true); });
        row->addWidget(m_audioCall);
        row->addSpacing(4);
        row->addWidget(m_videoCall);
    }
}

void ChatScreen::buildBody()
{
    // Assumes the constructor has already installed the page's QVBoxLayout.
    auto* column = static_cast<QVBoxLayout*>(layout());

    auto* body = new QWidget(this);
    m_bodyStack = new QStackedLayout(body);
    m_bodyStack->setContentsMargins(0, 0, 0, 0);

    // The empty state is the first page of the stack, so it shows until rebuild() finds messages.
    m_empty = new QWidget(body);
    m_empty->setObjectName(QStringLiteral("emptyConversation"));
    auto* emptyColumn = new QVBoxLayout(m_empty);
    emptyColumn->addStretch(1);
    auto* icon = new IconWidget(emptyIcon, 48, withOpacity(slate, 0.15), m_empty);
    icon->setFixedSize(48, 48);
    m_emptyIcon = icon;
    emptyColumn->addWidget(icon, 0, Qt::AlignHCenter);
    emptyColumn->addSpacing(12);
    m_emptyText = new QLabel(QStringLiteral("发送第一条消息"), m_empty);
    m_emptyText->setFont(styled(font(), 15));
    emptyColumn->addWidget(m_emptyText, 0, Qt::AlignHCenter);
    emptyColumn->addStretch(1);
    m_bodyStack->addWidget(m_empty);

    m_list = new MessageListView(body);
    m_list->setObjectName(QStringLiteral("messageList"));
    m_list->setAccessibleName(QStringLiteral("消息列表"));
    m_list->setModel(m_model);
    m_bodyStack->addWidget(m_list);
    // Reaching the top of the list asks the model for older messages.
    connect(m_list, &MessageListView::topReached, this, [this] {
        if (m_model)
            m_model->loadOlder();
    });
    connect(m_list, &MessageListView::itemTapped, this,
            [this](const QModelIndex& index, MessageDelegate::Part part) {
                // A row with no message ends the handler. The actions get a copy of the message,
                // not a pointer into the model.
                const ChatMessage* message = m_model ? m_model->messageAt(index.row()) : nullptr;
                if (!message)
                    return;
                const ChatMessage copy = *message;
                // A tap on any other part of a message does nothing.
                switch (part) {
                case MessageDelegate::Part::voice:
                    _playVoice(copy);
                    break;
                case MessageDelegate::Part::image:
                    _openImagePreview(copy);
                    break;
                case MessageDelegate::Part::file:
                    _showFileActions(copy);
                    break;
                default:
                    break;
                }
            });
    connect(m_list, &MessageListView::itemLongPressed, this,
            [this](const QModelIndex& index, MessageDelegate::Part part) {
                const ChatMessage* message = m_model ? m_model->messageAt(index.row()) : nullptr;
                if (!message)
                    return;
                const ChatMessage copy = *message;
                // The image's own long press comes before the row's.
                if (part == MessageDelegate::Part::image)
                    _showImageActions(copy);
                else
                    _showMessageActions(copy);
            });
    column->addWidget(body, 1);

    // Hidden until rebuild() finds images being uploaded.
    m_uploadBanner = new QWidget(this);
    m_uploadBanner->setObjectName(QStringLiteral("uploadBanner"));
    m_uploadBanner->setAutoFillBackground(true);
    auto* bannerRow = new QHBoxLayout(m_uploadBanner);
    bannerRow->setContentsMargins(16, 8, 16, 8);
    bannerRow->setSpacing(12);
    auto* spinner = new CircularProgressIndicator(m_uploadBanner);
    spinner->setFixedSize(18, 18);
    spinner->setStrokeWidth(2);
    spinner->setObjectName(QStringLiteral("uploadSpinner"));
    bannerRow->addWidget(spinner);
    m_uploadText = new QLabel(m_uploadBanner);
    m_uploadText->setFont(styled(font(), 13));
    bannerRow->addWidget(m_uploadText, 1);
    m_uploadBanner->hide();
    column->addWidget(m_uploadBanner);

    // Both bars go into the column, and rebuild() shows one of them, depending on whether a
    // recording is running.
    _inputBar = _inputBarWidget();
    _recordingBar = _recordingBarWidget();
    _recordingBar->hide();
    column->addWidget(_inputBar);
    column->addWidget(_recordingBar);
}

void ChatScreen::applyTheme()
{
    const ThemeData theme = currentTheme();
    const bool dark = theme.isDark();
    QPalette pal = palette();
    pal.setColor(QPalette::Window, pageBackground(dark));
    setPalette(pal);

    m_back->setColor(theme.colorScheme.onSurface);
    m_name->setColor(theme.colorScheme.onSurface);
    m_avatar->setColors(letterAvatarBackground(dark), accent(dark));
    if (_isGroup()) {
        m_avatar->setFallback(QString(), groupIcon, 18);
    } else {
        const QString name = _chatName();
        QString letter = QStringLiteral("?");
        if (!name.isEmpty()) {
            // The first code point, upper-cased, so a name that begins with a character outside
            // the BMP is not split. "bob" gives "B", and an empty name gives "?".
            const char32_t first = name.toUcs4().constFirst();
            letter = QString::fromUcs4(&first, 1).toUpper();
        }
        m_avatar->setFallback(letter, 0, 17);
    }
    for (FilledIconButton* button : {m_audioCall, m_videoCall}) {
        if (button)
            button->setFill(color(dark ? duskCard : mist));
    }
    QPalette line = m_divider->palette();
    line.setColor(QPalette::Window, dark ? withOpacity(white, 0.1) : withOpacity(black, 0.05));
    m_divider->setPalette(line);

    setLabelColor(m_emptyText, withOpacity(slate, 0.3));
    QPalette banner = m_uploadBanner->palette();
    banner.setColor(QPalette::Window, cardSurface(dark));
    m_uploadBanner->setPalette(banner);
    setLabelColor(m_uploadText, withOpacity(slate, 0.6));
    if (auto* spinner = m_uploadBanner->findChild<CircularProgressIndicator*>())
        spinner->setColor(theme.colorScheme.primary);

    static_cast<Bar*>(_inputBar)->setColors(pageBackground(dark), dark ? withOpacity(white, 0.1)
                                                                       : withOpacity(black, 0.05));
    static_cast<FieldBox*>(m_fieldBox)->setFill(cardSurface(dark));
    textController->setColors(theme.colorScheme.onSurface, withOpacity(dark ? indigo : ink, 0.3),
                              theme.colorScheme.onSurface);
    textController->setHintColor(withOpacity(slate, 0.35));
    m_sendButton->setFill(accent(dark));
    m_micButton->setFill(cardSurface(dark));

    // Clears the delegate's caches and repaints the viewport, so the rows are drawn again in the
    // new theme.
    m_list->messageDelegate()->clearCaches();
    m_list->viewport()->update();
    rebuild();
}

void ChatScreen::rebuild()
{
    if (!m_chat)
        return;
    // Header: presence (a contact missing from the service shows the record the page
    // was opened with), typing, member count.
    const ChatUser* entry = m_contact ? m_chat->contacts().find(m_contact->id) : nullptr;
    const bool online = m_contact && (entry ? entry->isOnline : m_contact->isOnline);
    std::optional<QString> avatarUrl;
    if (m_group)
        avatarUrl = m_group->avatarUrl;
    else if (entry)
        avatarUrl = entry->avatarUrl;
    // A page with no avatar URL passes an empty string.
    m_avatar->setPictureUrl(ApiClient::serverFileAddress(avatarUrl.value_or(QString())));

    m_onlineDot->setVisible(online);
    // While the other side is typing, the status line shows typing in green instead of presence or
    // the member count.
    if (m_chat->isTyping(_chatId())) {
        m_status->setText(QStringLiteral("正在输入..."));
        m_status->setColor(color(onlineGreen));
    } else {
        if (m_group)
            m_status->setText(QStringLiteral("%1位成员").arg(m_group->members.size()));
        else
            m_status->setText(online ? QStringLiteral("在线 · E2E加密") : QStringLiteral("离线"));
        m_status->setColor(withOpacity(slate, 0.5));
    }

    // An empty model, or no model at all, keeps the empty state in view.
    const bool hasMessages = m_model && m_model->messageCount() > 0;
    m_bodyStack->setCurrentWidget(hasMessages ? static_cast<QWidget*>(m_list) : m_empty);

    m_uploadBanner->setVisible(!uploadingImages.isEmpty());
    // The count is set even while the banner is hidden. With two uploads it ends in "(2)".
    m_uploadText->setText(QStringLiteral("正在上传图片... (%1)").arg(uploadingImages.size()));

    _inputBar->setVisible(!isRecording);
    _recordingBar->setVisible(isRecording);
    m_recordLabel->setText(QStringLiteral("录制中 %1s").arg(recordSeconds));
    // The text is trimmed, so a field holding only spaces still shows the mic button.
    const bool hasText = !textController->toPlainText().trimmed().isEmpty();
    // The buttons swap only when the send button's visibility no longer matches the text. If
    // either button had focus, the one now shown takes it, so the focus is not lost along with the
    // hidden button.
    if (m_sendButton->isVisibleTo(_inputBar) != hasText) {
        const bool focused = m_sendButton->hasFocus() || m_micButton->hasFocus();
        m_sendButton->setVisible(hasText);
        m_micButton->setVisible(!hasText);
        if (focused)
            (hasText ? m_sendButton : m_micButton)->setFocus();
    }

    // After any change the list moves to its end.
    if (hasMessages)
        _scrollToBottom();
}

void ChatScreen::showEvent(QShowEvent* event)
{
    QWidget::showEvent(event);
    // m_opened makes the opening steps run only once, even when the page is hidden and shown
    // again. The queued call lets the first show finish first.
    if (!m_opened) {
        m_opened = true;
        // After the first frame, once per opening of the page.
        QMetaObject::invokeMethod(this, &ChatScreen::openingSteps, Qt::QueuedConnection);
    }
}

void ChatScreen::openingSteps()
{
    if (!m_chat)
        return;
    // The read receipt is sent for both contacts and groups. The key exchange runs only with a
    // contact, detached, and any failure goes to the E2E log category.
    m_chat->sendReadReceipt(_chatId());
    if (m_contact)
        runDetached(m_chat->initiateKeyExchange(m_contact->id), lcE2e(),
                    QStringLiteral("[E2E] Key exchange"));
}

void ChatScreen::_scrollToBottom()
{
    QPointer<MessageListView> list(m_list);
    // Waits 100 ms and then animates for 300 ms. The timer belongs to the page, and the list is
    // re-checked for existence, visibility and rows before it scrolls.
    QTimer::singleShot(100, this, [this, list] {
        if (list && list->isVisible() && m_model && m_model->rowCount() > 0)
            list->animateToEnd(300);
    });
}

void ChatScreen::_startCall(bool video)
{
    // Group pages, a missing contact and a missing WebRTC service all return without calling.
    if (_isGroup() || !m_contact)
        return;
    auto* webrtc = serviceOf<WebRTCService>(this);
    if (!webrtc)
        return;
    runDetached(webrtc->startCall(m_contact->id, _chatName(), video), lcCall(),
                QStringLiteral("[WebRTC] Start call"));
    // The call page opens at once, without waiting for startCall's result.
    CallScreen::open(this, webrtc);
}
