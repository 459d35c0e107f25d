#pragma once

// This process's memory as /proc reports it, for the benchmarks' figures.

#include <QByteArray>
#include <QFile>

// A field of /proc/self/status ("VmRSS:", "VmHWM:") in MiB, or -1.
inline double statusMiB(const char* field)
{
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray& line : status.readAll().split('\n')) {
        if (line.startsWith(field))
            return line.mid(int(qstrlen(field))).trimmed().split(' ').first().toDouble() / 1024.0;
    }
    return -1;
}

// Starts the peak resident figure (VmHWM) again from what is resident now.
inline void resetPeakRss()
{
    QFile refs(QStringLiteral("/proc/self/clear_refs"));
    if (refs.open(QIODevice::WriteOnly))
        refs.write("5");
}
