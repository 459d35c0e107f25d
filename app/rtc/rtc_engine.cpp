/*
 * Provides the process-wide GStreamer setup and small helpers for the WebRTC layer.
 * ensureGstreamer initialises GStreamer once through call_once and records the system clock's time
 * as the base time shared by every pipeline. useSharedClock and makeElement call ensureGstreamer
 * first, so that base time exists before anything uses it. The off-thread variant runs the same
 * initialisation on a pool thread and awaits its completion through a QFuture.
 */
#include "rtc/rtc_internal.h"

#include <QCoreApplication>
#include <QCoro/QCoroFuture>
#include <QFuture>
#include <QMetaObject>
#include <QPromise>
#include <QThreadPool>
#include <QUuid>
#include <plugins/plugin_registry.h>
#include <plugins/webrtc_plugin.h>

namespace rtcinternal {

namespace {
GstClockTime sharedBaseTime = GST_CLOCK_TIME_NONE;
std::once_flag initOnce;
std::atomic<bool> initDone{false};
} // namespace

void ensureGstreamer()
{
    std::call_once(initOnce, [] {
        if (!gst_is_initialized())
            gst_init(nullptr, nullptr);
        GstClock* clock = gst_system_clock_obtain();
        // This value is read once and never changes, so every pipeline counts running time from
        // the same instant.
        sharedBaseTime = gst_clock_get_time(clock);
        gst_object_unref(clock);
        initDone = true;
    });
}

QCoro::Task<void> ensureGstreamerOffThread()
{
    // The initDone check avoids starting a pool task after initialisation. Callers that race in
    // before then are serialised by call_once.
    if (initDone)
        co_return;
    auto promise = std::make_shared<QPromise<void>>();
    QFuture<void> done = promise->future();
    promise->start();
    // The shared_ptr copy keeps the promise alive in the task until finish() runs.
    QThreadPool::globalInstance()->start([promise] {
        ensureGstreamer();
        promise->finish();
    });
    co_await done;
}

void useSharedClock(GstElement* pipeline)
{
    ensureGstreamer();
    GstClock* clock = gst_system_clock_obtain();
    gst_pipeline_use_clock(GST_PIPELINE(pipeline), clock);
    gst_object_unref(clock);
    gst_element_set_base_time(pipeline, sharedBaseTime);
    // Keep the base time across state changes (a camera switch restarts a capture).
    gst_element_set_start_time(pipeline, GST_CLOCK_TIME_NONE);
}

bool useTestMedia()
{
    auto* p = plugin<WebRtcPlugin>();
    // This returns false when no WebRTC plugin is registered.
    return p && p->useTestMedia();
}

bool loopbackIceOnly()
{
    auto* p = plugin<WebRtcPlugin>();
    return p && p->loopbackIceOnly();
}

void postToQt(std::function<void()> fn)
{
    // Without a QCoreApplication, fn is dropped and never runs.
    if (auto* app = QCoreApplication::instance())
        QMetaObject::invokeMethod(app, std::move(fn), Qt::QueuedConnection);
}

QString newId()
{
    return QUuid::createUuid().toString(QUuid::WithoutBraces);
}

GstElement* makeElement(const char* factory, const char* name)
{
    ensureGstreamer();
    GstElement* e = gst_element_factory_make(factory, name);
    if (!e)
        throw RtcError(QStringLiteral("GStreamer element \"%1\" is not available")
                           .arg(QString::fromUtf8(factory)));
    return e;
}

// Frees both the GError and the debug string, returning, for example, "message (debug detail)".
QString errorText(GstMessage* message)
{
    GError* error = nullptr;
    gchar* debug = nullptr;
    gst_message_parse_error(message, &error, &debug);
    QString text = error ? QString::fromUtf8(error->message) : QStringLiteral("unknown error");
    if (debug)
        text += QStringLiteral(" (%1)").arg(QString::fromUtf8(debug));
    if (error)
        g_error_free(error);
    g_free(debug);
    return text;
}

} // namespace rtcinternal
