#pragma once

// One conversation's messages as a list model, kept by the conversation store. The
// rows are the store's own list of the conversation, oldest first: the pages read by
// scrolling back, then the newest page and what came since. The store changes the list
// and announces each change here as it makes it (rows inserted, changed, removed), so a
// message held once in memory is shown as it is, wherever it is in the conversation.
// Below the messages, while the other side is typing, comes one more row for the typing
// indicator.
//
// Older pages are read off the UI thread, through the database's conversation index,
// when a view asks for them; they stay while a view shows the conversation and are let
// go when the last one closes, so the conversation is held again as it was before.

#include "models/chat_message.h"

#include <QAbstractListModel>
#include <QHash>
#include <QList>
#include <QSet>
#include <QString>
#include <memory>

class ConversationStore;

class MessageListModel : public QAbstractListModel {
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

    MessageListModel(ConversationStore& store, QString conversationId, bool isGroup,
                     QObject* parent = nullptr);

    const QString& conversationId() const { return m_conversationId; }
    bool isGroup() const { return m_isGroup; }

    int rowCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
    QHash<int, QByteArray> roleNames() const override;

    int messageCount() const { return m_list ? int(m_list->size()) : 0; }
    // The message of a row; null for the typing row.
    const ChatMessage* messageAt(int row) const;
    bool isTypingRow(int row) const { return m_typing && row == messageCount(); }
    bool hasTypingRow() const { return m_typing; }
    bool senderChanged(int row) const;
    QString senderLabel(int row) const;

    // Asks for the next page of older stored messages, put above the first row when it
    // comes; nothing while a page is on its way or none is left.
    void loadOlder();
    bool olderExhausted() const { return m_olderExhausted; }
    bool isLoadingOlder() const { return m_loadingOlder; }

    // A view shows the conversation (open), or no longer does (close). When the last
    // one closes, the older pages read for it go.
    void open() { ++m_viewers; }
    void close();

private:
    friend class ConversationStore;
    // The store's side: it calls these around its own changes of the list.
    void setList(std::shared_ptr<const QList<ChatMessage>> list); // a new list, or none
    void beginInsert(int first, int last) { beginInsertRows({}, first, last); }
    void endInsert(int first, int last);
    void beginRemove(int row) { beginRemoveRows({}, row, row); }
    void endRemove(int row);
    void rowChanged(int row);
    void syncTyping();
    int olderCount() const { return m_olderCount; }

    void refreshLabels();

    ConversationStore& m_store;
    QString m_conversationId;
    bool m_isGroup;
    std::shared_ptr<const QList<ChatMessage>> m_list;
    int m_olderCount = 0; // the first rows, read by scrolling back
    bool m_olderExhausted = false;
    bool m_loadingOlder = false;
    quint64 m_generation = 0; // a page read for an earlier list is not put into this one
    int m_viewers = 0;
    bool m_typing = false;
    // Group sender labels by sender id, so a renamed contact relabels its rows.
    mutable QHash<QString, QString> m_labels;
};
