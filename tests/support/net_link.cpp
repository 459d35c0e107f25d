/*
 * Drives the Linux network tools as child processes and keeps the last failing command and its
 * output in one shared error text. Loss and byte counting use the iptables chains QLOSS and QACCT,
 * which the first setUdpLoss hooks into OUTPUT. Rate caps replace the loopback root qdisc with an
 * HTB tree. Per-process rules depend on ports read from ss, so the sockets must exist first.
 */
#include "net_link.h"

#include <QProcess>
#include <QRegularExpression>
#include <QHash>
#include <QStandardPaths>
#include <sched.h>
#include <unistd.h>

namespace NetLink {

namespace {

QString g_error;

// Output streams are merged, so a failure message carries the tool's complaint. A command that
// runs past 10 s, crashes or exits non-zero counts as failed.
bool run(const QString& program, const QStringList& args, QString* output = nullptr)
{
    QProcess p;
    p.setProcessChannelMode(QProcess::MergedChannels);
    p.start(program, args);
    if (!p.waitForFinished(10000) || p.exitStatus() != QProcess::NormalExit || p.exitCode() != 0) {
        g_error = program + QLatin1Char(' ') + args.join(QLatin1Char(' ')) + QStringLiteral(": ") +
                  QString::fromUtf8(p.readAll()).trimmed();
        return false;
    }
    if (output)
        *output = QString::fromUtf8(p.readAll());
    return true;
}

// The text is split on single spaces, so it must hold no quoted or doubled spaces.
bool tc(const QString& args)
{
    return run(QStringLiteral("tc"), args.split(QLatin1Char(' ')));
}

bool iptables(const QString& args, QString* output = nullptr)
{
    return run(QStringLiteral("iptables"), args.split(QLatin1Char(' ')), output);
}

// The local UDP ports of a process.
QList<int> udpPorts(qint64 pid)
{
    QString sockets;
    QList<int> ports;
    if (!run(QStringLiteral("ss"), {QStringLiteral("-uanpH")}, &sockets))
        return ports;
    // Matches ss -H lines: state, receive queue, send queue, then the local address up to its last
    // colon, and captures the port after it.
    static const QRegularExpression local(QStringLiteral("^\\S+\\s+\\d+\\s+\\d+\\s+\\S+:(\\d+)\\s"));
    for (const QString& line : sockets.split(QLatin1Char('\n'))) {
        const auto m = local.match(line);
        // The trailing comma keeps pid 12 from matching a line with pid=123.
        if (line.contains(QStringLiteral("pid=%1,").arg(pid)) && m.hasMatch())
            ports << m.captured(1).toInt();
    }
    if (ports.isEmpty())
        g_error = QStringLiteral("no UDP socket of process %1:\n%2").arg(pid).arg(sockets);
    return ports;
}

QHash<qint64, QList<int>> g_counted;

} // namespace

QString enter()
{
    if (geteuid() != 0)
        return QStringLiteral("not root");
    for (const char* tool : {"ip", "iptables", "tc", "ss"})
        if (QStandardPaths::findExecutable(QString::fromLatin1(tool)).isEmpty())
            return QStringLiteral("%1 is not installed").arg(QString::fromLatin1(tool));
    if (unshare(CLONE_NEWNET) != 0)
        return QStringLiteral("unshare(CLONE_NEWNET) failed: %1").arg(QString::fromLocal8Bit(strerror(errno)));
    // The loopback of a new namespace starts down, so nothing could connect locally without this.
    if (!run(QStringLiteral("ip"), {QStringLiteral("link"), QStringLiteral("set"), QStringLiteral("lo"), QStringLiteral("up")}))
        return g_error;
    // Probe the packet filter and the shaper once, so that a kernel without them skips.
    if (!setUdpLoss(0.01) || !setUdpLoss(0))
        return g_error;
    // Adding an HTB root checks that the shaper works; clear() removes it again.
    if (!tc(QStringLiteral("qdisc add dev lo root handle 1: htb default 1")))
        return g_error;
    clear();
    return {};
}

// The flush fails only while QLOSS does not exist. On that first call both chains are created and
// appended to OUTPUT, so every call starts with no loss rule. Example: setUdpLoss(0.25) leaves one
// rule that drops a random quarter of UDP packets leaving through lo.
bool setUdpLoss(double share)
{
    // Counting (QACCT) comes first, so that it sees what is sent, dropped or not.
    if (!run(QStringLiteral("iptables"), {QStringLiteral("-F"), QStringLiteral("QLOSS")}) &&
        (!iptables(QStringLiteral("-N QLOSS")) || !iptables(QStringLiteral("-N QACCT")) ||
         !iptables(QStringLiteral("-A OUTPUT -j QACCT")) ||
         !iptables(QStringLiteral("-A OUTPUT -j QLOSS"))))
        return false;
    // A share of zero or below stops after the flush; this is how loss is switched off.
    if (share <= 0)
        return true;
    return run(QStringLiteral("iptables"),
               {QStringLiteral("-A"), QStringLiteral("QLOSS"), QStringLiteral("-o"), QStringLiteral("lo"),
                QStringLiteral("-p"), QStringLiteral("udp"), QStringLiteral("-m"), QStringLiteral("statistic"),
                QStringLiteral("--mode"), QStringLiteral("random"), QStringLiteral("--probability"),
                QString::number(share), QStringLiteral("-j"), QStringLiteral("DROP")});
}

bool capUdpPerProcess(const QList<qint64>& pids, int kbits)
{
    run(QStringLiteral("tc"), {QStringLiteral("qdisc"), QStringLiteral("del"), QStringLiteral("dev"), QStringLiteral("lo"), QStringLiteral("root")});
    // Everything else (the server's TCP) passes unshaped.
    if (!tc(QStringLiteral("qdisc add dev lo root handle 1: htb default 1 r2q 1000")) ||
        !tc(QStringLiteral("class add dev lo parent 1: classid 1:1 htb rate 10gbit")))
        return false;
    // Class ids start at 1:10, one per pid in order, so they never clash with the default 1:1. For
    // example, three pids get 1:10, 1:11 and 1:12.
    int classId = 10;
    for (qint64 pid : pids) {
        const QString klass = QStringLiteral("1:%1").arg(classId);
        // About 40 full packets of queue: half a second at 600 kbit/s.
        if (!tc(QStringLiteral("class add dev lo parent 1: classid %1 htb rate %2kbit ceil %2kbit burst 6k")
                    .arg(klass)
                    .arg(kbits)) ||
            !tc(QStringLiteral("qdisc add dev lo parent %1 pfifo limit 40").arg(klass)))
            return false;
        const QList<int> ports = udpPorts(pid);
        if (ports.isEmpty())
            return false;
        // A u32 filter steers each UDP source port (protocol 17) of the process into its class.
        for (int port : ports)
            if (!tc(QStringLiteral("filter add dev lo parent 1: protocol ip prio 1 u32 match ip protocol 17 0xff "
                                   "match ip sport %1 0xffff flowid %2")
                        .arg(port)
                        .arg(klass)))
                return false;
        ++classId;
    }
    return true;
}

bool countUdpFrom(const QList<qint64>& pids)
{
    // Earlier counting rules and ports are dropped, so counters restart at zero for only the given
    // pids.
    iptables(QStringLiteral("-F QACCT"));
    g_counted.clear();
    for (qint64 pid : pids) {
        const QList<int> ports = udpPorts(pid);
        if (ports.isEmpty())
            return false;
        for (int port : ports)
            if (!iptables(QStringLiteral("-A QACCT -o lo -p udp --sport %1").arg(port)))
                return false;
        g_counted.insert(pid, ports);
    }
    return true;
}

QList<quint64> udpBytesFrom(const QList<qint64>& pids)
{
    QList<quint64> bytes(pids.size(), 0);
    QString table;
    if (!iptables(QStringLiteral("-L QACCT -v -x -n"), &table))
        return bytes;
    for (const QString& line : table.split(QLatin1Char('\n'))) {
        // With -v -x, each rule line starts with exact packet and byte counts, so field 1 is the
        // byte count. Short lines, blanks included, are skipped.
        const QStringList f = line.simplified().split(QLatin1Char(' '));
        if (f.size() <= 2)
            continue;
        for (qsizetype i = 0; i < pids.size(); ++i)
            for (int port : g_counted.value(pids[i]))
                if (line.contains(QStringLiteral("spt:%1").arg(port)))
                    bytes[i] += f[1].toULongLong();
    }
    return bytes;
}

void clear()
{
    // setUdpLoss(0) also creates the chains when they are missing, so the QACCT flush that follows
    // has a chain to act on.
    setUdpLoss(0);
    iptables(QStringLiteral("-F QACCT"));
    g_counted.clear();
    run(QStringLiteral("tc"), {QStringLiteral("qdisc"), QStringLiteral("del"), QStringLiteral("dev"), QStringLiteral("lo"), QStringLiteral("root")});
}

QString lastError()
{
    return g_error;
}

} // namespace NetLink
