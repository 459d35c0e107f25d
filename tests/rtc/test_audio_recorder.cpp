// The microphone plugin on QMediaRecorder: a recording with the voice-message settings
// gives an MPEG-4 audio file; stopping what never started gives nothing. Machines
// without a microphone (CI) check only the latter.

#include "plugins/audio_recorder_qt.h"

#include <QAudioDevice>
#include <QCoro/QCoroTask>
#include <QFile>
#include <QMediaDevices>
#include <QTemporaryDir>
#include <QtTest>

class AudioRecorderTest : public QObject {
    Q_OBJECT

private slots:
    void stopWithoutRecordingGivesNothing()
    {
        auto recorder = QtAudioRecorderPlugin().createRecorder();
        QVERIFY(!recorder->isRecording());
        QVERIFY(!QCoro::waitFor(recorder->stop()));
        QCOMPARE(QCoro::waitFor(recorder->hasPermission()),
                 !QMediaDevices::defaultAudioInput().isNull());
    }

    void recordsAnMpeg4AudioFile()
    {
        if (QMediaDevices::defaultAudioInput().isNull())
            QSKIP("no microphone on this machine");
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("voice_1.m4a"));
        auto recorder = QtAudioRecorderPlugin().createRecorder();
        QVERIFY(QCoro::waitFor(recorder->start(path, RecordConfig{})));
        QVERIFY(recorder->isRecording());
        QTest::qWait(1200);
        const auto written = QCoro::waitFor(recorder->stop());
        QVERIFY(written);
        QFile file(*written);
        QVERIFY(file.open(QIODevice::ReadOnly));
        QVERIFY(file.size() > 1000);
        QCOMPARE(file.read(8).mid(4), QByteArray("ftyp"));
    }
};

QTEST_MAIN(AudioRecorderTest)
#include "test_audio_recorder.moc"
