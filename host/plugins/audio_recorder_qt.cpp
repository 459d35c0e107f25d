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

namespace {

using namespace std::chrono_literals;

// Starting and finishing a file take a moment on the media pipeline; beyond this the
// recorder is taken to have failed.
constexpr auto settleTimeout = 5s;

class QtAudioRecorder : public AudioRecorder {
public:
    QtAudioRecorder() { m_session.setRecorder(&m_recorder); }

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
        if (!m_input) {
            m_input = new QAudioInput(device, &m_recorder);
            m_session.setAudioInput(m_input);
        } else {
            m_input->setDevice(device);
        }

        QMediaFormat format(QMediaFormat::Mpeg4Audio);
        format.setAudioCodec(QMediaFormat::AudioCodec::AAC); // AAC-LC
        m_recorder.setMediaFormat(format);
        m_recorder.setAudioBitRate(config.bitRate);
        m_recorder.setAudioSampleRate(config.sampleRate);
        m_recorder.setAudioChannelCount(config.numChannels);
        m_recorder.setEncodingMode(QMediaRecorder::ConstantBitRateEncoding);
        // Qt's audio input applies no gain control, echo cancellation or noise
        // suppression of its own, which is what the voice messages ask for.
        m_recorder.setOutputLocation(QUrl::fromLocalFile(path));
        m_path = path;

        QPointer<QMediaRecorder> recorder(&m_recorder);
        m_recorder.record();
        if (m_recorder.recorderState() != QMediaRecorder::RecordingState) {
            const auto state =
                co_await qCoro(&m_recorder, &QMediaRecorder::recorderStateChanged, settleTimeout);
            if (!recorder)
                co_return false;
            if (!state || *state != QMediaRecorder::RecordingState) {
                m_recorder.stop();
                co_return false;
            }
        }
        co_return m_recorder.error() == QMediaRecorder::NoError;
    }

    QCoro::Task<std::optional<QString>> stop() override
    {
        if (m_recorder.recorderState() == QMediaRecorder::StoppedState)
            co_return std::nullopt;
        QPointer<QMediaRecorder> recorder(&m_recorder);
        m_recorder.stop();
        // The file is complete once the recorder reports itself stopped.
        while (recorder && m_recorder.recorderState() != QMediaRecorder::StoppedState) {
            const auto state =
                co_await qCoro(&m_recorder, &QMediaRecorder::recorderStateChanged, settleTimeout);
            if (!state)
                break;
        }
        if (!recorder)
            co_return std::nullopt;
        QString written = m_recorder.actualLocation().toLocalFile();
        if (written.isEmpty())
            written = m_path;
        if (!QFileInfo(written).isFile() || QFileInfo(written).size() == 0)
            co_return std::nullopt;
        co_return written;
    }

    void cancel() override
    {
        if (m_recorder.recorderState() != QMediaRecorder::StoppedState)
            m_recorder.stop();
    }

    bool isRecording() const override
    {
        return m_recorder.recorderState() == QMediaRecorder::RecordingState;
    }

private:
    QMediaCaptureSession m_session;
    QMediaRecorder m_recorder;
    QAudioInput* m_input = nullptr; // child of m_recorder
    QString m_path;
};

} // namespace

std::unique_ptr<AudioRecorder> QtAudioRecorderPlugin::createRecorder()
{
    return std::make_unique<QtAudioRecorder>();
}
