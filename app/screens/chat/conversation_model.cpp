/*
 * Narrows the chat service's signals and data to one conversation, and turns them into list-model
 * rows for the message view. ConversationFeed checks each service signal's conversation id and
 * passes on only its own, while ConversationModel listens to the feed. The model keeps m_rows as
 * older database pages followed by a copy of the service's list. A plain append is copied in at
 * once, while in-place changes only set m_dirty and are reconciled in one syncMessages pass when
 * serviceChanged arrives. The typing row sits after the last message and exists only while there
 * are messages; loadOlder puts database pages in front.
 */
#include "screens/chat/conversation_model.h"

#include "screens/chat/message_text.h"
#include "services/chat_service.h"
#include "services/database_service.h"

#include <QSet>

// ---------------------------------------------------------------------------------
// ConversationFeed

ConversationFeed::ConversationFeed(ChatService* chat, QString chatId, bool isGroup, QObject* parent)
    : QObject(parent), m_chat(chat), m_chatId(std::move(chatId)), m_isGroup(isGroup)
{
    // Without a service nothing is connected, and every reader below answers empty, false or
    // absent.
    if (!m_chat)
        return;
    // Every per-conversation signal goes through this check, so traffic of other chats never
    // reaches the model.
    auto mine = [this](const QString& conversationId) { return conversationId == m_chatId; };
    connect(m_chat, &ChatService::messagesInserted, this,
            [this, mine](const QString& id, qsizetype first, qsizetype last) {
                if (mine(id))
                    emit messagesInserted(first, last);
            });
    auto touched = [this, mine](const QString& id) {
        if (mine(id))
            emit messagesTouched();
    };
    connect(m_chat, &ChatService::messageChanged, this,
            [touched](const QString& id, const QString&) { touched(id); });
    // Both signals are needed: the id lets the model drop a row from its older pages, which the
    // later comparison does not cover.
    connect(m_chat, &ChatService::messageRemoved, this,
            [this, mine](const QString& id, const QString& messageId) {
                if (!mine(id))
                    return;
                emit messageRemoved(messageId);
                emit messagesTouched();
            });
    connect(m_chat, &ChatService::conversationRemoved, this, touched);
    // A reset carries no conversation id, so it marks this conversation touched unconditionally.
    connect(m_chat, &ChatService::conversationsReset, this, &ConversationFeed::messagesTouched);
    connect(m_chat, &ChatService::typingChanged, this, [this, mine](const QString& id) {
        if (mine(id))
            emit typingChanged();
    });
    connect(m_chat, &ChatService::contactChanged, this, &ConversationFeed::contactsChanged);
    connect(m_chat, &ChatService::contactsReset, this, &ConversationFeed::contactsChanged);
    connect(m_chat, &ChatService::changed, this, &ConversationFeed::serviceChanged);
}

ChatService* ConversationFeed::chat() const
{
    return m_chat;
}

const QList<ChatMessage>& ConversationFeed::messages() const
{
    static const QList<ChatMessage> none;
    if (!m_chat)
        return none;
    // The list is fetched again on each call and held in m_list, so the returned reference stays
    // valid at least until the next call.
    m_list = m_chat->getMessages(m_chatId);
    return m_list ? *m_list : none;
}

bool ConversationFeed::isTyping() const
{
    return m_chat && m_chat->isTyping(m_chatId);
}

std::optional<ChatUser> ConversationFeed::contact(const QString& userId) const
{
    if (!m_chat)
        return std::nullopt;
    if (const ChatUser* user = m_chat->contacts().find(userId))
        return *user;
    return std::nullopt;
}

void ConversationFeed::readOlder(const ChatMessage& before, QObject* context,
                                 std::function<void(std::optional<QList<ChatMessage>>)> done)
{
    // done runs synchronously with nothing here, which the model treats as an unreadable store and
    // stops paging.
    if (!m_chat) {
        done(std::nullopt);
        return;
    }
    m_chat->readOlderMessages(m_chatId, m_isGroup, before, context, std::move(done));
}

// ---------------------------------------------------------------------------------
// ConversationModel

namespace {

// Whether two versions of one message draw the same.
bool drawsTheSame(const ChatMessage& a, const ChatMessage& b)
{
    // Ids are not compared here (callers match them first); fields not listed never count as a
    // change.
    return a.status == b.status && a.type == b.type && a.from == b.from &&
           a.timestamp == b.timestamp && a.content == b.content && a.fileName == b.fileName &&
           a.fileSize == b.fileSize && a.fileUrl == b.fileUrl && a.mimeType == b.mimeType &&
           a.audioDuration == b.audioDuration;
}

} // namespace

ConversationModel::ConversationModel(ConversationFeed* feed, QObject* parent)
    : QAbstractListModel(parent), m_feed(feed)
{
    const QList<ChatMessage>& live = feed->messages();
    // m_olderCount starts at 0, so every initial row belongs to the service part.
    m_rows = live;
    m_typing = !m_rows.isEmpty() && feed->isTyping();
    connect(feed, &ConversationFeed::messagesInserted, this, &ConversationModel::onInserted);
    // Changes in place are compared once, at the end of the turn that made them.
    connect(feed, &ConversationFeed::messagesTouched, this, [this] { m_dirty = true; });
    connect(feed, &ConversationFeed::serviceChanged, this, [this] {
        if (m_dirty)
            syncMessages();
    });
    // The comparison with the service covers only its part of the rows: a message of
    // the older pages that was deleted goes here.
    connect(feed, &ConversationFeed::messageRemoved, this, &ConversationModel::dropFromOlder);
    connect(feed, &ConversationFeed::typingChanged, this, &ConversationModel::syncTyping);
    connect(feed, &ConversationFeed::contactsChanged, this, &ConversationModel::refreshLabels);
}

void ConversationModel::redraw(const QSet<QString>& messageIds)
{
    if (messageIds.isEmpty())
        return;
    // Counts ids not yet found, so the walk stops as soon as all are announced; ids absent from
    // the rows make it scan every row.
    qsizetype left = messageIds.size();
    // Newest first: pictures load for the rows on screen, mostly near the end.
    for (int row = messageCount() - 1; row >= 0 && left > 0; --row) {
        if (messageIds.contains(m_rows[row].id)) {
            --left;
            const QModelIndex at = index(row, 0);
            emit dataChanged(at, at);
        }
    }
}

int ConversationModel::rowCount(const QModelIndex& parent) const
{
    if (parent.isValid())
        return 0;
    // The typing row, when present, is the index one past the last message.
    return messageCount() + (m_typing ? 1 : 0);
}

const ChatMessage* ConversationModel::messageAt(int row) const
{
    if (row < 0 || row >= messageCount())
        return nullptr;
    return &m_rows.at(row);
}

bool ConversationModel::senderChanged(int row) const
{
    // Row 0 and rows outside the messages (the typing row) answer false.
    return row > 0 && row < messageCount() && m_rows.at(row - 1).from != m_rows.at(row).from;
}

QString ConversationModel::senderLabel(int row) const
{
    const ChatMessage* message = messageAt(row);
    if (!m_feed->isGroup() || !message || message->isMine() || !senderChanged(row))
        return {};
    // Labels are cached per sender id so refreshLabels can later find which ones a rename affects.
    auto it = m_labels.constFind(message->from);
    if (it != m_labels.constEnd())
        return *it;
    const auto contact = m_feed->contact(message->from);
    // An unknown sender is shown by the first 8 characters of its id, e.g. "abcdef123456" becomes
    // "abcdef12".
    const QString label = contact ? contact->username : message->from.left(8);
    m_labels.insert(message->from, label);
    return label;
}

QVariant ConversationModel::data(const QModelIndex& index, int role) const
{
    if (!index.isValid() || index.row() >= rowCount())
        return {};
    const int row = index.row();
    // Answered before messageAt, since the typing row has no message and would return an empty
    // value below.
    if (role == TypingRowRole)
        return isTypingRow(row);
    const ChatMessage* message = messageAt(row);
    if (!message)
        return {};
    switch (role) {
    case Qt::DisplayRole:
        return message->content;
    case Qt::AccessibleTextRole: {
        QString text = senderLabel(row);
        if (!text.isEmpty())
            text += QStringLiteral(": ");
        // Gives "label: content time", with the label part left out when senderLabel is empty.
        return text + messageText::accessibleContent(*message) + QLatin1Char(' ') +
               messageText::timeText(*message);
    }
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

QHash<int, QByteArray> ConversationModel::roleNames() const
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

void ConversationModel::sync()
{
    syncMessages();
    syncTyping();
}

void ConversationModel::touchFollower(int row)
{
    if (row >= 0 && row < messageCount())
        emit dataChanged(index(row), index(row));
}

bool ConversationModel::isInSync() const
{
    const QList<ChatMessage>& live = m_feed->messages();
    // Only the service part is compared: with 30 rows of which 10 are older, the live list must
    // hold exactly 20.
    if (live.size() != m_rows.size() - m_olderCount)
        return false;
    for (qsizetype i = 0; i < live.size(); ++i) {
        const ChatMessage& row = m_rows.at(m_olderCount + i);
        if (row.id != live.at(i).id || !drawsTheSame(row, live.at(i)))
            return false;
    }
    return true;
}

void ConversationModel::dropFromOlder(const QString& id)
{
    // Only the older pages are scanned; the row that moves up into k gets a new predecessor, hence
    // touchFollower(k).
    for (int k = 0; k < m_olderCount; ++k) {
        if (m_rows.at(k).id == id) {
            beginRemoveRows({}, k, k);
            m_rows.removeAt(k);
            --m_olderCount;
            endRemoveRows();
            touchFollower(k);
            return;
        }
    }
}

void ConversationModel::onInserted(qsizetype first, qsizetype last)
{
    const QList<ChatMessage>& live = m_feed->messages();
    const qsizetype held = m_rows.size() - m_olderCount;
    // Appending is only right when nothing is pending and the range starts right after the held
    // service rows: holding 20, an insert of 20..21 appends, one of 19..21 falls back to a full
    // comparison.
    if (m_dirty || first != held || last >= live.size() || last < first) {
        syncMessages(); // not a plain append to what is shown: compare everything
        return;
    }
    const bool hadMessages = messageCount() > 0;
    // Drops happen before the insert row is taken, since each removal shortens m_rows and shifts
    // where the append lands.
    for (qsizetype i = first; i <= last; ++i)
        dropFromOlder(live.at(i).id);
    const int row = messageCount();
    beginInsertRows({}, row, row + int(last - first));
    for (qsizetype i = first; i <= last; ++i)
        m_rows.append(live.at(i));
    endInsertRows();
    if (!hadMessages)
        syncTyping(); // the typing row shows only below messages
}

void ConversationModel::syncMessages()
{
    m_dirty = false;
    const QList<ChatMessage>& live = m_feed->messages();
    const bool hadMessages = messageCount() > 0;

    // Walk our copy of the service's list and the list itself side by side. The
    // service appends, changes status and removes; it never reorders, so a row missing
    // from the other side was removed there, a message missing here was added.
    qsizetype i = m_olderCount; // in m_rows
    qsizetype j = 0;            // in live
    std::optional<QSet<QString>> liveIds;
    int firstChanged = -1;
    int lastChanged = -1;
    // Consecutive changed rows go out as one dataChanged; it is flushed before any insert or
    // removal, which would shift the indices it names.
    auto flushChanged = [&] {
        if (firstChanged >= 0)
            emit dataChanged(index(firstChanged), index(lastChanged));
        firstChanged = lastChanged = -1;
    };

    while (i < m_rows.size() || j < live.size()) {
        if (i < m_rows.size() && j < live.size() && m_rows.at(i).id == live.at(j).id) {
            if (!drawsTheSame(m_rows.at(i), live.at(j))) {
                m_rows[i] = live.at(j);
                if (firstChanged < 0)
                    firstChanged = int(i);
                lastChanged = int(i);
            }
            ++i;
            ++j;
            continue;
        }
        flushChanged();
        if (i < m_rows.size()) {
            // The id set is built only at the first mismatch, so a pass with changes in place
            // alone never builds it.
            if (!liveIds) {
                liveIds.emplace();
                liveIds->reserve(live.size());
                for (const ChatMessage& m : live)
                    liveIds->insert(m.id);
            }
            // A row gone from the service, or left over after the live list ends, is removed; i
            // stays put because the next row slides into it.
            if (!liveIds->contains(m_rows.at(i).id) || j >= live.size()) {
                beginRemoveRows({}, int(i), int(i));
                m_rows.removeAt(i);
                endRemoveRows();
                touchFollower(int(i));
                continue;
            }
        }
        // live[j] is new here. A message also found in the older pages moves down here.
        const int olderBefore = m_olderCount;
        dropFromOlder(live.at(j).id);
        // A drop removes a row above i, so i moves up by the rows removed: older 5, i at 25, one
        // dropped gives olderCount 4 and i 24.
        i -= olderBefore - m_olderCount;
        beginInsertRows({}, int(i), int(i));
        m_rows.insert(i, live.at(j));
        endInsertRows();
        // The row after the inserted one has a new predecessor, so its sender flag may flip.
        touchFollower(int(i) + 1);
        ++i;
        ++j;
    }
    flushChanged();

    if (hadMessages != (messageCount() > 0))
        syncTyping(); // the typing row shows only below messages
}

void ConversationModel::syncTyping()
{
    // m_typing flips between begin and end so rowCount reports the new count when the view asks.
    const bool typing = messageCount() > 0 && m_feed->isTyping();
    if (typing == m_typing)
        return;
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

void ConversationModel::refreshLabels()
{
    // Only cached labels can be stale; a chat with none drawn yet has nothing to relabel.
    if (!m_feed->isGroup() || m_labels.isEmpty())
        return;
    bool renamed = false;
    for (auto it = m_labels.begin(); it != m_labels.end(); ++it) {
        const auto contact = m_feed->contact(it.key());
        const QString label = contact ? contact->username : it.key().left(8);
        if (label != it.value()) {
            it.value() = label;
            renamed = true;
        }
    }
    // Every message row is announced, limited to SenderLabelRole, since the renamed sender's rows
    // are not tracked individually.
    if (renamed && messageCount() > 0)
        emit dataChanged(index(0), index(messageCount() - 1), {SenderLabelRole});
}

void ConversationModel::loadOlder()
{
    // The first row is the anchor for the database read, so an empty list cannot page.
    if (m_olderExhausted || m_loadingOlder || m_rows.isEmpty())
        return;
    m_loadingOlder = true;
    // The id is kept so the callback can tell whether the top row is still the one the page was
    // read before.
    const QString firstId = m_rows.constFirst().id;
    m_feed->readOlder(m_rows.constFirst(), this,
                      [this, firstId](std::optional<QList<ChatMessage>> page) {
                          m_loadingOlder = false;
                          if (!page) {
                              // The store is unreadable: what is shown stays, and nothing
                              // more is asked for.
                              m_olderExhausted = true;
                              return;
                          }
                          if (m_rows.isEmpty() || m_rows.constFirst().id != firstId)
                              return; // the top changed meanwhile: asked again from there
                          // A short page is still inserted; it only marks that no further page
                          // exists.
                          if (page->size() < DatabaseService::pageSize)
                              m_olderExhausted = true;
                          if (page->isEmpty())
                              return;
                          const int count = int(page->size());
                          // The page goes above everything, and m_olderCount grows by the same
                          // count, so the service part keeps its place at the end.
                          beginInsertRows({}, 0, count - 1);
                          m_rows = *page + m_rows;
                          m_olderCount += count;
                          endInsertRows();
                          // The first old row may now have a predecessor of another sender.
                          touchFollower(count);
                      });
}
