#pragma once

// Microphone recording of voice messages to a file.

#include <QString>

#include <memory>
#include <optional>

class AudioRecorder {
public:
    virtual ~AudioRecorder() = default;
    virtual bool hasPermission() = 0;
    virtual bool start(const QString& path) = 0;
    // Path of the finished recording, absent when nothing was recorded.
    virtual std::optional<QString> stop() = 0;
    virtual void cancel() = 0;
    virtual bool isRecording() const = 0;
};

class AudioRecorderPlugin {
public:
    virtual ~AudioRecorderPlugin() = default;
    virtual std::unique_ptr<AudioRecorder> createRecorder() = 0;
};
