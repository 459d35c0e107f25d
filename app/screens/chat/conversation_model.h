#pragma once

// The chat page's view of one conversation.
//
// ConversationFeed is the one place where the page reads ChatService: the
// conversation's messages, its typing flag, contact records and the page's change
// notifications. ConversationModel lists the messages for the message view, updated by
// inserted, removed and changed rows, with one more row for the typing indicator; it
// also pages older stored messages in from the database when the user scrolls back,
// since the service holds only the newest ones of a conversation.

#include "models/chat_message.h"
#include "models/chat_user.h"

#include <QAbstractListModel>
#include <QHash>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QSet>
#include <functional>
#include <memory>
#include <optional>

class ChatService;

class ConversationFeed : public QObject {
    Q_OBJECT
public:
    ConversationFeed(ChatService* chat, QString chatId, bool isGroup, QObject* parent = nullptr);

    ChatService* chat() const;
    const QString& chatId() const { return m_chatId; }
    bool isGroup() const { return m_isGroup; }

    // The conversation's messages as the service holds them, oldest first.
    const QList<ChatMessage>& messages() const;
    bool isTyping() const;
    // The service's record of a contact, absent when it holds none.
    std::optional<ChatUser> contact(const QString& userId) const;

    // Reads the stored messages before `before` off the UI thread; `done` gets them
    // (nothing when the read failed) unless `context` is gone.
    void readOlder(const ChatMessage& before, QObject* context,
                   std::function<void(std::optional<QList<ChatMessage>>)> done);

signals:
    // Messages first..last of the service's list were appended.
    void messagesInserted(qsizetype first, qsizetype last);
    // Messages of the conversation changed or went, or the whole list was replaced.
    void messagesTouched();
    // One message of the conversation was deleted.
    void messageRemoved(const QString& messageId);
    void typingChanged();
    // A contact record (name, presence, avatar) changed.
    void contactsChanged();
    // Anything at all of the service changed, once per event-loop turn: the page
    // follows every change.
    void serviceChanged();

private:
    QPointer<ChatService> m_chat;
    QString m_chatId;
    bool m_isGroup;
    // Keeps the list handed out by the service alive while it is read.
    mutable std::shared_ptr<const QList<ChatMessage>> m_list;
};

class ConversationModel : public QAbstractListModel {
    Q_OBJECT
public:
    enum Role {
        MessageIdRole = Qt::UserRole + 1,
        // True when the message's sender differs from that of the message before it
        // (false for the first row).
        SenderChangedRole,
        // The sender label drawn above the bubble: groups only, others' messages only,
        // only when the sender changed. Empty otherwise.
        SenderLabelRole,
        IsMineRole,
        StatusRole,
        TypingRowRole,
    };

    explicit ConversationModel(ConversationFeed* feed, QObject* parent = nullptr);

    int rowCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
    QHash<int, QByteArray> roleNames() const override;

    int messageCount() const { return int(m_rows.size()); }
    // The message of a row; null for the typing row.
    const ChatMessage* messageAt(int row) const;
    bool isTypingRow(int row) const { return m_typing && row == messageCount(); }
    bool hasTypingRow() const { return m_typing; }
    bool senderChanged(int row) const;
    QString senderLabel(int row) const;

    // The rows of these messages draw differently now (a picture arrived): they are
    // announced as changed, to be measured and painted again.
    void redraw(const QSet<QString>& messageIds);

    // Brings the rows in line with the service.
    void sync();
    bool isInSync() const;

    // Asks for the next page of older stored messages, put above the first row when it
    // comes (off the UI thread); nothing while a page is on its way or none is left.
    void loadOlder();
    bool olderExhausted() const { return m_olderExhausted; }
    bool isLoadingOlder() const { return m_loadingOlder; }

private:
    void onInserted(qsizetype first, qsizetype last);
    void syncMessages();
    void syncTyping();
    // Takes a message out of the older pages when the service's list now holds it.
    void dropFromOlder(const QString& id);
    void refreshLabels();
    // Emits dataChanged for the row after a change at `row` (its sender flag may flip).
    void touchFollower(int row);

    ConversationFeed* m_feed;
    // The older pages (first m_olderCount rows) followed by a copy of the service's list.
    QList<ChatMessage> m_rows;
    int m_olderCount = 0;
    bool m_olderExhausted = false;
    bool m_loadingOlder = false;
    bool m_typing = false;
    bool m_dirty = false; // messages changed in place: compared at the end of the turn
    // Group sender labels by sender id, so a renamed contact relabels its rows.
    mutable QHash<QString, QString> m_labels;
};
