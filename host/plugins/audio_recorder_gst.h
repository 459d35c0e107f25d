#pragma once

// The audio recorder plugin on a GStreamer pipeline of its own: the system's default
// microphone, converted and resampled to what the RecordConfig asks (mono 44.1 kHz),
// encoded as AAC-LC and written to an MP4 audio file. Stopping drains the pipeline
// until the file is finished, and keeps the sound up to the moment of the stop; a
// recording that captured no sound, or could not be finished, gives no file.

#include <plugins/audio_recorder_plugin.h>

class GstAudioRecorderPlugin : public AudioRecorderPlugin {
public:
    std::unique_ptr<AudioRecorder> createRecorder() override;
};
