#pragma once

// The audio player plugin on QMediaPlayer + QAudioOutput. Sources are file paths or
// application assets such as "sounds/ringing.mp3", looked up in QUORRA_ASSET_DIR, in
// "assets" beside the program or in its share folder, and last among the assets built
// into the application (":/assets/..."), which are copied to the cache to be played.

#include <plugins/audio_player_plugin.h>

class QtAudioPlayerPlugin : public AudioPlayerPlugin {
public:
    std::unique_ptr<AudioPlayer> createPlayer() override;

    // The playable file for a source, empty when there is none.
    static QString resolveSource(const QString& source);
};
