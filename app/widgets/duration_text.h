#pragma once

// The running time of a call or conference as "mm:ss": whole minutes and the remaining
// seconds, each at least two digits. Minutes do not wrap at 60 (4503 s read "75:03").

#include <QString>

inline QString durationText(qint64 seconds)
{
    const qint64 s = qMax<qint64>(0, seconds);
    return QStringLiteral("%1:%2")
        .arg(s / 60, 2, 10, QLatin1Char('0'))
        .arg(s % 60, 2, 10, QLatin1Char('0'));
}
