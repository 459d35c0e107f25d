#pragma once

// The session's contacts or groups as a list model, kept by the conversation store
// and changed row by row as the store changes a record: a new record is inserted, a
// changed one announced (and moved when its place in the order changed), a removed one
// removed; only a whole reload (a new session, a load from the database) resets it.
// The rows hold no copies: each reads its record from the store.
//
// Contacts are listed online first, then by user name (UTF-16 code units, no locale),
// then in the order the store holds them; groups in the order the store holds them.

#include "models/chat_group.h"
#include "models/chat_user.h"

#include <QAbstractListModel>
#include <QList>
#include <QString>

class ConversationStore;

class ChatListModel : public QAbstractListModel {
    Q_OBJECT
public:
    enum class Kind { contacts, groups };
    enum Role { IdRole = Qt::UserRole + 1 };

    ChatListModel(const ConversationStore& store, Kind kind, QObject* parent = nullptr);

    Kind kind() const { return m_kind; }
    int rowCount(const QModelIndex& parent = {}) const override;
    // Qt::DisplayRole: the name; IdRole: the id.
    QVariant data(const QModelIndex& index, int role) const override;

    QString idAt(int row) const { return m_ids.at(row); }
    int indexOf(const QString& id) const { return int(m_ids.indexOf(id)); }
    // The record of a row (contacts, groups); null for the other kind.
    const ChatUser* contactAt(int row) const;
    const ChatGroup* groupAt(int row) const;

    // The store changed the record with this id (added, changed or removed).
    void recordChanged(const QString& id);
    // The store replaced every record.
    void reload();

private:
    // Where a contact goes in the order, among the rows other than `skip`.
    int placeOf(const QString& id, int skip) const;
    bool before(const QString& a, const QString& b) const;
    // Whether record a goes above record b (contacts by before(), groups as stored).
    bool goesBefore(const QString& a, const QString& b) const;
    // Whether the row is where the order puts it, the other rows being in order.
    bool inPlace(int row) const;

    const ConversationStore& m_store;
    Kind m_kind;
    QList<QString> m_ids; // the rows, in order
};
