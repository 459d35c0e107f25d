#pragma once

// Test doubles at the plugin boundary: a file picker and an image picker that hand
// over a given path, a microphone that "records" a known audio file, and a "system"
// that notes which files it was asked to open.

#include <QByteArray>
#include <QFile>
#include <QString>
#include <QStringList>
#include <memory>
#include <optional>
#include <plugins/audio_recorder_plugin.h>
#include <plugins/file_picker_plugin.h>
#include <plugins/file_selector_plugin.h>
#include <plugins/open_file_plugin.h>
#include <plugins/plugin_registry.h>

// Returns `path` from every file pick and `directory` from every folder pick (nothing
// when empty) and counts the picks.
class FixedFilePicker : public FilePickerPlugin {
public:
    QString path;
    QString directory;
    int picks = 0;
    int directoryPicks = 0;

    std::optional<QString> pickFile(const QString&, const QStringList&) override
    {
        ++picks;
        return path.isEmpty() ? std::nullopt : std::optional<QString>(path);
    }
    std::optional<QString> pickDirectory(const QString&) override
    {
        ++directoryPicks;
        return directory.isEmpty() ? std::nullopt : std::optional<QString>(directory);
    }
    std::optional<QString> saveFile(const QString&, const QString&) override
    {
        return std::nullopt;
    }
};

class FixedImageSelector : public FileSelectorPlugin {
public:
    QString path;
    int picks = 0;

    std::optional<QString> pickImage(const QString&) override
    {
        ++picks;
        return path.isEmpty() ? std::nullopt : std::optional<QString>(path);
    }
};

// What the fake microphone saw and writes.
struct FakeRecording {
    bool permitted = true;
    bool recording = false;
    QString path;        // of the last recording started
    RecordConfig config; // of the last recording started
    int starts = 0;
    int stops = 0;

    // The bytes every recording consists of: a few recognisable kilobytes.
    static QByteArray audio()
    {
        QByteArray bytes("\0\0\0\x18"
                         "ftypM4A \0\0\0\0",
                         16);
        for (int i = 0; bytes.size() < 4096; ++i)
            bytes.append(char((i * 37 + 11) & 0xFF));
        return bytes;
    }
};

class FakeAudioRecorder : public AudioRecorder {
public:
    explicit FakeAudioRecorder(std::shared_ptr<FakeRecording> state) : m_state(std::move(state)) {}

    QCoro::Task<bool> hasPermission() override { co_return m_state->permitted; }

    QCoro::Task<bool> start(QString path, RecordConfig config) override
    {
        m_state->path = path;
        m_state->config = config;
        m_state->recording = true;
        ++m_state->starts;
        co_return true;
    }

    QCoro::Task<std::optional<QString>> stop() override
    {
        if (!m_state->recording)
            co_return std::nullopt;
        m_state->recording = false;
        ++m_state->stops;
        QFile file(m_state->path);
        if (!file.open(QIODevice::WriteOnly) || file.write(FakeRecording::audio()) < 0)
            co_return std::nullopt;
        co_return m_state->path;
    }

    void cancel() override { m_state->recording = false; }
    bool isRecording() const override { return m_state->recording; }

private:
    std::shared_ptr<FakeRecording> m_state;
};

class FakeAudioRecorderPlugin : public AudioRecorderPlugin {
public:
    std::shared_ptr<FakeRecording> state = std::make_shared<FakeRecording>();

    std::unique_ptr<AudioRecorder> createRecorder() override
    {
        return std::make_unique<FakeAudioRecorder>(state);
    }
};

class RecordingOpener : public OpenFilePlugin {
public:
    QStringList opened;

    bool openFile(const QString& path) override
    {
        opened.append(path);
        return true;
    }
};

// Registers the doubles and returns them.
struct FakePickers {
    std::shared_ptr<FixedFilePicker> files = std::make_shared<FixedFilePicker>();
    std::shared_ptr<FixedImageSelector> images = std::make_shared<FixedImageSelector>();
    std::shared_ptr<FakeAudioRecorderPlugin> microphone =
        std::make_shared<FakeAudioRecorderPlugin>();
    std::shared_ptr<RecordingOpener> opener = std::make_shared<RecordingOpener>();

    FakePickers()
    {
        auto& registry = PluginRegistry::instance();
        registry.registerPlugin<FilePickerPlugin>(QStringLiteral("FilePickerPlugin"), files);
        registry.registerPlugin<FileSelectorPlugin>(QStringLiteral("FileSelectorPlugin"), images);
        registry.registerPlugin<AudioRecorderPlugin>(QStringLiteral("RecordPlugin"), microphone);
        registry.registerPlugin<OpenFilePlugin>(QStringLiteral("OpenFilePlugin"), opener);
    }
};
