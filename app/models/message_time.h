#pragma once

#include <QDateTime>

// When a message was written: a count of milliseconds since the epoch, read as local
// time. The count is what is stored and sent; the local date and time are only
// needed to show it. Messages come in bursts, and every conversion between the count
// and local time asks the C library, which checks the system's zone file each time,
// so the conversion is left to whoever shows the time.
class MessageTime {
public:
    // Now.
    MessageTime() : m_msecs(QDateTime::currentMSecsSinceEpoch()) {}
    // The instant of that date and time.
    MessageTime(const QDateTime& time) : m_msecs(time.toMSecsSinceEpoch()) {}

    static MessageTime fromMSecsSinceEpoch(qint64 msecs) { return MessageTime(msecs, 0); }

    qint64 toMSecsSinceEpoch() const { return m_msecs; }
    Qt::TimeSpec timeSpec() const { return Qt::LocalTime; }
    QDateTime toLocalTime() const { return QDateTime::fromMSecsSinceEpoch(m_msecs); }
    operator QDateTime() const { return toLocalTime(); }

    friend bool operator==(const MessageTime&, const MessageTime&) = default;

private:
    MessageTime(qint64 msecs, int) : m_msecs(msecs) {}

    qint64 m_msecs;
};
