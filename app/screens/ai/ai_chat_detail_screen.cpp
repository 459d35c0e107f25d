/*
 * The page for one conversation: the constructor stacks an app bar, the message view over an
 * AIMessageListModel, a hidden progress bar and an input strip whose InputField grows with its
 * text, and applyTheme restyles them on every Appearance change. A send runs as a coroutine: it
 * reads the key, writes the conversation row when the list is still empty, appends and stores the
 * user's message, sets `_loading`, asks the client, then stores and appends the reply. After each
 * await the page is touched only if `Navigator::isShown(self)` still holds, because it may have
 * been closed meanwhile. Failures open an error dialog, and a missing or rejected key opens the
 * key dialog.
 */
#include "ai_chat_detail_screen.h"

#include "core/screen_palette.h"
#include "screens/ai/ai_message_view.h"
#include "screens/ai/ai_widgets.h"
#include "screens/navigation/navigator.h"
#include "screens/navigation/snack_bar.h"
#include "services/ai/ai_chat_client.h"
#include "services/ai/ai_key_store.h"
#include "widgets/appearance.h"
#include "widgets/icon_button.h"

#include <QAbstractTextDocumentLayout>
#include <QFocusEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScopeGuard>
#include <QScrollBar>
#include <QTextBlock>
#include <QTimer>
#include <QUuid>
#include <QVBoxLayout>
#include <QVariantAnimation>
#include <cmath>

using namespace ScreenPalette;

namespace {

constexpr char32_t kSendIcon = 0xF0147;
// The input grows one line at a time up to this many lines; past it the height stays put and a
// vertical scroll bar appears.
constexpr int kMaxInputLines = 4;

// A random UUID without braces, used for a new conversation's id and for every message id.
QString newId()
{
    return QUuid::createUuid().toString(QUuid::WithoutBraces);
}

// Records are built into named values before they are awaited on: GCC 12 destroys a
// temporary built in a co_await operand twice.
AIMessage makeMessage(const QString& conversationId, const QString& role, const QString& content)
{
    return AIMessage{newId(), conversationId, role, content, QDateTime::currentDateTime()};
}

AIConversation makeConversation(const QString& id, const QString& modelId, const QString& title)
{
    return AIConversation{id, modelId, title, QDateTime::currentDateTime()};
}

// The #AARRGGBB form keeps the alpha, so colours made with withOpacity stay translucent inside a
// style sheet.
QString cssColor(const QColor& c)
{
    return c.name(QColor::HexArgb);
}

// The input: plain text only, one to four lines tall and then scrolling; Enter
// starts a new line and Tab moves on. The hint is painted, in the theme's hint style.
class InputField : public QPlainTextEdit {
public:
    // The fixed vertical size policy leaves the height to fitHeight alone, and every text change
    // refits it.
    explicit InputField(QWidget* parent) : QPlainTextEdit(parent)
    {
        setTabChangesFocus(true);
        setFrameShape(QFrame::NoFrame);
        setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
        setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
        setLineWrapMode(QPlainTextEdit::WidgetWidth);
        setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
        document()->setDocumentMargin(0);
        connect(this, &QPlainTextEdit::textChanged, this, [this] { fitHeight(); });
    }

    // The hint is drawn only in paintEvent, so the viewport is repainted for the new text, font or
    // colour to show.
    void setHint(const QString& hint, const QFont& font, const QColor& color)
    {
        m_hint = hint;
        m_hintFont = font;
        m_hintColor = color;
        viewport()->update();
    }

    // Example: six wrapped lines whose blocks total 120 px give 20 px a line, so h = ceil(4 × 20)
    // + 32 = 112 with a scroll bar. The 32 is the 16 px top and bottom padding that applyTheme's
    // style sheet sets.
    void fitHeight()
    {
        // Lines as wrapped at the current width, and their laid-out height.
        const int lines = qMax(1, int(document()->documentLayout()->documentSize().height() + 0.5));
        double content = 0;
        for (QTextBlock b = document()->begin(); b.isValid(); b = b.next())
            content += blockBoundingRect(b).height();
        // With no laid-out height yet, the font's line spacing is used instead.
        const double perLine = content > 0 ? content / lines : QFontMetrics(font()).lineSpacing();
        const int h = int(std::ceil(qMin(lines, kMaxInputLines) * perLine)) + 2 * 16;
        // The scroll bar is allowed only once the lines no longer all fit in the widget's height.
        setVerticalScrollBarPolicy(lines > kMaxInputLines ? Qt::ScrollBarAsNeeded
                                                          : Qt::ScrollBarAlwaysOff);
        // setFixedHeight causes a resize, which calls fitHeight again; setting it only when it
        // differs stops that once the height has settled.
        if (height() != h)
            setFixedHeight(h);
    }

protected:
    // A new width rewraps the text, which changes the line count, so the height is fitted again.
    void resizeEvent(QResizeEvent* event) override
    {
        QPlainTextEdit::resizeEvent(event);
        fitHeight();
    }
    // The base paint runs first so the hint lies on top, and only over an empty document. It is
    // drawn at the first line's position, taken from contentOffset.
    void paintEvent(QPaintEvent* event) override
    {
        QPlainTextEdit::paintEvent(event);
        if (!document()->isEmpty())
            return;
        QPainter p(viewport());
        p.setFont(m_hintFont);
        p.setPen(m_hintColor);
        const QRectF firstLine(contentOffset().x(), contentOffset().y(), viewport()->width(),
                               QFontMetrics(font()).lineSpacing());
        p.drawText(firstLine, Qt::AlignLeft | Qt::AlignVCenter, m_hint);
    }

private:
    QString m_hint;
    QFont m_hintFont;
    QColor m_hintColor;
};

} // namespace

// The strip under the list: black or white, a faint line on top, 12 px padding.
class AIChatDetailScreen::InputArea : public QWidget {
public:
    explicit InputArea(QWidget* parent) : QWidget(parent)
    {
        setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
        auto* row = new QHBoxLayout(this);
        // The extra pixel on top keeps the row's contents clear of the line paintEvent draws
        // there.
        row->setContentsMargins(12, 12 + 1, 12, 12); // the 1 px top border inside
        row->setSpacing(0);
    }
    QHBoxLayout* row() const { return static_cast<QHBoxLayout*>(layout()); }
    // Set by applyTheme; it picks the strip's fill.
    bool dark = false;

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter p(this);
        p.fillRect(rect(), dark ? color(black) : color(white));
        p.fillRect(QRect(0, 0, width(), 1), withOpacity(grey, 0.1));
    }
};

// ---------------------------------------------------------------------------------

AIChatDetailScreen::AIChatDetailScreen(AIModel model, std::optional<AIConversation> conversation,
                                       QWidget* parent)
    : QWidget(parent), model(std::move(model)), conversation(std::move(conversation)),
      m_client(new AIChatClient(this->model, this))
{
    setObjectName(QStringLiteral("aiChatDetailScreen"));
    setAutoFillBackground(true);
    // Top to bottom: app bar, message list (the only part that stretches), progress bar, input
    // strip.
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);

    m_appBar = new AIAppBar(this, /*centerTitle=*/false, this);
    m_appBar->setTitle({this->model.icon, this->model.name}, 8, /*leadingEmoji=*/true);
    column->addWidget(m_appBar);

    m_view = new AIMessageView(QColor::fromRgba(this->model.color), this);
    m_view->setObjectName(QStringLiteral("messageList"));
    m_view->setAccessibleName(QStringLiteral("消息"));
    _messages = new AIMessageListModel(this->model.name, this);
    m_view->setModel(_messages);
    column->addWidget(m_view, 1);

    m_progress = new AILinearProgress(this);
    m_progress->setObjectName(QStringLiteral("progress"));
    m_progress->hide();
    column->addWidget(m_progress);

    m_inputArea = new InputArea(this);
    // The field is held as a plain QPlainTextEdit; applyTheme casts it back to InputField for
    // setHint and fitHeight.
    auto* field = new InputField(m_inputArea);
    _textController = field;
    _textController->setObjectName(QStringLiteral("messageInput"));
    _textController->setAccessibleName(QStringLiteral("输入消息"));
    m_inputArea->row()->addWidget(_textController, 1);
    m_send = new IconButton(kSendIcon, 24, QColor::fromRgba(this->model.color), m_inputArea);
    m_send->setObjectName(QStringLiteral("sendButton"));
    m_send->setAccessibleName(QStringLiteral("发送"));
    m_inputArea->row()->addWidget(m_send, 0, Qt::AlignVCenter);
    // Each click starts the _send coroutine; its own checks make presses during a send do nothing.
    connect(m_send, &QAbstractButton::clicked, this, [this] { _send(); });
    column->addWidget(m_inputArea);

    // Tab runs from the back button to the list, then the input, then send.
    setTabOrder(m_appBar->backButton(), m_view);
    setTabOrder(m_view, _textController);
    setTabOrder(_textController, m_send);
    connect(Appearance::instance(), &Appearance::changed, this, &AIChatDetailScreen::applyTheme);
    // Called once here so the first paint already has the theme's colours and fonts.
    applyTheme();

    // An existing conversation keeps its id and loads its messages. A new one gets a fresh id, and
    // its row is written only with the first message in _send.
    _convId = this->conversation ? this->conversation->id : newId();
    if (this->conversation)
        _load();
}

AIChatDetailScreen::~AIChatDetailScreen() = default;

// Example: 25 ASCII characters give their first 20 plus "...", 23 units. If index 19 starts a
// surrogate pair, only 19 are kept, so no half character is left.
QString AIChatDetailScreen::conversationTitle(const QString& text)
{
    if (text.size() <= 20)
        return text;
    // Twenty code units, less the first half of a character cut in two.
    const qsizetype keep = text.at(19).isHighSurrogate() ? 19 : 20;
    return text.left(keep) + QStringLiteral("...");
}

QList<AIMessage> AIChatDetailScreen::messages() const
{
    return _messages->rows();
}

// The font is set before the hint, because the hint font is derived from the field's font.
// fitHeight comes last, since a new font changes the line spacing.
void AIChatDetailScreen::applyTheme()
{
    AIPages::paintPageBackground(this);
    const ThemeData theme = currentTheme();
    const bool dark = theme.isDark();
    m_appBar->applyTheme();
    m_inputArea->dark = dark;
    m_inputArea->update();
    m_progress->setColors(theme.colorScheme.primary, theme.colorScheme.surface);

    auto* field = static_cast<InputField*>(_textController);
    field->setFont(AIPages::textFont(16, 400, 0.5));
    // The 16 px vertical padding here is what fitHeight adds twice to the height of the lines.
    field->setStyleSheet(
        QStringLiteral("QPlainTextEdit { background-color: %1; color: %2; border: none; "
                       "border-radius: 0; padding: 16px 20px; "
                       "selection-background-color: %3; selection-color: %2; }")
            .arg(cssColor(theme.inputDecorationTheme.fillColor),
                 cssColor(theme.colorScheme.onSurface),
                 cssColor(withOpacity(theme.colorScheme.primary.rgba(), 0.4))));
    const TextStyle hint = theme.hintStyle();
    field->setHint(QStringLiteral("输入消息..."), hint.font(field->font()),
                   hint.color.value_or(theme.colorScheme.onSurface));
    field->fitHeight();
    m_view->viewport()->update();
}

// Only the progress bar follows `_loading`; the send button stays enabled, and _send checks the
// flag itself.
void AIChatDetailScreen::refresh()
{
    m_progress->setVisible(_loading);
}

// A loaded list replaces the model's rows wholesale and is then scrolled to its end. A page closed
// during the read is left alone.
QCoro::Task<void> AIChatDetailScreen::_load()
{
    QPointer<AIChatDetailScreen> self(this);
    QList<AIMessage> loaded;
    try {
        loaded = co_await _db.loadMessages(_convId);
    } catch (const std::exception&) {
        co_return; // a failed read leaves the page as it was
    }
    if (!Navigator::isShown(self))
        co_return;
    _messages->setRows(loaded);
    _scrollToBottom();
}

// Nothing happens for blank text, a running request or a send still reading the key.
QCoro::Task<void> AIChatDetailScreen::_send()
{
    const QString text = _textController->toPlainText().trimmed();
    if (text.isEmpty() || _loading || m_sending)
        co_return;
    // Presses while the key is read (or the request runs) do nothing.
    QPointer<AIChatDetailScreen> self(this);
    m_sending = true;
    // The guard clears `m_sending` on every exit, through `self`, since the page may have been
    // deleted by then.
    const auto sendingDone = qScopeGuard([self] {
        if (self)
            self->m_sending = false;
    });

    // Copies: what runs after the request must not need the page.
    const AIModel service = model;
    const QString convId = _convId;

    // A keychain that throws is treated like one with no key: the key dialog opens.
    std::optional<QString> key;
    try {
        key = co_await AIKeyStore::getKey(service.id);
    } catch (const std::exception&) {
        key.reset();
    }
    if (!Navigator::isShown(self))
        co_return;
    // A key the service rejected on this page is not tried again until _saveKey stores a new one.
    if (!key || key->isEmpty() || m_keyRejected) {
        _showKeyDialog(); // the text stays in the input
        co_return;
    }

    const QString userRole = QStringLiteral("user");
    const AIMessage userMessage = makeMessage(convId, userRole, text);
    try {
        // An empty list means this is the first message, so the conversation row, titled by
        // conversationTitle, is written before it.
        if (_messages->isEmpty()) {
            const QString title = conversationTitle(text);
            const AIConversation row = makeConversation(convId, service.id, title);
            co_await _db.saveConversation(row);
            if (!Navigator::isShown(self))
                co_return;
        }
        // The message shows and the input clears before the store is awaited. A failing store
        // resets `_loading` in the catch, and no request is sent.
        _messages->append(userMessage);
        _loading = true;
        _textController->clear();
        refresh();
        co_await _db.saveMessage(userMessage);
    } catch (const std::exception& e) {
        // The conversation or the user's message could not be stored: no request.
        if (!Navigator::isShown(self))
            co_return;
        _loading = false;
        refresh();
        _showErrorDialog(QString::fromUtf8(e.what()));
        co_return;
    }
    if (!Navigator::isShown(self))
        co_return;
    _scrollToBottom();

    std::optional<QString> failure;
    try {
        // The history is read after the append, so it already holds the user's new message.
        const QList<AIMessage> history = _messages->rows();
        const QString reply = co_await m_client->callAI(*key, history, text);
        const QString assistantRole = QStringLiteral("assistant");
        const AIMessage replyMessage = makeMessage(convId, assistantRole, reply);
        // Stored even when the page has been closed meanwhile.
        AIDatabase db;
        co_await db.saveMessage(replyMessage);
        if (!Navigator::isShown(self))
            co_return;
        _messages->append(replyMessage);
        _loading = false;
        refresh();
        _scrollToBottom();
    } catch (const AIError& e) {
        failure = e.message();
    } catch (const std::exception& e) {
        failure = QString::fromUtf8(e.what());
    }
    // Success has already returned the page to idle; a closed page needs nothing more.
    if (!failure || !Navigator::isShown(self))
        co_return;
    _loading = false;
    // A failure text equal to the client's text for status 401 marks the key as rejected, so the
    // next send opens the key dialog.
    const QString rejected = m_client->friendlyError(401, QString());
    if (*failure == rejected)
        m_keyRejected = true;
    refresh();
    _showErrorDialog(*failure);
}

void AIChatDetailScreen::focusInEvent(QFocusEvent* event)
{
    // The page given the focus (opened, or back on top) hands it to the input. Not a
    // focus proxy: that would make Tab from the last control land in the input again
    // instead of going round to "返回".
    QWidget::focusInEvent(event);
    // The reason is passed on so the input sees the same kind of focus change as the page did.
    _textController->setFocus(event->reason());
}

// Without a navigator there is nowhere to show the dialog, and nothing happens.
void AIChatDetailScreen::_showKeyDialog()
{
    Navigator* nav = Navigator::of(this);
    if (!nav)
        return;
    auto* dialog = new AIDialog(QStringLiteral("输入 ") + model.name + QStringLiteral(" API Key"));
    dialog->setObjectName(QStringLiteral("keyDialog"));

    auto* field = new QLineEdit();
    field->setObjectName(QStringLiteral("keyField"));
    field->setAccessibleName(QStringLiteral("API Key"));
    field->setEchoMode(QLineEdit::Password);
    field->setPlaceholderText(QStringLiteral("sk-..."));
    // These hints keep an input method from predicting, capitalising or remembering what is typed.
    field->setInputMethodHints(Qt::ImhHiddenText | Qt::ImhSensitiveData | Qt::ImhNoPredictiveText |
                               Qt::ImhNoAutoUppercase);
    // CJK fonts draw the bullet full width; a Latin one reads better.
    QFont fieldFont = AIPages::textFont(16, 400, 0.5);
    fieldFont.setFamilies({QStringLiteral("DejaVu Sans"), QStringLiteral("Noto Sans CJK SC")});
    field->setFont(fieldFont);
    field->setStyleSheet(QStringLiteral("QLineEdit { lineedit-password-character: 8226; }"));
    field->setMinimumWidth(280);
    dialog->setContent(field);

    QPushButton* cancel = dialog->addAction(QStringLiteral("取消"));
    QPushButton* save = dialog->addFilledButton(QStringLiteral("保存"));
    // The handlers hold guarded pointers, since the navigator or the route may be gone by the time
    // they run, and remove the route only while it is still active.
    QPointer<Navigator> navGuard(nav);
    QPointer<Route> route(nav->showDialog(dialog));
    field->setFocus();

    connect(cancel, &QPushButton::clicked, dialog, [navGuard, route] {
        if (navGuard && route && route->isActive())
            navGuard->removeRoute(route);
    });
    QPointer<AIChatDetailScreen> self(this);
    const QString modelId = model.id;
    // Both buttons are disabled, so a second click cannot start a second save while the keychain
    // answers; _saveKey closes the dialog when it does.
    connect(save, &QPushButton::clicked, dialog, [=]() {
        // The key leaves the field at once; nothing shows it after this.
        const QString key = field->text().trimmed();
        field->clear();
        save->setEnabled(false);
        cancel->setEnabled(false);
        _saveKey(modelId, key, navGuard, route, self);
    });
}

// `saved` turns true only if saveKey returns without throwing. The dialog closes either way, and
// the page's flag is cleared only for a saved key on a page that still exists.
QCoro::Task<void> AIChatDetailScreen::_saveKey(QString modelId, QString key,
                                               QPointer<Navigator> nav, QPointer<Route> route,
                                               QPointer<AIChatDetailScreen> page)
{
    bool saved = false;
    bool persists = true;
    try {
        persists = co_await AIKeyStore::saveKey(modelId, key);
        saved = true;
    } catch (const std::exception&) {
        // Not stored: the next send asks again.
    }
    if (nav && route && route->isActive())
        nav->removeRoute(route);
    if (saved && page) {
        page->m_keyRejected = false;
        // Without a keychain the key is held in memory only: the user would otherwise
        // find it gone after a restart with no word why.
        if (!persists)
            showSnackBar(page, QStringLiteral("系统钥匙串不可用，API Key 仅在本次运行期间有效，"
                                              "重启后需重新输入"));
    }
}

// The dialog shows the failure text and the service's console address, both selectable, under an
// OK button that closes it.
void AIChatDetailScreen::_showErrorDialog(const QString& text)
{
    Navigator* nav = Navigator::of(this);
    if (!nav)
        return;
    const ThemeData theme = currentTheme();
    auto* dialog = new AIDialog(QStringLiteral("请求失败"));
    dialog->setObjectName(QStringLiteral("errorDialog"));

    auto* content = new QWidget();
    auto* column = new QVBoxLayout(content);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    auto label = [content](const QString& text, double size, const QColor& color, bool selectable,
                           bool underline = false) {
        auto* l = new QLabel(content);
        // Plain text, so markup in an error message from the service is shown as it stands rather
        // than rendered.
        l->setTextFormat(Qt::PlainText);
        l->setText(text);
        l->setWordWrap(true);
        QFont f = AIPages::textFont(size, 400, 0.25);
        f.setUnderline(underline);
        l->setFont(f);
        l->setStyleSheet(
            QStringLiteral("QLabel { color: %1; background: transparent; }").arg(cssColor(color)));
        if (selectable) {
            l->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
            l->setCursor(Qt::IBeamCursor);
        }
        return l;
    };
    QLabel* message = label(text, 13, theme.colorScheme.onSurfaceVariant(), true);
    message->setObjectName(QStringLiteral("errorText"));
    column->addWidget(message);
    column->addSpacing(16);
    column->addWidget(
        label(model.name + QStringLiteral(" 官方平台："), 12, QColor::fromRgba(0xFF757575), false));
    column->addSpacing(4);
    QLabel* console = label(model.consoleUrl, 13, QColor::fromRgba(model.color), true, true);
    console->setObjectName(QStringLiteral("consoleUrl"));
    column->addWidget(console);
    // As wide as its longest line (a wrapped label would otherwise settle for the
    // narrowest dialog), up to the widest dialog.
    int natural = 0;
    for (const QLabel* l : {message, console}) {
        const QFontMetrics metrics(l->font());
        for (const QString& line : l->text().split(QLatin1Char('\n')))
            natural = qMax(natural, metrics.horizontalAdvance(line) + 1);
    }
    // The cap leaves 24 px on each side of the widest dialog; longer lines wrap.
    content->setMinimumWidth(qMin(natural, dialog->maximumWidth() - 2 * 24));
    dialog->setContent(content);

    QPushButton* ok = dialog->addAction(QStringLiteral("确定"));
    QPointer<Navigator> navGuard(nav);
    QPointer<Route> route(nav->showDialog(dialog));
    ok->setFocus();
    connect(ok, &QPushButton::clicked, dialog, [navGuard, route] {
        if (navGuard && route && route->isActive())
            navGuard->removeRoute(route);
    });
}

void AIChatDetailScreen::_scrollToBottom()
{
    // The end value is read only when the timer fires, so rows added just before the call count
    // toward the maximum.
    QTimer::singleShot(100, this, [this] {
        QScrollBar* bar = m_view->verticalScrollBar();
        // With DeleteWhenStopped the stopped animation deletes itself, and `m_scroll`, a guarded
        // pointer, then reads null.
        if (m_scroll)
            m_scroll->stop(); // deletes itself
        auto* anim = new QVariantAnimation(this);
        anim->setStartValue(bar->value());
        anim->setEndValue(bar->maximum());
        anim->setDuration(300);
        // Control points (0, 0), (0.58, 1) and (1, 1) make the common ease-out curve: fast at
        // first, slowing into the bottom.
        QEasingCurve easeOut(QEasingCurve::BezierSpline);
        easeOut.addCubicBezierSegment(QPointF(0, 0), QPointF(0.58, 1), QPointF(1, 1));
        anim->setEasingCurve(easeOut);
        // Tied to the scroll bar as context, so the connection ends if the bar is destroyed
        // mid-animation.
        connect(anim, &QVariantAnimation::valueChanged, bar,
                [bar](const QVariant& value) { bar->setValue(value.toInt()); });
        m_scroll = anim;
        anim->start(QAbstractAnimation::DeleteWhenStopped);
    });
}
