#pragma once

// The named bounds on what comes from outside: sizes of files and downloads. A
// download past its bound stops and counts as failed; nothing beyond it is kept.

#include <QObject>
#include <QtGlobal>
#include <type_traits>

namespace Bounds {

// The largest file the composer sends: exactly this many bytes are accepted.
inline constexpr qint64 maxFileBytes = 52428800; // 50 MiB
// Nonce and tag around a sealed file's content.
inline constexpr qint64 sealOverhead = 12 + 16;
// A message's file, picture or voice recording as the server holds it (sealed or not).
inline constexpr qint64 maxFileDownloadBytes = maxFileBytes + sealOverhead;
// A reply of the messaging server's API (JSON): a few hundred bytes in practice.
inline constexpr qint64 maxReplyBytes = 1024 * 1024;
// A user's avatar picture.
inline constexpr qint64 maxAvatarBytes = 4 * 1024 * 1024;

// Aborts `reply` (a QNetworkReply) once it announces or delivers more than `limit`
// bytes of body; it then finishes with an error like any failed download.
template <class Reply> void limitReplySize(Reply* reply, qint64 limit)
{
    const auto check = [reply, limit](qint64 received) {
        bool known = false;
        using Request = std::decay_t<decltype(reply->request())>;
        const qint64 announced = reply->header(Request::ContentLengthHeader).toLongLong(&known);
        if (received > limit || (known && announced > limit))
            reply->abort();
    };
    QObject::connect(reply, &Reply::metaDataChanged, reply, [check] { check(0); });
    QObject::connect(reply, &Reply::downloadProgress, reply,
                     [check](qint64 received, qint64) { check(received); });
}

} // namespace Bounds
