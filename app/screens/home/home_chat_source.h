#pragma once

// The one place the home lists read the chat session from. It passes ChatService's
// state on and turns its change notifications into one changed() per event-loop turn
// (and at most about one per frame), however many frames arrive in that turn.

#include "models/chat_group.h"
#include "models/chat_user.h"
#include "services/chat_service.h"

#include <QElapsedTimer>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QTimer>
#include <optional>

class ChatService;

class HomeChatSource : public QObject {
    Q_OBJECT
public:
    explicit HomeChatSource(ChatService* chat, QObject* parent = nullptr);

    ChatService* service() const { return m_chat; }

    // Contacts online first, then by user name; groups in the order the session holds them.
    QList<ChatUser> contactList() const;
    QList<ChatGroup> groupList() const;
    std::optional<ChatUser> contact(const QString& id) const;
    std::optional<ChatGroup> group(const QString& id) const;
    bool isConnected() const;
    std::optional<QString> myAvatarUrl() const;

    // The shortest time between two changed() signals.
    static constexpr int minIntervalMs = 16;

signals:
    void changed();

private:
    void schedule();
    void flush();

    QPointer<ChatService> m_chat;
    QTimer m_timer;
    QElapsedTimer m_sinceFlush;
};
