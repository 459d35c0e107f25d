#include "audio_recorder_qt.h"

#include <QAudioDevice>
#include <QAudioInput>
#include <QEventLoop>
#include <QFileInfo>
#include <QMediaCaptureSession>
#include <QMediaDevices>
#include <QMediaFormat>
#include <QMediaRecorder>
#include <QTimer>
#include <QUrl>

namespace {

class QtAudioRecorder : public AudioRecorder {
public:
    QtAudioRecorder()
    {
        m_session.setRecorder(&m_recorder);
        QMediaFormat format(QMediaFormat::MPEG4);
        format.setAudioCodec(QMediaFormat::AudioCodec::AAC);
        m_recorder.setMediaFormat(format);
        m_recorder.setAudioBitRate(128000);
        m_recorder.setAudioSampleRate(44100);
        m_recorder.setAudioChannelCount(1);
        m_recorder.setEncodingMode(QMediaRecorder::ConstantBitRateEncoding);
    }
    ~QtAudioRecorder() override { cancel(); }

    bool hasPermission() override { return !QMediaDevices::audioInputs().isEmpty(); }

    bool start(const QString& path) override
    {
        if (isRecording() || !hasPermission())
            return false;
        m_input = std::make_unique<QAudioInput>(QMediaDevices::defaultAudioInput());
        m_session.setAudioInput(m_input.get());
        m_path = path;
        m_recorder.setOutputLocation(QUrl::fromLocalFile(path));
        m_recorder.record();
        return m_recorder.recorderState() == QMediaRecorder::RecordingState &&
               m_recorder.error() == QMediaRecorder::NoError;
    }

    std::optional<QString> stop() override
    {
        if (!isRecording())
            return std::nullopt;
        finish();
        const QFileInfo file(m_path);
        if (m_recorder.error() != QMediaRecorder::NoError || !file.isFile() || file.size() == 0)
            return std::nullopt;
        return file.absoluteFilePath();
    }

    // Drops the recording without waiting for the file.
    void cancel() override
    {
        if (!isRecording())
            return;
        m_recorder.stop();
        m_session.setAudioInput(nullptr);
        m_input.reset();
    }

    bool isRecording() const override
    {
        return m_recorder.recorderState() != QMediaRecorder::StoppedState;
    }

private:
    // The file is complete only once the recorder reports it stopped; wait for that,
    // bounded, so a stuck pipeline cannot hang the caller.
    void finish()
    {
        QEventLoop loop;
        QObject::connect(&m_recorder, &QMediaRecorder::recorderStateChanged, &loop,
                         [&loop](QMediaRecorder::RecorderState state) {
                             if (state == QMediaRecorder::StoppedState)
                                 loop.quit();
                         });
        QTimer::singleShot(3000, &loop, &QEventLoop::quit);
        m_recorder.stop();
        if (isRecording())
            loop.exec();
        m_session.setAudioInput(nullptr);
        m_input.reset();
    }

    QMediaCaptureSession m_session;
    QMediaRecorder m_recorder;
    std::unique_ptr<QAudioInput> m_input;
    QString m_path;
};

} // namespace

std::unique_ptr<AudioRecorder> QtAudioRecorderPlugin::createRecorder()
{
    return std::make_unique<QtAudioRecorder>();
}
