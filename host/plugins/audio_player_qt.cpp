/*
 * Plays sound through a QMediaPlayer tied to a QAudioOutput, passing the player's state, position,
 * duration and error signals on to the AudioPlayer callbacks while keeping its own last error and
 * an end-of-media flag. A source goes through resolveSource: absolute paths must name an existing
 * file, and relative ones are searched by assetFile in asset folders and then among the built-in
 * resources. setSource has to come before play, which refuses when the source did not resolve or
 * the player already reports an error.
 */
#include "audio_player_qt.h"

#include <QAudioOutput>
#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMediaPlayer>
#include <QStandardPaths>
#include <QUrl>

namespace {

QString assetFile(const QString& asset)
{
    QStringList roots;
    // The environment variable is searched first, so its folder overrides copies beside the
    // program.
    if (qEnvironmentVariableIsSet("QUORRA_ASSET_DIR"))
        roots << qEnvironmentVariable("QUORRA_ASSET_DIR");
    const QString appDir = QCoreApplication::applicationDirPath();
    roots << appDir + QStringLiteral("/assets")
          << appDir + QStringLiteral("/../share/quorra/assets");
    for (const QString& root : roots) {
        const QString path = QDir(root).filePath(asset);
        if (QFileInfo(path).isFile())
            return QFileInfo(path).absoluteFilePath();
    }
    // Built-in asset: QMediaPlayer wants a real file, so keep a copy in the cache.
    const QString resource = QStringLiteral(":/assets/") + asset;
    QFile in(resource);
    if (!in.open(QIODevice::ReadOnly))
        return {};
    const QByteArray data = in.readAll();
    const QString cacheDir =
        QStandardPaths::writableLocation(QStandardPaths::CacheLocation) + QStringLiteral("/assets");
    QDir().mkpath(cacheDir);
    // The cache name is the first 16 hex characters of the data's SHA-256 plus the asset's file
    // name, so changed built-in data gets a new file while unchanged data reuses the copy already
    // there.
    const QString hash = QString::fromLatin1(
        QCryptographicHash::hash(data, QCryptographicHash::Sha256).toHex().left(16));
    const QString out =
        cacheDir + QLatin1Char('/') + hash + QLatin1Char('-') + QFileInfo(asset).fileName();
    if (!QFileInfo::exists(out)) {
        // Writing to ".part" and then renaming keeps a half-written file from ever appearing under
        // the final name; when the rename fails but the target exists, that copy is used.
        QFile file(out + QStringLiteral(".part"));
        if (!file.open(QIODevice::WriteOnly) || file.write(data) != data.size())
            return {};
        file.close();
        if (!QFile::rename(file.fileName(), out) && !QFileInfo::exists(out))
            return {};
    }
    return out;
}

class QtAudioPlayer : public AudioPlayer {
public:
    QtAudioPlayer()
    {
        m_player.setAudioOutput(&m_output);
        // Each connection uses m_player as its context, so it goes away together with the player
        // that this object owns.
        QObject::connect(&m_player, &QMediaPlayer::playbackStateChanged, &m_player,
                         [this](QMediaPlayer::PlaybackState s) {
                             if (onStateChanged)
                                 onStateChanged(mapState(s));
                         });
        QObject::connect(&m_player, &QMediaPlayer::mediaStatusChanged, &m_player,
                         [this](QMediaPlayer::MediaStatus s) {
                             if (s == QMediaPlayer::EndOfMedia) {
                                 // The flag is needed because the player itself only reports
                                 // StoppedState at the end; it stays set until the next setSource
                                 // or play.
                                 m_completed = true;
                                 if (onStateChanged)
                                     onStateChanged(State::Completed);
                             }
                         });
        QObject::connect(&m_player, &QMediaPlayer::positionChanged, &m_player, [this](qint64 ms) {
            if (onPositionChanged)
                onPositionChanged(ms);
        });
        QObject::connect(&m_player, &QMediaPlayer::durationChanged, &m_player, [this](qint64 ms) {
            if (onDurationChanged)
                onDurationChanged(ms);
        });
        QObject::connect(&m_player, &QMediaPlayer::errorOccurred, &m_player,
                         [this](QMediaPlayer::Error, const QString& text) {
                             m_error = text;
                             if (onError)
                                 onError(text);
                         });
    }

    void setSource(const QString& source) override
    {
        m_error.clear();
        m_completed = false;
        // An empty result clears the player's source and leaves an error naming the source, which
        // play then returns false with.
        m_file = QtAudioPlayerPlugin::resolveSource(source);
        if (m_file.isEmpty())
            m_error = QStringLiteral("Unable to load asset: ") + source;
        m_player.setSource(m_file.isEmpty() ? QUrl() : QUrl::fromLocalFile(m_file));
    }

    void setLooping(bool looping) override
    {
        m_player.setLoops(looping ? QMediaPlayer::Infinite : QMediaPlayer::Once);
    }

    bool play() override
    {
        if (m_file.isEmpty()) {
            if (m_error.isEmpty())
                m_error = QStringLiteral("No source to play");
            return false;
        }
        if (m_player.error() != QMediaPlayer::NoError) {
            m_error = m_player.errorString();
            return false;
        }
        m_completed = false;
        m_player.play();
        return true;
    }

    void pause() override { m_player.pause(); }
    void resume() override { m_player.play(); }
    void stop() override { m_player.stop(); }

    State state() const override
    {
        // Completed is reported only while the player stays stopped after reaching the end;
        // playing or pausing again shows the player's own state.
        if (m_completed && m_player.playbackState() == QMediaPlayer::StoppedState)
            return State::Completed;
        return mapState(m_player.playbackState());
    }

    QString lastError() const override { return m_error; }

private:
    static State mapState(QMediaPlayer::PlaybackState s)
    {
        switch (s) {
        case QMediaPlayer::PlayingState:
            return State::Playing;
        case QMediaPlayer::PausedState:
            return State::Paused;
        case QMediaPlayer::StoppedState:
            break;
        }
        return State::Stopped;
    }

    QMediaPlayer m_player;
    QAudioOutput m_output;
    QString m_file;
    QString m_error;
    bool m_completed = false;
};

} // namespace

QString QtAudioPlayerPlugin::resolveSource(const QString& source)
{
    if (source.isEmpty())
        return {};
    const QFileInfo info(source);
    // Absolute paths are never searched among the asset folders; a missing file yields an empty
    // result.
    if (info.isAbsolute())
        return info.isFile() ? source : QString();
    return assetFile(source);
}

std::unique_ptr<AudioPlayer> QtAudioPlayerPlugin::createPlayer()
{
    return std::make_unique<QtAudioPlayer>();
}
