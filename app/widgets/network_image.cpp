#include "widgets/network_image.h"

#include <QBuffer>
#include <QCache>
#include <QCoreApplication>
#include <QHash>
#include <QImageReader>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QPointer>
#include <QThreadPool>

namespace NetworkImage {

namespace {

// Larger downloads are not pictures anybody meant as an avatar.
constexpr qint64 maxBytes = 8 * 1024 * 1024;

struct Waiter {
    QPointer<QObject> context;
    std::function<void(QImage)> done;
};

struct Loader {
    QNetworkAccessManager* network = nullptr;
    QCache<QString, QImage> images{24 * 1024 * 1024}; // cost: bytes
    QHash<QString, QList<Waiter>> waiting;
};

Loader& loader()
{
    static Loader one;
    if (!one.network)
        one.network = new QNetworkAccessManager(QCoreApplication::instance());
    return one;
}

QString keyOf(const QUrl& url, QSize size)
{
    return QStringLiteral("%1x%2 ").arg(size.width()).arg(size.height()) + url.toString();
}

QImage decode(const QByteArray& bytes, QSize size)
{
    QBuffer buffer;
    buffer.setData(bytes);
    buffer.open(QIODevice::ReadOnly);
    QImageReader reader(&buffer);
    reader.setAutoTransform(true);
    const QSize full = reader.size();
    if (full.isValid() && !full.isEmpty() && size.isValid()) {
        // Cover: the smaller side fills the box; never larger than the picture itself.
        QSize scaled = full.scaled(size, Qt::KeepAspectRatioByExpanding);
        if (scaled.width() < full.width())
            reader.setScaledSize(scaled);
    }
    QImage image = reader.read();
    if (!image.isNull())
        image = image.convertToFormat(QImage::Format_ARGB32_Premultiplied);
    return image;
}

void finish(const QString& key, const QImage& image)
{
    Loader& l = loader();
    if (!image.isNull())
        l.images.insert(key, new QImage(image), int(qMin<qsizetype>(image.sizeInBytes(), INT_MAX)));
    const QList<Waiter> waiters = l.waiting.take(key);
    for (const Waiter& w : waiters) {
        if (w.context)
            w.done(image);
    }
}

} // namespace

std::optional<QImage> cached(const QUrl& url, QSize size)
{
    if (const QImage* image = loader().images.object(keyOf(url, size)))
        return *image;
    return std::nullopt;
}

void load(const QUrl& url, QSize size, QObject* context, std::function<void(QImage)> done)
{
    Loader& l = loader();
    const QString key = keyOf(url, size);
    if (const QImage* image = l.images.object(key)) {
        const QImage copy = *image;
        QMetaObject::invokeMethod(
            context, [done, copy] { done(copy); }, Qt::QueuedConnection);
        return;
    }
    const bool started = l.waiting.contains(key);
    l.waiting[key].append(Waiter{context, std::move(done)});
    if (started)
        return;
    if (!url.isValid() ||
        (url.scheme() != QLatin1String("http") && url.scheme() != QLatin1String("https"))) {
        QMetaObject::invokeMethod(
            QCoreApplication::instance(), [key] { finish(key, QImage()); }, Qt::QueuedConnection);
        return;
    }

    QNetworkRequest request(url);
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute,
                         QNetworkRequest::ManualRedirectPolicy);
    QNetworkReply* reply = l.network->get(request);
    QObject::connect(reply, &QNetworkReply::downloadProgress, reply,
                     [reply](qint64 received, qint64 total) {
                         if (received > maxBytes || total > maxBytes)
                             reply->abort();
                     });
    QObject::connect(reply, &QNetworkReply::finished, reply, [reply, key, size] {
        reply->deleteLater();
        const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
        if (reply->error() != QNetworkReply::NoError || status != 200) {
            finish(key, QImage());
            return;
        }
        const QByteArray bytes = reply->readAll();
        QThreadPool::globalInstance()->start([bytes, key, size] {
            const QImage image = decode(bytes, size);
            QMetaObject::invokeMethod(
                QCoreApplication::instance(), [key, image] { finish(key, image); },
                Qt::QueuedConnection);
        });
    });
}

} // namespace NetworkImage
