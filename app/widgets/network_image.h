#pragma once

// Loads a picture over HTTP and decodes it on a worker thread at the size it is shown,
// scaled to cover that size and cropped to it. No redirect is followed. A new load
// replaces the one in progress; a result that arrives after the loader is gone or has
// moved on is dropped.

#include "core/pictures.h"

#include <QImage>
#include <QObject>
#include <QPointer>
#include <QSize>
#include <QUrl>

class QNetworkAccessManager;
class QNetworkReply;

class NetworkImageLoader : public QObject {
    Q_OBJECT
public:
    explicit NetworkImageLoader(QObject* parent = nullptr);
    ~NetworkImageLoader() override;

    // Starts loading `url` for a box of `size` logical pixels at `devicePixelRatio`.
    void load(const QUrl& url, const QSize& size, qreal devicePixelRatio = 1.0);
    void cancel();
    // Bytes a picture may have; a larger one stops loading and fails. A message's
    // file by default.
    void setMaxBytes(qint64 bytes) { m_maxBytes = bytes; }
    bool isLoading() const { return m_loading; }
    // Loads every frame of an animated picture as well (framesFinished), within the
    // pictures' budget.
    void setAnimated(bool animated) { m_animated = animated; }

    // Decodes `data` scaled to cover `pixels` and cropped to it; null when it is no
    // picture.
    static QImage decodeCovering(const QByteArray& data, const QSize& pixels);

signals:
    // Bytes received so far and the expected total (-1 when the server did not say).
    void progress(qint64 received, qint64 total);
    // The decoded picture, or a null image when loading or decoding failed.
    void finished(const QImage& image);
    // With setAnimated: every frame (one for a still picture, none on failure), just
    // before finished() with the first.
    void framesFinished(const Pictures::Frames& frames);

private:
    static QNetworkAccessManager* manager();

    QPointer<QNetworkReply> m_reply;
    quint64 m_generation = 0;
    bool m_loading = false;
    bool m_animated = false;
    qint64 m_maxBytes;
};
