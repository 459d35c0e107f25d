#pragma once

// The audio recorder plugin on QMediaRecorder: the system's default microphone,
// encoded as the RecordConfig asks, written to an MP4 audio file.

#include <plugins/audio_recorder_plugin.h>

class QtAudioRecorderPlugin : public AudioRecorderPlugin {
public:
    std::unique_ptr<AudioRecorder> createRecorder() override;
};
