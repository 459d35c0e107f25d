#pragma once

// The audio recorder plugin on QMediaRecorder: voice messages from the default
// microphone as AAC-LC in an MPEG-4 file (128 kbit/s, 44.1 kHz, mono).

#include <plugins/audio_recorder_plugin.h>

class QtAudioRecorderPlugin : public AudioRecorderPlugin {
public:
    std::unique_ptr<AudioRecorder> createRecorder() override;
};
