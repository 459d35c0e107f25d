// The voice recorder plugin against a private PulseAudio server whose microphone is a
// steady 440 Hz tone: a 10 s recording is 10 s of AAC-LC, mono, 44.1 kHz in MP4,
// without a gap, and the project's own player reads it back. A silent microphone, one
// that is missing, and stopping what never started give no file.

#include "plugins/audio_player_qt.h"
#include "plugins/audio_recorder_gst.h"

#include <QCoro/QCoroTask>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QtTest>
#include <gst/app/gstappsink.h>
#include <gst/gst.h>
#include <optional>

namespace {

// A PulseAudio server of the test's own, reached through its socket only.
class PrivatePulse {
public:
    // `modules`: the lines of its start-up script after the protocol module.
    bool start(const QString& modules)
    {
        const QString binary = QStandardPaths::findExecutable(QStringLiteral("pulseaudio"));
        if (binary.isEmpty() || !m_dir.isValid()) {
            m_why = QStringLiteral("pulseaudio is not installed (scripts/setup installs it)");
            return false;
        }
        const QString script = m_dir.filePath(QStringLiteral("default.pa"));
        QFile file(script);
        if (!file.open(QIODevice::WriteOnly))
            return false;
        file.write(QStringLiteral("load-module module-native-protocol-unix socket=%1 "
                                  "auth-anonymous=1\n%2\n")
                       .arg(socket(), modules)
                       .toUtf8());
        file.close();
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        for (const char* name : {"HOME", "XDG_RUNTIME_DIR", "PULSE_RUNTIME_PATH", "XDG_CONFIG_HOME",
                                 "PULSE_STATE_PATH"})
            env.insert(QString::fromLatin1(name), m_dir.path());
        env.remove(QStringLiteral("PULSE_SERVER"));
        env.remove(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"));
        m_process.setProcessEnvironment(env);
        m_process.setProcessChannelMode(QProcess::MergedChannels);
        m_process.start(binary,
                        {QStringLiteral("-n"), QStringLiteral("-F"), script,
                         QStringLiteral("--daemonize=no"), QStringLiteral("--exit-idle-time=-1"),
                         QStringLiteral("--disable-shm=yes"), QStringLiteral("--use-pid-file=no"),
                         QStringLiteral("--log-target=stderr")});
        const bool up =
            m_process.waitForStarted(5000) &&
            QTest::qWaitFor(
                [&] {
                    return QFile::exists(socket()) || m_process.state() == QProcess::NotRunning;
                },
                10000) &&
            QFile::exists(socket());
        if (!up)
            m_why = QStringLiteral("PulseAudio did not start: ") +
                    QString::fromLocal8Bit(m_process.readAll().right(600));
        return up;
    }
    ~PrivatePulse()
    {
        if (m_process.state() != QProcess::NotRunning) {
            m_process.terminate();
            if (!m_process.waitForFinished(5000))
                m_process.kill();
            m_process.waitForFinished(2000);
        }
    }
    QString socket() const { return m_dir.filePath(QStringLiteral("native")); }
    QString why() const { return m_why; }
    // Points this process's PulseAudio clients (the recorder, the player) here.
    void use() const { qputenv("PULSE_SERVER", ("unix:" + socket()).toUtf8()); }

private:
    QTemporaryDir m_dir;
    QProcess m_process;
    QString m_why;
};

// What a recorded file holds, as GStreamer reads it.
struct Reading {
    QString codec; // "mpeg-4 aac-lc" for AAC-LC in MP4
    int channels = 0;
    int rate = 0;
    double seconds = 0;      // decoded sound
    double longestGapMs = 0; // longest stretch of 10 ms windows without the tone
    double kbitPerSecond = 0;
};

// The file at `path` played as fast as it goes through `elements` into an app sink;
// stopped and freed when this goes.
class FileReader {
public:
    FileReader(const QString& path, const char* elements)
    {
        const QString launch =
            QStringLiteral("filesrc location=\"%1\" ! %2 ! appsink name=s sync=false")
                .arg(path, QString::fromLatin1(elements));
        m_pipeline = gst_parse_launch(launch.toUtf8().constData(), nullptr);
        if (!m_pipeline)
            return;
        m_sink = gst_bin_get_by_name(GST_BIN(m_pipeline), "s");
        gst_element_set_state(m_pipeline, GST_STATE_PLAYING);
    }
    ~FileReader()
    {
        if (!m_pipeline)
            return;
        gst_element_set_state(m_pipeline, GST_STATE_NULL);
        gst_object_unref(m_sink);
        gst_object_unref(m_pipeline);
    }
    FileReader(const FileReader&) = delete;
    FileReader& operator=(const FileReader&) = delete;

    bool started() const { return m_pipeline; }
    // The next sample, for the caller to unref; nullptr at the end or after 5 s without one.
    GstSample* next() { return gst_app_sink_try_pull_sample(GST_APP_SINK(m_sink), 5 * GST_SECOND); }

private:
    GstElement* m_pipeline = nullptr;
    GstElement* m_sink = nullptr;
};

std::optional<Reading> readBack(const QString& path)
{
    Reading reading;
    // The stream as stored.
    {
        FileReader stored(path, "qtdemux");
        if (!stored.started())
            return std::nullopt;
        GstSample* sample = stored.next();
        if (sample) {
            const GstStructure* s = gst_caps_get_structure(gst_sample_get_caps(sample), 0);
            int version = 0;
            gst_structure_get_int(s, "mpegversion", &version);
            const char* profile = gst_structure_get_string(s, "profile");
            reading.codec = QStringLiteral("%1 %2 aac-%3")
                                .arg(QString::fromUtf8(gst_structure_get_name(s)))
                                .arg(version)
                                .arg(QString::fromUtf8(profile ? profile : "?"));
            gst_structure_get_int(s, "channels", &reading.channels);
            gst_structure_get_int(s, "rate", &reading.rate);
            gst_sample_unref(sample);
        }
        if (!sample)
            return std::nullopt;
    }
    // The sound, decoded.
    FileReader decoded(path, "decodebin ! audioconvert ! audio/x-raw,format=F32LE,channels=1");
    if (!decoded.started())
        return std::nullopt;
    QList<float> pcm;
    int rate = 0;
    while (GstSample* sample = decoded.next()) {
        gst_structure_get_int(gst_caps_get_structure(gst_sample_get_caps(sample), 0), "rate",
                              &rate);
        GstMapInfo map;
        GstBuffer* buffer = gst_sample_get_buffer(sample);
        if (gst_buffer_map(buffer, &map, GST_MAP_READ)) {
            const auto* f = reinterpret_cast<const float*>(map.data);
            pcm.append(QList<float>(f, f + map.size / sizeof(float)));
            gst_buffer_unmap(buffer, &map);
        }
        gst_sample_unref(sample);
    }
    if (rate <= 0 || pcm.isEmpty())
        return std::nullopt;
    reading.seconds = double(pcm.size()) / rate;
    reading.kbitPerSecond = QFileInfo(path).size() * 8.0 / reading.seconds / 1000.0;
    // A tone is there when a 10 ms window carries a tenth of the tone's usual level.
    const int window = rate / 100;
    QList<double> levels;
    for (qsizetype at = 0; at + window <= pcm.size(); at += window) {
        double sum = 0;
        for (int i = 0; i < window; ++i)
            sum += double(pcm[at + i]) * pcm[at + i];
        levels.append(std::sqrt(sum / window));
    }
    QList<double> sorted = levels;
    std::sort(sorted.begin(), sorted.end());
    const double usual = sorted.value(sorted.size() / 2);
    int run = 0;
    int longest = 0;
    for (double level : levels) {
        run = level < usual / 10 ? run + 1 : 0;
        longest = std::max(longest, run);
    }
    reading.longestGapMs = longest * 10.0;
    return reading;
}

// The duration the project's player reports for the file, in ms; -1 when it says none.
qint64 playerDuration(const QString& path)
{
    auto player = QtAudioPlayerPlugin().createPlayer();
    qint64 duration = -1;
    player->onDurationChanged = [&duration](qint64 ms) {
        if (ms > 0)
            duration = ms;
    };
    player->setSource(path);
    player->play();
    (void)QTest::qWaitFor([&] { return duration > 0; }, 10000);
    player->stop();
    return duration;
}

} // namespace

class AudioRecorderTest : public QObject {
    Q_OBJECT

private slots:
    void initTestCase() { gst_init(nullptr, nullptr); }

    void stopWithoutRecordingGivesNothing()
    {
        auto recorder = GstAudioRecorderPlugin().createRecorder();
        QVERIFY(!recorder->isRecording());
        QVERIFY(!QCoro::waitFor(recorder->stop()));
    }

    // Every sample of ten seconds of a tone, as the voice messages ask for it.
    void recordsTenSecondsOfTone()
    {
        PrivatePulse pulse;
        if (!pulse.start(QStringLiteral("load-module module-null-sink sink_name=out\n"
                                        "load-module module-sine-source source_name=tone "
                                        "rate=44100 frequency=440\n"
                                        "set-default-source tone\nset-default-sink out")))
            QSKIP(qPrintable(pulse.why()));
        pulse.use();
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("voice_1.m4a"));
        auto recorder = GstAudioRecorderPlugin().createRecorder();
        QVERIFY(QCoro::waitFor(recorder->start(path, RecordConfig{})));
        QElapsedTimer clock;
        clock.start();
        QVERIFY(recorder->isRecording());
        // The length of the recording, not a wait for a result.
        (void)QTest::qWaitFor([&] { return clock.elapsed() >= 10000; }, 20000);
        const double asked = clock.elapsed() / 1000.0;
        const std::optional<QString> written = QCoro::waitFor(recorder->stop());
        QVERIFY(written);
        QCOMPARE(*written, path);
        QVERIFY(!recorder->isRecording());

        const std::optional<Reading> r = readBack(path);
        QVERIFY(r);
        const qint64 played = playerDuration(path);
        qInfo().noquote() << QStringLiteral("recorded %1 s: %2 s decoded, player %3 ms, %4, %5 "
                                            "channel(s), %6 Hz, %7 kbit/s, longest gap %8 ms")
                                 .arg(asked, 0, 'f', 3)
                                 .arg(r->seconds, 0, 'f', 3)
                                 .arg(played)
                                 .arg(r->codec)
                                 .arg(r->channels)
                                 .arg(r->rate)
                                 .arg(r->kbitPerSecond, 0, 'f', 1)
                                 .arg(r->longestGapMs);
        QCOMPARE(r->codec, QStringLiteral("audio/mpeg 4 aac-lc"));
        QCOMPARE(r->channels, 1);
        QCOMPARE(r->rate, 44100);
        // As long as the recording ran (ten seconds, and what a busy machine adds).
        QVERIFY2(std::abs(r->seconds - asked) <= 0.1, qPrintable(QString::number(r->seconds)));
        QVERIFY2(r->longestGapMs <= 50, qPrintable(QString::number(r->longestGapMs)));
        // 128 kbit/s, give or take what the container and the encoder's pace add.
        QVERIFY2(r->kbitPerSecond > 100 && r->kbitPerSecond < 150,
                 qPrintable(QString::number(r->kbitPerSecond)));
        QVERIFY2(std::abs(played / 1000.0 - asked) <= 0.1, qPrintable(QString::number(played)));
    }

    // A microphone that hears nothing, or none at all: nothing to upload, and no file
    // left behind.
    void noSoundGivesNoFile_data()
    {
        QTest::addColumn<QString>("modules");
        QTest::newRow("silent microphone")
            << QStringLiteral("load-module module-null-sink sink_name=out\n"
                              "set-default-source out.monitor\nset-default-sink out");
        QTest::newRow("no microphone") << QString();
    }

    void noSoundGivesNoFile()
    {
        QFETCH(QString, modules);
        PrivatePulse pulse;
        if (!pulse.start(modules))
            QSKIP(qPrintable(pulse.why()));
        pulse.use();
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("voice_2.m4a"));
        auto recorder = GstAudioRecorderPlugin().createRecorder();
        if (QCoro::waitFor(recorder->start(path, RecordConfig{}))) {
            QElapsedTimer clock;
            clock.start();
            (void)QTest::qWaitFor([&] { return clock.elapsed() >= 1500; }, 5000);
            QVERIFY(!QCoro::waitFor(recorder->stop()));
        }
        QVERIFY(!recorder->isRecording());
        QVERIFY(!QFile::exists(path));
    }
};

QTEST_MAIN(AudioRecorderTest)
#include "test_audio_recorder.moc"
