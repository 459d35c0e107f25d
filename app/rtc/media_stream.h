#pragma once

// Media tracks and streams. A local track owns its capture (see media_devices.h); a
// remote track is fed by the peer connection that received it. Tracks hand their
// media to any number of peer connections and renderers, so one local stream can be
// shared by many connections. Everything here is used from the Qt thread; the media
// itself flows on GStreamer's threads.

#include <QList>
#include <QObject>
#include <QString>
#include <memory>

class MediaStreamTrack {
public:
    struct Private;
    explicit MediaStreamTrack(std::unique_ptr<Private> d);
    ~MediaStreamTrack();
    MediaStreamTrack(const MediaStreamTrack&) = delete;
    MediaStreamTrack& operator=(const MediaStreamTrack&) = delete;

    QString id() const;
    QString kind() const; // "audio" or "video"
    QString label() const;
    bool isLocal() const;

    // A disabled audio track sends (or plays) silence, a disabled video track black.
    bool enabled() const;
    void setEnabled(bool enabled);

    // Ends the track for good: a local track releases its device.
    void stop();
    bool isEnded() const;

    // Media buffers the track has carried so far (captured, or received and decoded).
    quint64 bufferCount() const;
    // A local track: encoded frames (or packets) handed to the connections sending it.
    quint64 framesEncoded() const;
    // A received audio track: the loudness of the last buffer played, from 0 (silence)
    // to 1 (full scale); 0 for other tracks.
    double audioLevel() const;

    Private* d_func() const { return d.get(); }

private:
    std::unique_ptr<Private> d;
};

using MediaStreamTrackPtr = std::shared_ptr<MediaStreamTrack>;

class MediaStream : public QObject {
    Q_OBJECT

public:
    explicit MediaStream(QString id, bool local, QObject* parent = nullptr);
    ~MediaStream() override;

    QString id() const { return m_id; }
    bool isLocal() const { return m_local; }

    // Audio tracks first, then video tracks.
    QList<MediaStreamTrackPtr> getTracks() const;
    QList<MediaStreamTrackPtr> getAudioTracks() const;
    QList<MediaStreamTrackPtr> getVideoTracks() const;

    void addTrack(const MediaStreamTrackPtr& track);
    void removeTrack(const MediaStreamTrackPtr& track);

    // Releases the stream: a local stream stops its tracks, a remote one only lets go.
    void dispose();

Q_SIGNALS:
    void tracksChanged();

private:
    QString m_id;
    bool m_local;
    QList<MediaStreamTrackPtr> m_tracks;
};

using MediaStreamPtr = std::shared_ptr<MediaStream>;
