/*
 * Presents one conversation's messages, held in a shared list owned by the store, as rows of a Qt
 * list model, with one extra row after them while the other side types. The store swaps the whole
 * list through setList and brackets its own edits with beginInsert/endInsert,
 * beginRemove/endRemove and rowChanged, which keep sender-change flags and the typing row
 * consistent. loadOlder asks the store for the page before the first row and has the store put it
 * in only if the list is unchanged; a generation counter drops pages read for a replaced list.
 * Group sender labels are cached per sender id and recomputed when the store reports contact
 * changes.
 */
#include "services/chat/message_list_model.h"

#include "services/chat/conversation_store.h"
#include "services/database_service.h"

MessageListModel::MessageListModel(ConversationStore& store, QString conversationId, bool isGroup,
                                   QObject* parent)
    : QAbstractListModel(parent), m_store(store), m_conversationId(std::move(conversationId)),
      m_isGroup(isGroup)
{
    // A renamed contact relabels the rows of its group messages.
    connect(&store, &ConversationStore::contactChanged, this, &MessageListModel::refreshLabels);
    connect(&store, &ConversationStore::contactsReset, this, &MessageListModel::refreshLabels);
}

int MessageListModel::rowCount(const QModelIndex& parent) const
{
    if (parent.isValid())
        return 0;
    // The typing row, when shown, is the one row past the last message.
    return messageCount() + (m_typing ? 1 : 0);
}

const ChatMessage* MessageListModel::messageAt(int row) const
{
    if (row < 0 || row >= messageCount())
        return nullptr;
    return &m_list->at(row);
}

bool MessageListModel::senderChanged(int row) const
{
    // Row 0 never counts as changed, and the typing row's index equals messageCount, so it reads
    // false as well.
    return row > 0 && row < messageCount() && m_list->at(row - 1).from != m_list->at(row).from;
}

QString MessageListModel::senderLabel(int row) const
{
    const ChatMessage* message = messageAt(row);
    // A label is drawn only in groups, only for others' messages, and only on the first message of
    // a run by one sender.
    if (!m_isGroup || !message || message->isMine() || !senderChanged(row))
        return {};
    auto it = m_labels.constFind(message->from);
    if (it != m_labels.constEnd())
        return *it;
    const ChatUser* contact = m_store.contact(message->from);
    // An unknown sender is labelled with the first 8 characters of its id; the cache lets later
    // rows skip the store lookup.
    const QString label = contact ? contact->username : message->from.left(8);
    m_labels.insert(message->from, label);
    return label;
}

QVariant MessageListModel::data(const QModelIndex& index, int role) const
{
    // Row numbers past rowCount read as invalid; the typing row is answered before messageAt,
    // which gives null for it.
    if (!index.isValid() || index.row() >= rowCount())
        return {};
    const int row = index.row();
    if (role == TypingRowRole)
        return isTypingRow(row);
    const ChatMessage* message = messageAt(row);
    if (!message)
        return {};
    switch (role) {
    case Qt::DisplayRole:
        return message->content;
    case MessageIdRole:
        return message->id;
    case SenderChangedRole:
        return senderChanged(row);
    case SenderLabelRole:
        return senderLabel(row);
    case IsMineRole:
        return message->isMine();
    case StatusRole:
        return int(message->status);
    default:
        return {};
    }
}

QHash<int, QByteArray> MessageListModel::roleNames() const
{
    auto names = QAbstractListModel::roleNames();
    names.insert(MessageIdRole, "messageId");
    names.insert(SenderChangedRole, "senderChanged");
    names.insert(SenderLabelRole, "senderLabel");
    names.insert(IsMineRole, "isMine");
    names.insert(StatusRole, "status");
    names.insert(TypingRowRole, "typingRow");
    return names;
}

void MessageListModel::loadOlder()
{
    // With no rows there is no first message to read back from, so nothing is asked.
    if (m_olderExhausted || m_loadingOlder || messageCount() == 0)
        return;
    m_loadingOlder = true;
    const ChatMessage& first = m_list->constFirst();
    const QString firstId = first.id;
    const quint64 generation = m_generation;
    // The cursor is the first message's millisecond timestamp and id; the page asked for lies
    // before it.
    m_store.readOlder(
        m_conversationId, m_isGroup, {first.timestamp.toMSecsSinceEpoch(), first.id}, this,
        [this, firstId, generation](std::optional<MessageList> page) {
            if (generation != m_generation)
                return; // read for a list that has gone since
            m_loadingOlder = false;
            if (!page) {
                // The store is unreadable: what is shown stays, and nothing more is
                // asked for.
                m_olderExhausted = true;
                return;
            }
            if (messageCount() == 0 || m_list->constFirst().id != firstId)
                return; // the top changed meanwhile: asked again from there
            // A page with fewer rows than DatabaseService::pageSize means the store has nothing
            // older left.
            if (page->size() < DatabaseService::pageSize)
                m_olderExhausted = true;
            m_store.putOlder(m_conversationId, std::move(*page));
        });
}

void MessageListModel::close()
{
    // The positive check keeps a close without a matching open from driving the count below zero;
    // older pages go only when the last viewer leaves.
    if (m_viewers > 0 && --m_viewers == 0)
        m_store.dropOlder(m_conversationId);
}

void MessageListModel::setList(std::shared_ptr<const QList<ChatMessage>> list)
{
    beginResetModel();
    m_list = std::move(list);
    // A new list starts without older pages, and the higher generation makes any page still in
    // flight for the previous list be dropped.
    m_olderCount = 0;
    m_olderExhausted = false;
    m_loadingOlder = false;
    ++m_generation;
    // As in syncTyping, the typing row is only shown below at least one message.
    m_typing = messageCount() > 0 && m_store.typingFlags().value(m_conversationId, false);
    // Labels depend on the sender runs of the list they were drawn for, so they are dropped with
    // it.
    m_labels.clear();
    endResetModel();
}

void MessageListModel::endInsert(int first, int last)
{
    // After rows are inserted, the message following the new ones now has a different predecessor,
    // so its sender flag and label are re-announced.
    endInsertRows();
    // The message after the new ones may now follow another sender.
    rowChanged(last + 1);
    Q_UNUSED(first);
    syncTyping(); // the typing row shows only below messages
}

void MessageListModel::endRemove(int row)
{
    // A removed row among the first m_olderCount rows was an older one, so that count shrinks by
    // one.
    if (row < m_olderCount)
        --m_olderCount;
    endRemoveRows();
    // That index now holds the message that followed the removed one, whose predecessor changed.
    rowChanged(row); // the next message may now follow another sender
    syncTyping();
}

void MessageListModel::rowChanged(int row)
{
    if (row >= 0 && row < messageCount())
        emit dataChanged(index(row), index(row));
}

void MessageListModel::syncTyping()
{
    const bool typing =
        messageCount() > 0 && m_store.typingFlags().value(m_conversationId, false);
    if (typing == m_typing)
        return;
    // The typing row sits at index messageCount; m_typing flips between begin and end so rowCount
    // changes inside the bracket.
    const int row = messageCount();
    if (typing) {
        beginInsertRows({}, row, row);
        m_typing = true;
        endInsertRows();
    } else {
        beginRemoveRows({}, row, row);
        m_typing = false;
        endRemoveRows();
    }
}

void MessageListModel::refreshLabels()
{
    // With nothing cached, no shown label depends on contact names.
    if (!m_isGroup || m_labels.isEmpty())
        return;
    bool renamed = false;
    for (auto it = m_labels.begin(); it != m_labels.end(); ++it) {
        const ChatUser* contact = m_store.contact(it.key());
        const QString label = contact ? contact->username : it.key().left(8);
        if (label != it.value()) {
            it.value() = label;
            renamed = true;
        }
    }
    // A single dataChanged covers all message rows, limited to SenderLabelRole.
    if (renamed && messageCount() > 0)
        emit dataChanged(index(0), index(messageCount() - 1), {SenderLabelRole});
}
