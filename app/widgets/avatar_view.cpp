/*
 * Draws a rounded-square avatar from a picture fetched over the network, or a letter or icon
 * fallback. setPictureUrl bumps a generation counter and calls load(). load() first looks in a
 * process-wide cache of decoded images keyed by address and device-pixel size. Otherwise it
 * fetches the bytes, decodes them on the global thread pool and posts the result back to the
 * application's thread. Replies and decodes compare the generation they started with, so results
 * for an address the view no longer shows are dropped. paintEvent draws the picture when there is
 * one and the fallback otherwise.
 */
#include "widgets/avatar_view.h"

#include "core/app_theme.h"
#include "core/bounds.h"
#include "core/pictures.h"
#include "widgets/icons.h"

#include <QCache>
#include <QCoreApplication>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QPainter>
#include <QPainterPath>
#include <QPointer>
#include <QThreadPool>

namespace {

QNetworkAccessManager& network()
{
    // The manager belongs to the application object; QPointer lets it be made again if that object
    // deletes it.
    static QPointer<QNetworkAccessManager> manager;
    if (!manager)
        manager = new QNetworkAccessManager(QCoreApplication::instance());
    return *manager;
}

// Decoded pictures by address and size, shared by every avatar of the process.
QCache<QString, QImage>& pictures()
{
    // Each insert costs 1 by default, so the cache holds up to 64 images and drops the least
    // recently used ones itself.
    static QCache<QString, QImage> cache(64);
    return cache;
}

QString cacheKey(const QString& url, int pixels)
{
    return QString::number(pixels) + QLatin1Char(' ') + url;
}

// Decodes at the shown size, cropped to a square (cover).
QImage decode(const QByteArray& bytes, int pixels)
{
    return Pictures::decode(bytes, QSize(pixels, pixels), Pictures::Fit::cover);
}

} // namespace

AvatarView::AvatarView(int side, double cornerRadius, QWidget* parent)
    : QWidget(parent), m_side(side), m_radius(cornerRadius)
{
    setFixedSize(side, side);
    // Corners outside the rounded square stay transparent.
    setAttribute(Qt::WA_TranslucentBackground);
}

void AvatarView::setPictureUrl(const QString& url)
{
    if (url == m_url)
        return;
    m_url = url;
    m_picture = QImage();
    // Any reply or decode still running for the old address now sees a stale generation and is
    // ignored.
    ++m_generation;
    update();
    if (!url.isEmpty())
        load();
}

void AvatarView::setFallback(const QString& letter, char32_t icon, double glyphSize)
{
    m_letter = letter;
    m_icon = icon;
    m_glyphSize = glyphSize;
    update();
}

void AvatarView::setColors(const QColor& background, const QColor& foreground)
{
    m_background = background;
    m_foreground = foreground;
    update();
}

void AvatarView::load()
{
    // Rounded to device pixels: a view 36 wide at ratio 1.25 gives 45.5, which truncates to 45
    // pixels.
    const int pixels = int(m_side * devicePixelRatioF() + 0.5);
    const QString key = cacheKey(m_url, pixels);
    if (QImage* cached = pictures().object(key)) {
        m_picture = *cached;
        return;
    }
    QNetworkRequest request{QUrl(m_url)};
    // A redirect is a failure: the address names the picture's one server.
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute,
                         QNetworkRequest::ManualRedirectPolicy);
    QNetworkReply* reply = network().get(request);
    Bounds::limitReplySize(reply, Bounds::maxAvatarBytes);
    // QPointer notices if the view is deleted before the reply ends.
    QPointer<AvatarView> self(this);
    const quint64 generation = m_generation;
    connect(reply, &QNetworkReply::finished, this, [self, reply, generation, key, pixels] {
        reply->deleteLater();
        if (!self || self->m_generation != generation)
            return;
        if (reply->error() != QNetworkReply::NoError ||
            reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt() != 200)
            return; // the fallback stays
        const QByteArray bytes = reply->readAll();
        QThreadPool::globalInstance()->start([self, bytes, generation, key, pixels] {
            QImage image = decode(bytes, pixels);
            // Queued to the application object, the lambda runs on that object's thread, where
            // widgets and the shared cache are touched.
            QMetaObject::invokeMethod(
                QCoreApplication::instance(),
                [self, image = std::move(image), generation, key] {
                    if (image.isNull())
                        return;
                    // Cached even when the view has moved on, so other views of the same address
                    // and size reuse it.
                    pictures().insert(key, new QImage(image));
                    if (!self || self->m_generation != generation)
                        return;
                    self->m_picture = image;
                    self->update();
                },
                Qt::QueuedConnection);
        });
    });
}

void AvatarView::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setRenderHint(QPainter::SmoothPixmapTransform);
    const QRectF box(0, 0, m_side, m_side);
    QPainterPath clip;
    clip.addRoundedRect(box, m_radius, m_radius);
    if (!m_picture.isNull()) {
        p.setClipPath(clip);
        p.drawImage(box, m_picture);
        return;
    }
    p.fillPath(clip, m_background);
    // A letter wins over the icon; with neither, only the background is drawn.
    if (!m_letter.isEmpty()) {
        QFont f = TextStyle{.color = std::nullopt, .fontSize = m_glyphSize, .fontWeight = 600}.font(
            font());
        p.setFont(f);
        p.setPen(m_foreground);
        p.drawText(box, Qt::AlignCenter, m_letter);
    } else if (m_icon) {
        Icons::paint(p, box, m_icon, m_foreground, m_glyphSize);
    }
}
