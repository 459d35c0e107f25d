#include "services/chat/chat_list_model.h"

#include "services/chat/conversation_store.h"

#include <algorithm>

ChatListModel::ChatListModel(const ConversationStore& store, Kind kind, QObject* parent)
    : QAbstractListModel(parent), m_store(store), m_kind(kind)
{
    reload();
}

int ChatListModel::rowCount(const QModelIndex& parent) const
{
    return parent.isValid() ? 0 : int(m_ids.size());
}

QVariant ChatListModel::data(const QModelIndex& index, int role) const
{
    if (!index.isValid() || index.row() >= m_ids.size())
        return {};
    switch (role) {
    case Qt::DisplayRole:
        if (const ChatUser* contact = contactAt(index.row()))
            return contact->username;
        if (const ChatGroup* group = groupAt(index.row()))
            return group->name;
        return {};
    case IdRole:
        return m_ids.at(index.row());
    default:
        return {};
    }
}

const ChatUser* ChatListModel::contactAt(int row) const
{
    return m_kind == Kind::contacts ? m_store.contact(m_ids.at(row)) : nullptr;
}

const ChatGroup* ChatListModel::groupAt(int row) const
{
    return m_kind == Kind::groups ? m_store.group(m_ids.at(row)) : nullptr;
}

bool ChatListModel::before(const QString& a, const QString& b) const
{
    const ChatUser* ca = m_store.contact(a);
    const ChatUser* cb = m_store.contact(b);
    if (!ca || !cb)
        return false;
    if (ca->isOnline != cb->isOnline)
        return ca->isOnline;
    if (ca->username != cb->username)
        return ca->username < cb->username; // UTF-16 code units, no locale
    return m_store.contacts().indexOf(a) < m_store.contacts().indexOf(b);
}

int ChatListModel::placeOf(const QString& id, int skip) const
{
    if (m_kind == Kind::groups) {
        // The store's order; a row that is not yet there comes after those that are.
        const qsizetype at = m_store.groups().indexOf(id);
        int place = 0;
        for (int i = 0; i < m_ids.size(); ++i) {
            if (i != skip && m_store.groups().indexOf(m_ids[i]) < at)
                ++place;
        }
        return place;
    }
    // The rows are in order: the place is the number of other rows that go before.
    int place = 0;
    for (int i = 0; i < m_ids.size(); ++i) {
        if (i != skip && before(m_ids[i], id))
            ++place;
    }
    return place;
}

bool ChatListModel::goesBefore(const QString& a, const QString& b) const
{
    if (m_kind == Kind::groups)
        return m_store.groups().indexOf(a) < m_store.groups().indexOf(b);
    return before(a, b);
}

bool ChatListModel::inPlace(int row) const
{
    // The order is total and the other rows keep it, so a row that goes after the one
    // above it and before the one below it goes after all above and before all below.
    const QString& id = m_ids.at(row);
    return (row == 0 || goesBefore(m_ids.at(row - 1), id)) &&
           (row + 1 == m_ids.size() || goesBefore(id, m_ids.at(row + 1)));
}

void ChatListModel::recordChanged(const QString& id)
{
    const bool exists =
        m_kind == Kind::contacts ? m_store.contact(id) != nullptr : m_store.group(id) != nullptr;
    const int row = indexOf(id);
    if (!exists) {
        if (row >= 0) {
            beginRemoveRows({}, row, row);
            m_ids.removeAt(row);
            endRemoveRows();
        }
        return;
    }
    if (row < 0) {
        const int at = placeOf(id, -1);
        beginInsertRows({}, at, at);
        m_ids.insert(at, id);
        endInsertRows();
        return;
    }
    // Most changes (a message's preview, an unread count) leave the row where it is, and
    // the rows around it tell so without placing it among all the others.
    const int to = inPlace(row) ? row : placeOf(id, row);
    if (to != row) {
        beginMoveRows({}, row, row, {}, to > row ? to + 1 : to);
        m_ids.move(row, to);
        endMoveRows();
    }
    emit dataChanged(index(to), index(to));
}

void ChatListModel::reload()
{
    QList<QString> ids =
        m_kind == Kind::contacts ? m_store.contacts().keys() : m_store.groups().keys();
    if (m_kind == Kind::contacts)
        std::stable_sort(ids.begin(), ids.end(),
                         [this](const QString& a, const QString& b) { return before(a, b); });
    if (ids == m_ids) {
        if (!m_ids.isEmpty())
            emit dataChanged(index(0), index(int(m_ids.size()) - 1));
        return;
    }
    beginResetModel();
    m_ids = std::move(ids);
    endResetModel();
}
