#include "audio_recorder_qt.h"

#include <QAudioDevice>
#include <QAudioInput>
#include <QCoro/QCoroSignal>
#include <QFileInfo>
#include <QMediaCaptureSession>
#include <QMediaDevices>
#include <QMediaFormat>
#include <QMediaRecorder>
#include <QPointer>
#include <QUrl>
#include <chrono>
#include <memory>

namespace {

using namespace std::chrono_literals;

// Starting and finishing a file take a moment on the media pipeline; beyond this the
// recorder is taken to have failed.
constexpr auto settleTimeout = 5s;

class QtAudioRecorder : public AudioRecorder {
public:
    ~QtAudioRecorder() override { cancel(); }

    QCoro::Task<bool> hasPermission() override
    {
        // The desktop asks nobody: recording is possible when there is a microphone.
        co_return !QMediaDevices::defaultAudioInput().isNull();
    }

    QCoro::Task<bool> start(QString path, RecordConfig config) override
    {
        const QAudioDevice device = QMediaDevices::defaultAudioInput();
        if (device.isNull())
            co_return false;
        // The media pipeline is set up by the first recording, not by every page.
        if (!m_media)
            m_media = std::make_unique<Media>();
        m_media->input.setDevice(device);
        QMediaRecorder& recorder = m_media->recorder;

        QMediaFormat format(QMediaFormat::Mpeg4Audio);
        format.setAudioCodec(QMediaFormat::AudioCodec::AAC); // AAC-LC
        recorder.setMediaFormat(format);
        recorder.setAudioBitRate(config.bitRate);
        recorder.setAudioSampleRate(config.sampleRate);
        recorder.setAudioChannelCount(config.numChannels);
        recorder.setEncodingMode(QMediaRecorder::ConstantBitRateEncoding);
        // Qt's audio input applies no gain control, echo cancellation or noise
        // suppression of its own, which is what the voice messages ask for.
        recorder.setOutputLocation(QUrl::fromLocalFile(path));
        m_path = path;

        QPointer<QMediaRecorder> alive(&recorder);
        recorder.record();
        if (recorder.recorderState() != QMediaRecorder::RecordingState) {
            const auto state =
                co_await qCoro(&recorder, &QMediaRecorder::recorderStateChanged, settleTimeout);
            if (!alive)
                co_return false;
            if (!state || *state != QMediaRecorder::RecordingState) {
                recorder.stop();
                co_return false;
            }
        }
        co_return recorder.error() == QMediaRecorder::NoError;
    }

    QCoro::Task<std::optional<QString>> stop() override
    {
        if (!m_media || m_media->recorder.recorderState() == QMediaRecorder::StoppedState)
            co_return std::nullopt;
        QMediaRecorder& recorder = m_media->recorder;
        QPointer<QMediaRecorder> alive(&recorder);
        recorder.stop();
        // The file is complete once the recorder reports itself stopped.
        while (alive && recorder.recorderState() != QMediaRecorder::StoppedState) {
            const auto state =
                co_await qCoro(&recorder, &QMediaRecorder::recorderStateChanged, settleTimeout);
            if (!state)
                break;
        }
        if (!alive)
            co_return std::nullopt;
        QString written = recorder.actualLocation().toLocalFile();
        if (written.isEmpty())
            written = m_path;
        if (!QFileInfo(written).isFile() || QFileInfo(written).size() == 0)
            co_return std::nullopt;
        co_return written;
    }

    void cancel() override
    {
        if (m_media && m_media->recorder.recorderState() != QMediaRecorder::StoppedState)
            m_media->recorder.stop();
    }

    bool isRecording() const override
    {
        return m_media && m_media->recorder.recorderState() == QMediaRecorder::RecordingState;
    }

private:
    struct Media {
        Media()
        {
            session.setAudioInput(&input);
            session.setRecorder(&recorder);
        }
        ~Media()
        {
            session.setRecorder(nullptr);
            session.setAudioInput(nullptr);
        }
        QMediaCaptureSession session;
        QAudioInput input;
        QMediaRecorder recorder;
    };
    std::unique_ptr<Media> m_media;
    QString m_path;
};

} // namespace

std::unique_ptr<AudioRecorder> QtAudioRecorderPlugin::createRecorder()
{
    return std::make_unique<QtAudioRecorder>();
}
