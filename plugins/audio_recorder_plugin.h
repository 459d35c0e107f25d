#pragma once

// Microphone recording of voice messages to a file.

#include <QCoro/QCoroTask>
#include <QString>
#include <memory>
#include <optional>

// How a recording is encoded. Voice messages use the defaults: AAC-LC in an MP4
// container, 128 kbit/s, 44.1 kHz, mono, no automatic gain, echo cancellation or
// noise suppression.
struct RecordConfig {
    enum class Encoder { aacLc };
    Encoder encoder = Encoder::aacLc;
    int bitRate = 128000;
    int sampleRate = 44100;
    int numChannels = 1;
    bool autoGain = false;
    bool echoCancel = false;
    bool noiseSuppress = false;
};

class AudioRecorder {
public:
    virtual ~AudioRecorder() = default;
    // Whether the microphone may be used (asks the user where the platform does).
    virtual QCoro::Task<bool> hasPermission() = 0;
    // Starts recording into `path`; completes once the recording runs (true) or has
    // failed to start (false).
    virtual QCoro::Task<bool> start(QString path, RecordConfig config) = 0;
    // Ends the recording; completes with the path of the finished file once it is
    // written, absent when nothing was recorded.
    virtual QCoro::Task<std::optional<QString>> stop() = 0;
    // Ends a recording without waiting; what was written stays where it is.
    virtual void cancel() = 0;
    virtual bool isRecording() const = 0;
};

class AudioRecorderPlugin {
public:
    virtual ~AudioRecorderPlugin() = default;
    virtual std::unique_ptr<AudioRecorder> createRecorder() = 0;
};
