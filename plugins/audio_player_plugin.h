#pragma once

// Sound playback: ring tones (looped assets) and voice messages (local files).

#include <QString>

#include <functional>
#include <memory>

class AudioPlayer {
public:
    enum class State { Stopped, Playing, Paused, Completed };

    virtual ~AudioPlayer() = default;

    // A file path, or an asset path such as "sounds/ringing.mp3" resolved by the host.
    virtual void setSource(const QString& source) = 0;
    virtual void setLooping(bool looping) = 0;
    virtual bool play() = 0;   // false with an error text on failure, see lastError()
    virtual void pause() = 0;
    virtual void resume() = 0;
    virtual void stop() = 0;
    virtual State state() const = 0;
    virtual QString lastError() const = 0;

    std::function<void(State)> onStateChanged;
    std::function<void(qint64 ms)> onPositionChanged;
    std::function<void(qint64 ms)> onDurationChanged;
    std::function<void(const QString&)> onError;
};

class AudioPlayerPlugin {
public:
    virtual ~AudioPlayerPlugin() = default;
    virtual std::unique_ptr<AudioPlayer> createPlayer() = 0;
};
