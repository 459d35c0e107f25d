#pragma once

// What a one-to-one call and a conference have alike on this side: the local capture
// with the user's toggles on it, and the looping ring tone.

#include "rtc/media_stream.h"

#include <QCoro/QCoroTask>
#include <QLoggingCategory>
#include <QObject>
#include <QString>
#include <memory>
#include <nlohmann/json.hpp>

class AudioPlayer;

// The local capture of the current call or conference and the flags the screens show
// for it. Capture comes from the machine's devices; test sources only where the tests
// ask for them (QUORRA_MEDIA=test), so a machine without a device fails the capture.
class LocalMedia : public QObject {
    Q_OBJECT

public:
    explicit LocalMedia(QObject* parent = nullptr);
    ~LocalMedia() override;

    const MediaStreamPtr& stream() const { return m_stream; }
    // Local audio tracks disabled.
    bool isMuted() const { return m_muted; }
    // Local video tracks disabled (a conference also sets it without camera media).
    bool isCameraOff() const { return m_cameraOff; }
    // The user-facing camera is in use: the local preview is mirrored.
    bool isFrontCamera() const { return m_frontCamera; }

    // Captures with getUserMedia constraints and keeps the stream. Throws when the
    // capture fails. Gives null when release() ran while the devices were opening: the
    // call or conference it was for is over, and the late stream is stopped at once.
    QCoro::Task<MediaStreamPtr> acquire(nlohmann::ordered_json constraints);
    // Stops every track and lets the stream go; a capture under way is dropped when it
    // lands.
    void release();

    // Flip the flag; every audio (video) track is enabled exactly while it is false.
    void toggleMute();
    void toggleCamera();
    void setCameraOff(bool off) { m_cameraOff = off; }
    // Muted and camera-off back to false, as a call or conference ends.
    void resetToggles();
    void setFrontCamera(bool front) { m_frontCamera = front; }
    // Moves the first video track to the next camera and flips isFrontCamera. False,
    // with nothing changed, when there is no local video; a failed switch throws and
    // changes nothing.
    QCoro::Task<bool> switchCamera();

private:
    MediaStreamPtr m_stream;
    bool m_muted = false;
    bool m_cameraOff = false;
    bool m_frontCamera = true;
    // Bumped by release(), so a capture that lands afterwards knows it is late.
    quint64 m_generation = 0;
};

// The ring tone of a call or conference on the host's audio player, looped. Failures,
// a refused play() as well as those the player meets later (decoding, output), are
// only reported: one line of errorPrefix followed by the error's text.
class Ringtone {
public:
    using Category = const QLoggingCategory& (*)();

    Ringtone(Category category, QString errorPrefix);
    ~Ringtone();
    Ringtone(const Ringtone&) = delete;
    Ringtone& operator=(const Ringtone&) = delete;

    // Stops what plays, then loops the application asset (e.g. "sounds/ringing.mp3").
    void play(const QString& asset);
    void stop();
    // Lets the player go (end of the engine's life).
    void dispose();

private:
    void report(const QString& error) const;

    Category m_category;
    QString m_errorPrefix;
    std::unique_ptr<AudioPlayer> m_player; // null until the first ring, or with no player
    bool m_disposed = false;
};
