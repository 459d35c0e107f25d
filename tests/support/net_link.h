#pragma once

// A private network for calls under bad conditions: the calling process moves into a
// network namespace of its own (root only), whose loopback link then drops UDP packets
// at random (iptables) or carries each sender's UDP at a capped rate (an HTB class per
// sending socket, with a short queue as a real bottleneck has). Every process started
// afterwards from the calling thread (server, clients) lives on that link too.

#include <QString>
#include <QStringList>

namespace NetLink {

// Enters a new network namespace with its loopback up. Returns an empty text on
// success, else why it cannot be done here (not root, no unshare, no ip/iptables/tc).
QString enter();

// Drops this share (0..1) of the UDP packets on loopback; 0 drops none.
bool setUdpLoss(double share);

// Caps the UDP sent by each given process at kbits per second, each on its own, as if
// each sat behind its own uplink. The processes' sockets must exist already.
bool capUdpPerProcess(const QList<qint64>& pids, int kbits);

// Counts the UDP bytes each given process sends from now on (its sockets must exist).
bool countUdpFrom(const QList<qint64>& pids);
// UDP bytes each process sent since countUdpFrom, whether the link then carried them
// or not, all read at one moment (in the order of `pids`).
QList<quint64> udpBytesFrom(const QList<qint64>& pids);

// Back to a clean link (counting stops too).
void clear();

// The last command's failure, for messages.
QString lastError();

} // namespace NetLink
