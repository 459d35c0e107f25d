/*
 * Owns the local capture stream of a call or conference and the looping ring tone. acquire() opens
 * devices through MediaDevices and keeps one stream at a time; release() bumps a generation
 * counter, so a capture still opening is stopped when it lands. The mute and camera toggles enable
 * or disable the current stream's tracks. Ringtone makes its player from the AudioPlayerPlugin on
 * the first ring and sends every failure to report().
 */
#include "services/call_media.h"

#include "rtc/media_devices.h"

#include <QPointer>
#include <plugins/audio_player_plugin.h>
#include <plugins/plugin_registry.h>

namespace {

// A null stream is ignored; otherwise every track is stopped before the stream is disposed.
void stopAndDispose(const MediaStreamPtr& stream)
{
    if (!stream)
        return;
    for (const MediaStreamTrackPtr& track : stream->getTracks())
        track->stop();
    stream->dispose();
}

} // namespace

LocalMedia::LocalMedia(QObject* parent) : QObject(parent) {}

LocalMedia::~LocalMedia()
{
    release();
}

QCoro::Task<MediaStreamPtr> LocalMedia::acquire(nlohmann::ordered_json constraints)
{
    QPointer<LocalMedia> self(this);
    const quint64 generation = m_generation;
    MediaStreamPtr stream = co_await MediaDevices::getUserMedia(std::move(constraints));
    // Generation taken before the await: if release() ran meanwhile (say 0 became 1), or the
    // object is gone, the late stream is stopped and null returned.
    if (!self || generation != m_generation) {
        stopAndDispose(stream);
        co_return MediaStreamPtr();
    }
    // One capture at a time: one that a new one replaces is let go.
    if (m_stream != stream)
        stopAndDispose(m_stream);
    m_stream = stream;
    co_return stream;
}

void LocalMedia::release()
{
    ++m_generation;
    // Moved out first, so m_stream is already empty while its tracks stop.
    MediaStreamPtr stream = std::move(m_stream);
    m_stream.reset();
    stopAndDispose(stream);
}

void LocalMedia::toggleMute()
{
    // The flag flips even with no stream; only the current stream's audio tracks are changed.
    m_muted = !m_muted;
    if (m_stream)
        for (const MediaStreamTrackPtr& track : m_stream->getAudioTracks())
            track->setEnabled(!m_muted);
}

void LocalMedia::toggleCamera()
{
    m_cameraOff = !m_cameraOff;
    if (m_stream)
        for (const MediaStreamTrackPtr& track : m_stream->getVideoTracks())
            track->setEnabled(!m_cameraOff);
}

void LocalMedia::resetToggles()
{
    m_muted = false;
    m_cameraOff = false;
}

QCoro::Task<bool> LocalMedia::switchCamera()
{
    const QList<MediaStreamTrackPtr> videos =
        m_stream ? m_stream->getVideoTracks() : QList<MediaStreamTrackPtr>();
    if (videos.isEmpty())
        co_return false;
    QPointer<LocalMedia> self(this);
    co_await MediaDevices::switchCamera(videos.first());
    if (!self)
        co_return false;
    // Flipped only after the switch returns, so a switch that throws leaves the flag as it was.
    m_frontCamera = !m_frontCamera;
    co_return true;
}

Ringtone::Ringtone(Category category, QString errorPrefix)
    : m_category(category), m_errorPrefix(std::move(errorPrefix))
{
}

Ringtone::~Ringtone() = default;

void Ringtone::play(const QString& asset)
{
    // Made on the first ring, not with the engine: bringing up the audio output takes
    // long enough to hold back the program's first window.
    if (!m_player && !m_disposed) {
        // m_disposed keeps dispose() final: play() then only reports "no audio player".
        if (auto* players = plugin<AudioPlayerPlugin>())
            m_player = players->createPlayer();
        // Decoding and output failures reach us after play() has returned.
        if (m_player)
            m_player->onError = [this](const QString& error) { report(error); };
    }
    if (!m_player) {
        report(QStringLiteral("no audio player"));
        return;
    }
    // Stopping first restarts the loop from the new asset.
    m_player->stop();
    m_player->setLooping(true);
    m_player->setSource(asset);
    if (!m_player->play())
        report(m_player->lastError());
}

void Ringtone::stop()
{
    if (m_player)
        m_player->stop();
}

void Ringtone::dispose()
{
    m_disposed = true;
    m_player.reset();
}

void Ringtone::report(const QString& error) const
{
    qCDebug(m_category).noquote() << m_errorPrefix + error;
}
