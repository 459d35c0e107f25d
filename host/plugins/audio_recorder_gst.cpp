#include "audio_recorder_gst.h"

#include <QCoro/QCoroSignal>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QObject>
#include <QPointer>
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <gst/gst.h>
#include <memory>
#include <mutex>

namespace {

using namespace std::chrono_literals;

// Draining the encoder into a finished file takes a moment; beyond this the recording
// is taken to have failed.
constexpr auto finishTimeout = 10s;
// How long the sound captured before the stop may take to reach the encoder.
// (A sound server may hand it over in bursts of up to a couple of seconds.)
constexpr auto catchUpTimeout = 3s;
// What the microphone's buffer holds, in microseconds.
constexpr qint64 captureBufferUs = 4'000'000;

// Tells the recorder, on its own thread, that something happened on the pipeline.
class Wakeup : public QObject {
    Q_OBJECT
signals:
    void woken();
};

// What the pipeline's threads report, read by the recorder on its thread.
struct Progress {
    std::mutex mutex;
    bool ended = false; // the end of the stream reached the file
    QString error;      // the first error, empty while there is none
    int rate = 44100;
    // When the sound's time zero was, on this computer's steady clock.
    std::chrono::steady_clock::time_point since;
    std::condition_variable due; // the stop came, or the pipeline closes
    bool closing = false;
    GstClockTime lastEnd = GST_CLOCK_TIME_NONE; // running time the sound reached
    GstClockTime stopAt = GST_CLOCK_TIME_NONE;  // where the recording ends
    quint64 samples = 0;
    int peak = 0; // largest sample seen, 0 for silence
    QPointer<Wakeup> wakeup;

    void wake()
    {
        QMetaObject::invokeMethod(
            wakeup.data(),
            [w = wakeup] {
                if (w)
                    emit w->woken();
            },
            Qt::QueuedConnection);
    }
};

GstElement* make(const char* factory)
{
    return gst_element_factory_make(factory, nullptr);
}

void ensureGstreamer()
{
    if (!gst_is_initialized())
        gst_init(nullptr, nullptr);
}

// The system's default microphone: PulseAudio (or PipeWire's) where it runs, else
// ALSA's default device.
GstElement* microphone()
{
    for (const char* factory : {"pulsesrc", "alsasrc"}) {
        GstElement* source = make(factory);
        if (!source)
            continue;
        if (gst_element_set_state(source, GST_STATE_READY) == GST_STATE_CHANGE_SUCCESS) {
            gst_element_set_state(source, GST_STATE_NULL);
            // Room for seconds of sound: a microphone (or sound server) that hands it
            // over in large bursts must not overflow a short buffer, which drops sound.
            g_object_set(source, "buffer-time", gint64(captureBufferUs), nullptr);
            return source;
        }
        gst_element_set_state(source, GST_STATE_NULL);
        gst_object_unref(source);
    }
    return nullptr;
}

// An AAC-LC encoder at `bitRate`: FFmpeg's, or VisualOn's.
GstElement* aacEncoder(int bitRate)
{
    for (const char* factory : {"avenc_aac", "voaacenc"}) {
        if (GstElement* encoder = make(factory)) {
            g_object_set(encoder, "bitrate", bitRate, nullptr);
            return encoder;
        }
    }
    return nullptr;
}

GstPadProbeReturn onSound(GstPad*, GstPadProbeInfo* info, gpointer data)
{
    auto* progress = static_cast<Progress*>(data);
    GstBuffer* buffer = GST_PAD_PROBE_INFO_BUFFER(info);
    if (!buffer || !GST_BUFFER_PTS_IS_VALID(buffer))
        return GST_PAD_PROBE_OK;
    const GstClockTime start = GST_BUFFER_PTS(buffer);
    const GstClockTime fullEnd =
        start + (GST_BUFFER_DURATION_IS_VALID(buffer) ? GST_BUFFER_DURATION(buffer) : 0);
    GstClockTime stopAt;
    int rate;
    {
        // Sound handed over ahead of its time (a sound server's burst) waits for it, so
        // a stop meanwhile still cuts it where the user stopped. This thread feeds only
        // the encoder; the microphone's own buffer goes on filling.
        std::unique_lock lock(progress->mutex);
        progress->due.wait_until(lock, progress->since + std::chrono::nanoseconds(fullEnd), [&] {
            return progress->closing || GST_CLOCK_TIME_IS_VALID(progress->stopAt);
        });
        stopAt = progress->stopAt;
        rate = progress->rate;
    }
    // Sound from after the stop is not part of the recording; a buffer that spans the
    // stop keeps its part before it.
    if (GST_CLOCK_TIME_IS_VALID(stopAt)) {
        if (start >= stopAt)
            return GST_PAD_PROBE_DROP;
        const gsize keep = gsize(gst_util_uint64_scale(stopAt - start, rate, GST_SECOND)) * 2;
        if (keep < gst_buffer_get_size(buffer)) {
            buffer = gst_buffer_make_writable(buffer);
            gst_buffer_resize(buffer, 0, gssize(keep));
            GST_BUFFER_DURATION(buffer) = stopAt - start;
            GST_PAD_PROBE_INFO_DATA(info) = buffer;
        }
    }
    int peak = 0;
    gsize samples = 0;
    GstMapInfo map;
    if (gst_buffer_map(buffer, &map, GST_MAP_READ)) {
        // Signed 16-bit mono, as the caps before this pad fix it.
        samples = map.size / 2;
        const auto* pcm = reinterpret_cast<const gint16*>(map.data);
        for (gsize i = 0; i < samples; ++i)
            peak = std::max(peak, std::abs(int(pcm[i])));
        gst_buffer_unmap(buffer, &map);
    }
    const GstClockTime end =
        start + (GST_BUFFER_DURATION_IS_VALID(buffer)
                     ? GST_BUFFER_DURATION(buffer)
                     : gst_util_uint64_scale(samples, GST_SECOND, std::max(rate, 1)));
    std::lock_guard lock(progress->mutex);
    progress->samples += samples;
    progress->peak = std::max(progress->peak, peak);
    progress->lastEnd = end;
    if (GST_CLOCK_TIME_IS_VALID(progress->stopAt) && end >= progress->stopAt)
        progress->wake();
    return GST_PAD_PROBE_OK;
}

GstBusSyncReply onMessage(GstBus*, GstMessage* message, gpointer data)
{
    auto* progress = static_cast<Progress*>(data);
    switch (GST_MESSAGE_TYPE(message)) {
    case GST_MESSAGE_EOS: {
        std::lock_guard lock(progress->mutex);
        progress->ended = true;
        progress->wake();
        break;
    }
    case GST_MESSAGE_ERROR: {
        GError* error = nullptr;
        gst_message_parse_error(message, &error, nullptr);
        std::lock_guard lock(progress->mutex);
        if (progress->error.isEmpty())
            progress->error = QString::fromUtf8(error ? error->message : "error");
        g_clear_error(&error);
        progress->wake();
        break;
    }
    default:
        break;
    }
    gst_message_unref(message);
    return GST_BUS_DROP;
}

class GstAudioRecorder : public AudioRecorder {
public:
    ~GstAudioRecorder() override { cancel(); }

    QCoro::Task<bool> hasPermission() override
    {
        // The desktop asks nobody; a missing microphone shows when recording starts.
        co_return true;
    }

    QCoro::Task<bool> start(QString path, RecordConfig config) override
    {
        if (m_pipeline)
            co_return false;
        ensureGstreamer();
        if (!build(path, config)) {
            teardown();
            co_return false;
        }
        m_path = path;
        if (gst_element_set_state(m_pipeline, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE) {
            discard();
            co_return false;
        }
        {
            // The sound's time starts as the pipeline has started playing.
            std::lock_guard lock(m_progress->mutex);
            m_progress->since = std::chrono::steady_clock::now();
        }
        // A missing or refused microphone fails while the pipeline starts. Its sound
        // may take a moment to come (the sink plays once it does); its time counts
        // from here all the same.
        if (!errorText().isEmpty()) {
            discard();
            co_return false;
        }
        co_return true;
    }

    QCoro::Task<std::optional<QString>> stop() override
    {
        if (!m_pipeline || m_stopping)
            co_return std::nullopt;
        m_stopping = true;
        GstElement* pipeline = m_pipeline;
        // Everything heard until now is kept, and nothing after: wait for the sound
        // captured before this moment to reach the encoder, then end the stream.
        // The time since the start on this computer's steady clock, not the pipeline's:
        // a sound server's clock runs ahead and behind by the bursts it hands over.
        const GstClockTime now = GstClockTime(
            std::chrono::nanoseconds(std::chrono::steady_clock::now() - m_progress->since).count());
        {
            {
                std::lock_guard lock(m_progress->mutex);
                m_progress->stopAt = now;
            }
            m_progress->due.notify_all();
            co_await waitUntil(
                [now](const Progress& p) {
                    return !p.error.isEmpty() || !GST_CLOCK_TIME_IS_VALID(p.lastEnd) ||
                           p.lastEnd >= now;
                },
                catchUpTimeout);
        }
        if (m_pipeline != pipeline)
            co_return std::nullopt;
        gst_element_send_event(pipeline, gst_event_new_eos());
        const bool ended = co_await waitUntil(
            [](const Progress& p) { return p.ended || !p.error.isEmpty(); }, finishTimeout);
        if (m_pipeline != pipeline)
            co_return std::nullopt;
        bool finished = false;
        {
            std::lock_guard lock(m_progress->mutex);
            finished = ended && m_progress->ended && m_progress->error.isEmpty() &&
                       m_progress->samples > 0 && m_progress->peak > 0;
        }
        const QString path = m_path;
        if (!finished) {
            // No sound, or no finished file: nothing to send.
            discard();
            co_return std::nullopt;
        }
        teardown();
        if (!QFileInfo(path).isFile() || QFileInfo(path).size() == 0)
            co_return std::nullopt;
        co_return path;
    }

    void cancel() override
    {
        if (m_pipeline)
            teardown();
    }

    bool isRecording() const override { return m_pipeline && !m_stopping; }

private:
    bool build(const QString& path, const RecordConfig& config)
    {
        m_progress = std::make_shared<Progress>();
        m_wakeup = std::make_unique<Wakeup>();
        m_progress->wakeup = m_wakeup.get();
        m_progress->rate = config.sampleRate;

        GstElement* source = microphone();
        GstElement* queue = make("queue");
        GstElement* convert = make("audioconvert");
        GstElement* resample = make("audioresample");
        GstElement* raw = make("capsfilter");
        GstElement* toEncoder = make("audioconvert");
        GstElement* encoder = aacEncoder(config.bitRate);
        GstElement* mux = make("mp4mux");
        GstElement* sink = make("filesink");
        GstElement* elements[] = {source,    queue,   convert, resample, raw,
                                  toEncoder, encoder, mux,     sink};
        const bool all = std::all_of(std::begin(elements), std::end(elements),
                                     [](GstElement* e) { return e != nullptr; });
        if (!all) {
            for (GstElement* e : elements) {
                if (e)
                    gst_object_unref(e);
            }
            return false;
        }
        m_pipeline = gst_pipeline_new("voice-recorder");
        for (GstElement* e : elements)
            gst_bin_add(GST_BIN(m_pipeline), e);

        // The capture is kept apart from the encoder: a slow moment there never makes
        // the microphone drop sound.
        g_object_set(queue, "max-size-buffers", 0u, "max-size-bytes", 0u, "max-size-time",
                     guint64(5 * GST_SECOND), nullptr);
        GstCaps* caps = gst_caps_new_simple("audio/x-raw", "format", G_TYPE_STRING, "S16LE", "rate",
                                            G_TYPE_INT, config.sampleRate, "channels", G_TYPE_INT,
                                            config.numChannels, nullptr);
        g_object_set(raw, "caps", caps, nullptr);
        gst_caps_unref(caps);
        const QByteArray location = QFile::encodeName(path);
        g_object_set(sink, "location", location.constData(), nullptr);

        if (!gst_element_link_many(source, queue, convert, resample, raw, toEncoder, encoder, mux,
                                   sink, nullptr))
            return false;

        GstPad* pad = gst_element_get_static_pad(raw, "src");
        gst_pad_add_probe(pad, GST_PAD_PROBE_TYPE_BUFFER, onSound, m_progress.get(), nullptr);
        gst_object_unref(pad);
        GstBus* bus = gst_element_get_bus(m_pipeline);
        gst_bus_set_sync_handler(bus, onMessage, m_progress.get(), nullptr);
        gst_object_unref(bus);
        return true;
    }

    // Waits on the recorder's thread until `done` holds or `timeout` passes; whether it
    // holds.
    template <class Done> QCoro::Task<bool> waitUntil(Done done, std::chrono::milliseconds timeout)
    {
        std::shared_ptr<Progress> progress = m_progress;
        QPointer<Wakeup> wakeup = m_wakeup.get();
        QElapsedTimer clock;
        clock.start();
        while (true) {
            {
                std::lock_guard lock(progress->mutex);
                if (done(*progress))
                    co_return true;
            }
            const auto left = timeout - std::chrono::milliseconds(clock.elapsed());
            if (left <= 0ms || !wakeup)
                co_return false;
            co_await qCoro(wakeup.data(), &Wakeup::woken, left);
            if (!wakeup)
                co_return false;
        }
    }

    QString errorText() const
    {
        std::lock_guard lock(m_progress->mutex);
        return m_progress->error;
    }

    // Ends the pipeline; its threads are gone when this returns.
    void teardown()
    {
        if (m_pipeline) {
            {
                std::lock_guard lock(m_progress->mutex);
                m_progress->closing = true;
            }
            m_progress->due.notify_all();
            gst_element_set_state(m_pipeline, GST_STATE_NULL);
            GstBus* bus = gst_element_get_bus(m_pipeline);
            gst_bus_set_sync_handler(bus, nullptr, nullptr, nullptr);
            gst_object_unref(bus);
            gst_object_unref(m_pipeline);
            m_pipeline = nullptr;
        }
        m_stopping = false;
        m_wakeup.reset();
    }

    // Ends the pipeline and removes what it wrote: an unfinished file is no recording.
    void discard()
    {
        teardown();
        if (!m_path.isEmpty())
            QFile::remove(m_path);
    }

    GstElement* m_pipeline = nullptr;
    std::shared_ptr<Progress> m_progress;
    std::unique_ptr<Wakeup> m_wakeup;
    QString m_path;
    bool m_stopping = false;
};

} // namespace

std::unique_ptr<AudioRecorder> GstAudioRecorderPlugin::createRecorder()
{
    return std::make_unique<GstAudioRecorder>();
}

#include "audio_recorder_gst.moc"
