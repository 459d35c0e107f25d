/*
 * Forwards reads of ChatService's state, returning empty lists, nullopt or false once the service
 * is gone. Its changed signals are merged by a single-shot timer into at most one changed() per
 * minIntervalMs.
 */
#include "home_chat_source.h"

#include "services/chat_service.h"

HomeChatSource::HomeChatSource(ChatService* chat, QObject* parent) : QObject(parent), m_chat(chat)
{
    m_timer.setSingleShot(true);
    connect(&m_timer, &QTimer::timeout, this, &HomeChatSource::flush);
    if (chat)
        connect(chat, &ChatService::changed, this, &HomeChatSource::schedule);
}

QList<ChatUser> HomeChatSource::contactList() const
{
    return m_chat ? m_chat->contactList() : QList<ChatUser>();
}

QList<ChatGroup> HomeChatSource::groupList() const
{
    return m_chat ? m_chat->groupList() : QList<ChatGroup>();
}

std::optional<ChatUser> HomeChatSource::contact(const QString& id) const
{
    const ChatUser* user = m_chat ? m_chat->contacts().find(id) : nullptr;
    // The found record is returned by value, so callers hold no pointer into the service's
    // storage.
    return user ? std::optional<ChatUser>(*user) : std::nullopt;
}

std::optional<ChatGroup> HomeChatSource::group(const QString& id) const
{
    const ChatGroup* group = m_chat ? m_chat->groups().find(id) : nullptr;
    return group ? std::optional<ChatGroup>(*group) : std::nullopt;
}

bool HomeChatSource::isConnected() const
{
    return m_chat && m_chat->isConnected();
}

std::optional<QString> HomeChatSource::myAvatarUrl() const
{
    return m_chat ? m_chat->myAvatarUrl() : std::nullopt;
}

void HomeChatSource::schedule()
{
    // While the timer runs, further changes fold into the flush already pending.
    if (m_timer.isActive())
        return;
    // Right after the current turn, unless the last update was less than a frame ago.
    const qint64 since = m_sinceFlush.isValid() ? m_sinceFlush.elapsed() : minIntervalMs;
    m_timer.start(int(qMax<qint64>(0, minIntervalMs - since)));
}

void HomeChatSource::flush()
{
    m_sinceFlush.start();
    emit changed();
}
