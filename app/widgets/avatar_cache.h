#pragma once

// Avatar pictures shared by every list row and header that shows them: each address is
// fetched once, decoded off the UI thread at the size it is drawn (cropped to cover
// the square) and kept. Rows ask while they paint; when a picture arrives the cache
// says so and the rows that show it repaint. No redirect is followed.

#include <QHash>
#include <QImage>
#include <QObject>
#include <QSet>
#include <QString>

class QNetworkAccessManager;

class AvatarCache : public QObject {
    Q_OBJECT
public:
    // The process's one cache (a child of the application object).
    static AvatarCache* instance();

    enum class Status { loading, ready, failed };

    // The picture at `url` decoded for a square of `pixels` device pixels, starting the
    // load on first request. Null while loading and after a failure.
    QImage picture(const QString& url, int pixels);
    Status status(const QString& url, int pixels) const;

    // Decodes `data` scaled to cover a square of `pixels` and cropped to it; null when
    // it is no picture.
    static QImage decodeSquare(const QByteArray& data, int pixels);

signals:
    // A load of `url` ended (with a picture or with a failure).
    void settled(const QString& url);

private:
    explicit AvatarCache(QObject* parent);
    void start(const QString& url);
    void finish(const QString& url, const QByteArray& data, bool ok);
    void decode(const QString& url, const QByteArray& data, int pixels);

    struct Entry {
        QImage image;
        Status status = Status::loading;
    };
    static QString key(const QString& url, int pixels);

    QNetworkAccessManager* m_net;
    QHash<QString, Entry> m_entries;   // url + size
    QHash<QString, QByteArray> m_data; // fetched bytes per url, for other sizes
    QSet<QString> m_failedUrls;
    QHash<QString, QList<int>> m_waiting; // sizes asked for while the url loads
};
