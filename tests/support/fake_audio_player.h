#pragma once

// An audio player plugin that plays nothing and records what it is asked to do, for
// tests of the engines' ring tones. play() fails on request, and a failure the player
// meets later (decoding, output) can be reported to every live player.

#include <QList>
#include <QStringList>
#include <memory>
#include <plugins/audio_player_plugin.h>

struct FakePlayerLog {
    QStringList calls; // "source:<path>", "loop"/"once", "play", "stop"
    bool failPlay = false;
    QList<AudioPlayer*> live;

    // What the platform's player does when playback breaks down after play().
    void reportError(const QString& text) const
    {
        for (AudioPlayer* player : live)
            if (player->onError)
                player->onError(text);
    }
};

class FakePlayer : public AudioPlayer {
public:
    explicit FakePlayer(std::shared_ptr<FakePlayerLog> log) : m_log(std::move(log))
    {
        m_log->live << this;
    }
    ~FakePlayer() override { m_log->live.removeAll(this); }
    void setSource(const QString& s) override { m_log->calls << "source:" + s; }
    void setLooping(bool l) override { m_log->calls << (l ? "loop" : "once"); }
    bool play() override
    {
        m_log->calls << "play";
        return !m_log->failPlay;
    }
    void pause() override {}
    void resume() override {}
    void stop() override { m_log->calls << "stop"; }
    State state() const override { return State::Stopped; }
    QString lastError() const override { return QStringLiteral("device busy"); }

private:
    std::shared_ptr<FakePlayerLog> m_log;
};

class FakePlayerPlugin : public AudioPlayerPlugin {
public:
    std::shared_ptr<FakePlayerLog> log = std::make_shared<FakePlayerLog>();
    std::unique_ptr<AudioPlayer> createPlayer() override
    {
        return std::make_unique<FakePlayer>(log);
    }
};
