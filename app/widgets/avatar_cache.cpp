/*
 * Keeps one process-wide store of avatar images keyed by address and square size. picture() is the
 * entry point: it answers from m_entries, reuses bytes already kept in m_data, or queues the size
 * in m_waiting and fetches the address once through start(). finish() either keeps the bytes or
 * marks the address failed, then hands each waiting size to decode(). The worker's result fills
 * the entry and emits settled, so callers can ask again. A failure at any size of an address makes
 * every size of it report failed.
 */
#include "avatar_cache.h"

#include "core/bounds.h"
#include "core/off_thread.h"
#include "core/pictures.h"

#include <QCoreApplication>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QPointer>

namespace {
// Avatars are small; anything larger than this is not one.
} // namespace

AvatarCache* AvatarCache::instance()
{
    // QPointer turns null if the application deletes the cache, so the next call builds a new one.
    static QPointer<AvatarCache> cache;
    if (!cache)
        cache = new AvatarCache(QCoreApplication::instance());
    return cache;
}

AvatarCache::AvatarCache(QObject* parent) : QObject(parent), m_net(new QNetworkAccessManager(this))
{
}

QString AvatarCache::key(const QString& url, int pixels)
{
    return QString::number(pixels) + QLatin1Char('@') + url;
}

AvatarCache::Status AvatarCache::status(const QString& url, int pixels) const
{
    if (m_failedUrls.contains(url))
        return Status::failed;
    const auto it = m_entries.constFind(key(url, pixels));
    // An address never asked for has no entry yet and reads as loading.
    return it == m_entries.cend() ? Status::loading : it->status;
}

QImage AvatarCache::picture(const QString& url, int pixels)
{
    if (url.isEmpty() || pixels <= 0 || m_failedUrls.contains(url))
        return {};
    const QString k = key(url, pixels);
    if (const auto it = m_entries.constFind(k); it != m_entries.cend())
        return it->image;
    // The empty entry marks this size as requested, so repeated calls while it loads return its
    // null image without starting anything again.
    m_entries.insert(k, Entry{});
    if (const auto data = m_data.constFind(url); data != m_data.cend()) {
        // Fetched already for another size: decode for this one too.
        decode(url, *data, pixels);
        return {};
    }
    QList<int>& waiting = m_waiting[url];
    waiting.append(pixels);
    // Only the first size queued for an address starts a fetch; later sizes wait for the same
    // reply.
    if (waiting.size() == 1)
        start(url);
    return {};
}

void AvatarCache::start(const QString& url)
{
    QNetworkRequest request{QUrl(url)};
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute,
                         QNetworkRequest::ManualRedirectPolicy);
    QNetworkReply* reply = m_net->get(request);
    Bounds::limitReplySize(reply, Bounds::maxAvatarBytes);
    connect(reply, &QNetworkReply::finished, this, [this, reply, url] {
        reply->deleteLater();
        const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
        // With redirects not followed, a 3xx reply fails here like any other status but 200.
        const bool ok = reply->error() == QNetworkReply::NoError && status == 200;
        finish(url, ok ? reply->readAll() : QByteArray(), ok);
    });
}

void AvatarCache::finish(const QString& url, const QByteArray& data, bool ok)
{
    // Taking the list empties the queue, so a request made after success goes through m_data
    // instead.
    QList<int> sizes = m_waiting.take(url);
    if (!ok) {
        m_failedUrls.insert(url);
        for (int pixels : std::as_const(sizes))
            m_entries[key(url, pixels)].status = Status::failed;
        emit settled(url);
        return;
    }
    m_data.insert(url, data);
    for (int pixels : std::as_const(sizes))
        decode(url, data, pixels);
}

void AvatarCache::decode(const QString& url, const QByteArray& data, int pixels)
{
    // Decoding runs on a worker; the result comes back to this thread.
    runOffThread(
        this, [data, pixels] { return decodeSquare(data, pixels); },
        [url, pixels](AvatarCache* self, const QImage& image) {
            Entry& entry = self->m_entries[key(url, pixels)];
            entry.image = image;
            // A null decode counts as a failure of the whole address, not just of this size.
            entry.status = image.isNull() ? Status::failed : Status::ready;
            if (image.isNull())
                self->m_failedUrls.insert(url);
            emit self->settled(url);
        });
}

QImage AvatarCache::decodeSquare(const QByteArray& data, int pixels)
{
    return Pictures::decode(data, QSize(pixels, pixels), Pictures::Fit::cover);
}
