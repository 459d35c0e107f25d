#pragma once

// One conversation with an AI service: the messages as bubbles, an input with a send
// button, a progress bar while the service answers. Both sides are stored in the AI
// database; the conversation row is written with the first message. Without a stored
// key the send button asks for one; failures show in a dialog.

#include "services/ai/ai_database.h"
#include "services/ai/ai_model.h"

#include <QCoro/QCoroTask>
#include <QPointer>
#include <QWidget>
#include <optional>

class AIAppBar;
class AIChatClient;
class AIDialog;
class AILinearProgress;
class AIMessageListModel;
class AIMessageView;
class IconButton;
class Navigator;
class Route;
class QPlainTextEdit;
class QVariantAnimation;

class AIChatDetailScreen : public QWidget {
    Q_OBJECT
public:
    // `conversation` absent: a new conversation, stored once its first message is sent.
    AIChatDetailScreen(AIModel model, std::optional<AIConversation> conversation = std::nullopt,
                       QWidget* parent = nullptr);
    ~AIChatDetailScreen() override;

    const AIModel model;
    const std::optional<AIConversation> conversation;

    // The title of a conversation whose first message is `text`: the text itself up to
    // 20 UTF-16 code units, else its first 20 followed by "...".
    static QString conversationTitle(const QString& text);

    // The client requests go through; tests point it at a local endpoint.
    AIChatClient* client() const { return m_client; }

    // State and parts, read by the tests.
    bool isLoading() const { return _loading; }
    const QString& conversationId() const { return _convId; }
    QList<AIMessage> messages() const;
    QPlainTextEdit* input() const { return _textController; }
    IconButton* sendButton() const { return m_send; }
    AIMessageView* messageView() const { return m_view; }

protected:
    void focusInEvent(QFocusEvent* event) override;

private:
    class InputArea;

    QCoro::Task<void> _load();
    QCoro::Task<void> _send();
    void _showKeyDialog();
    // Stores the key typed in the key dialog, then closes the dialog. Static: the page
    // may be gone by the time the keychain answers.
    static QCoro::Task<void> _saveKey(QString modelId, QString key, QPointer<Navigator> nav,
                                      QPointer<Route> route, QPointer<AIChatDetailScreen> page);
    void _showErrorDialog(const QString& text);
    void _scrollToBottom();
    void applyTheme();
    void refresh();

    AIDatabase _db;
    QPlainTextEdit* _textController;
    AIMessageView* m_view;
    AIMessageListModel* _messages;
    bool _loading = false;
    QString _convId;

    // A press of send is being handled (the key is read before `_loading` is set).
    bool m_sending = false;
    // The service turned the stored key down on this page: the next send asks again.
    bool m_keyRejected = false;
    AIChatClient* m_client;
    AIAppBar* m_appBar;
    AILinearProgress* m_progress;
    InputArea* m_inputArea;
    IconButton* m_send;
    QPointer<QVariantAnimation> m_scroll;
};
