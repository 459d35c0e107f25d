#pragma once

// Sends a conversation to one AI service and returns the reply text. Every failure
// comes back as an AIError carrying the Chinese message shown to the user; callers
// catch it inside their own coroutine (never let it reach a Qt slot).

#include "services/ai/ai_database.h"
#include "services/ai/ai_model.h"

#include <QCoro/QCoroTask>
#include <QList>
#include <QObject>
#include <QString>
#include <QUrl>
#include <chrono>
#include <exception>
#include <memory>

class QNetworkAccessManager;

class AIError : public std::exception {
public:
    explicit AIError(QString message);

    const QString& message() const { return m_message; }
    const char* what() const noexcept override { return m_utf8.constData(); }

private:
    QString m_message;
    QByteArray m_utf8;
};

class AIChatClient : public QObject {
    Q_OBJECT
public:
    static constexpr std::chrono::milliseconds kTimeout{60000};

    explicit AIChatClient(AIModel model, QObject* parent = nullptr);
    ~AIChatClient() override;

    const AIModel& model() const { return m_model; }

    // messages: the whole conversation, oldest first, already ending with the new
    // user message; text: that message's trimmed text. Throws AIError.
    // The request keeps what it needs, so it finishes even if this object goes away.
    QCoro::Task<QString> callAI(QString apiKey, QList<AIMessage> messages, QString text);

    // The user message for a reply with a status other than 200.
    QString friendlyError(int statusCode, const QString& body) const;

    // For tests: send to another scheme/host/port (the service's path is kept), and
    // bound the exchange by another time-out.
    void setOriginOverride(const QUrl& origin) { m_origin = origin; }
    void setTimeout(std::chrono::milliseconds timeout) { m_timeout = timeout; }

private:
    AIModel m_model;
    std::shared_ptr<QNetworkAccessManager> m_manager;
    QUrl m_origin;
    std::chrono::milliseconds m_timeout = kTimeout;
};
