/*
 * Downloads a picture through one process-wide network manager and decodes it off the GUI thread
 * at its displayed pixel size. Every load() first cancels the previous one and bumps a generation
 * counter. Each callback captures the generation it was started under and drops its result if the
 * counter has moved, so only the latest request can emit. Signals come as progress, then either
 * finished with a null image on failure, or, after decoding, optionally framesFinished and then
 * finished.
 */
#include "network_image.h"

#include "core/bounds.h"
#include "core/off_thread.h"
#include "core/pictures.h"

#include <QCoreApplication>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>

NetworkImageLoader::NetworkImageLoader(QObject* parent)
    : QObject(parent), m_maxBytes(Bounds::maxFileDownloadBytes)
{
}

NetworkImageLoader::~NetworkImageLoader()
{
    cancel();
}

QNetworkAccessManager* NetworkImageLoader::manager()
{
    // One for every loader of the process: each manager brings a thread of its own,
    // and a page may hold dozens of pictures.
    static QPointer<QNetworkAccessManager> shared;
    // The QPointer becomes null if the manager is destroyed, and a new one is then created on the
    // next call.
    if (!shared)
        shared = new QNetworkAccessManager(QCoreApplication::instance());
    return shared;
}

void NetworkImageLoader::cancel()
{
    // Bumping the generation invalidates every queued or in-flight callback of the previous load,
    // including a decode already running on the worker.
    ++m_generation;
    m_loading = false;
    if (m_reply) {
        // Disconnecting first keeps abort()'s finished signal from reaching this loader's lambdas.
        m_reply->disconnect(this);
        m_reply->abort();
        m_reply->deleteLater();
    }
    m_reply.clear();
}

void NetworkImageLoader::load(const QUrl& url, const QSize& size, qreal devicePixelRatio)
{
    cancel();
    const quint64 generation = m_generation;
    // A 40×40 box at ratio 2 requests 80×80 device pixels; an invalid URL or an empty box emits a
    // null image instead.
    const QSize pixels = (QSizeF(size) * devicePixelRatio).toSize();
    if (!url.isValid() || pixels.isEmpty()) {
        // Queued so finished never fires from inside load(), just as on the network path; the
        // generation check drops it if another load starts first.
        QMetaObject::invokeMethod(
            this,
            [this, generation] {
                if (generation == m_generation)
                    emit finished(QImage());
            },
            Qt::QueuedConnection);
        return;
    }
    m_loading = true;
    QNetworkRequest request(url);
    // With the manual policy a 3xx response finishes with that status, which the status != 200
    // test treats as a failure.
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute,
                         QNetworkRequest::ManualRedirectPolicy);
    QNetworkReply* reply = manager()->get(request);
    Bounds::limitReplySize(reply, m_maxBytes);
    m_reply = reply;
    connect(reply, &QNetworkReply::downloadProgress, this,
            [this, generation](qint64 received, qint64 total) {
                if (generation == m_generation)
                    emit progress(received, total > 0 ? total : -1);
            });
    connect(
        reply, &QNetworkReply::finished, this, [this, reply, generation, pixels, devicePixelRatio] {
            // The reply is scheduled for deletion even when its result is stale.
            reply->deleteLater();
            if (generation != m_generation)
                return;
            m_reply.clear();
            const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
            if (reply->error() != QNetworkReply::NoError || status != 200) {
                m_loading = false;
                emit finished(QImage());
                return;
            }
            const QByteArray data = reply->readAll();
            // The worker gets its own copies of the data, the size and the ratio, and the animated
            // flag as it stands when the reply finishes, not when load() was called.
            runOffThread(
                this,
                [data, pixels, devicePixelRatio, animated = m_animated] {
                    Pictures::Frames frames;
                    if (animated)
                        frames = Pictures::decodeFrames(data, pixels, Pictures::Fit::cover);
                    else if (QImage image = decodeCovering(data, pixels); !image.isNull())
                        frames.images.append(image);
                    for (QImage& image : frames.images)
                        image.setDevicePixelRatio(devicePixelRatio);
                    return frames;
                },
                [generation](NetworkImageLoader* self, const Pictures::Frames& frames) {
                    if (generation != self->m_generation)
                        return;
                    self->m_loading = false;
                    if (self->m_animated)
                        emit self->framesFinished(frames);
                    // Re-checked because a slot on framesFinished may start a new load or cancel,
                    // bumping the generation; value(0) gives a null image when no frame was
                    // decoded.
                    if (generation == self->m_generation)
                        emit self->finished(frames.images.value(0));
                });
        });
}

QImage NetworkImageLoader::decodeCovering(const QByteArray& data, const QSize& pixels)
{
    return Pictures::decode(data, pixels, Pictures::Fit::cover);
}
