/*
 * Provides the WebRTC plugin on GStreamer. initialize() starts the library and checks that every
 * element factory named in requiredElements() exists, and records why not in m_lastError. The
 * device lists come from a GStreamer device monitor, and the media switches and settings are read
 * from the environment and QSettings.
 */
#include "webrtc_gst_plugin.h"

#include <QSettings>
#include <gst/gst.h>

namespace {

// Returns the display names of the capture devices in one GStreamer device class, or an empty list
// when the monitor cannot start. GStreamer is started here as well, since a listing may come
// before initialize().
QStringList devices(const char* deviceClass)
{
    if (!gst_is_initialized())
        gst_init(nullptr, nullptr);
    QStringList names;
    GstDeviceMonitor* monitor = gst_device_monitor_new();
    gst_device_monitor_add_filter(monitor, deviceClass, nullptr);
    if (gst_device_monitor_start(monitor)) {
        GList* list = gst_device_monitor_get_devices(monitor);
        for (GList* l = list; l; l = l->next) {
            auto* device = GST_DEVICE(l->data);
            gchar* klass = gst_device_get_device_class(device);
            // Devices whose class string contains "Monitor" are left out; a device with a null
            // class is kept.
            if (!(klass && g_strrstr(klass, "Monitor"))) {
                gchar* name = gst_device_get_display_name(device);
                names << QString::fromUtf8(name);
                g_free(name);
            }
            g_free(klass);
            // Each list entry carries its own reference, which is released here before the list
            // itself is freed.
            gst_object_unref(device);
        }
        g_list_free(list);
        gst_device_monitor_stop(monitor);
    }
    gst_object_unref(monitor);
    return names;
}

} // namespace

QStringList GstWebRtcPlugin::requiredElements()
{
    return {QStringLiteral("webrtcbin"),     QStringLiteral("nicesrc"),
            QStringLiteral("nicesink"),      QStringLiteral("dtlssrtpenc"),
            QStringLiteral("srtpenc"),       QStringLiteral("vp8enc"),
            QStringLiteral("vp8dec"),        QStringLiteral("rtpvp8pay"),
            QStringLiteral("rtpvp8depay"),   QStringLiteral("opusenc"),
            QStringLiteral("opusdec"),       QStringLiteral("rtpopuspay"),
            QStringLiteral("rtpopusdepay"),  QStringLiteral("videoconvert"),
            QStringLiteral("videoscale"),    QStringLiteral("videorate"),
            QStringLiteral("videobalance"),  QStringLiteral("audioconvert"),
            QStringLiteral("audioresample"), QStringLiteral("volume"),
            QStringLiteral("appsrc"),        QStringLiteral("appsink"),
            QStringLiteral("videotestsrc"),  QStringLiteral("audiotestsrc")};
}

bool GstWebRtcPlugin::initialize()
{
    GError* error = nullptr;
    // gst_init_check reports the reason in error instead of ending the process; a library that is
    // already started skips the check entirely.
    if (!gst_is_initialized() && !gst_init_check(nullptr, nullptr, &error)) {
        m_lastError = QStringLiteral("GStreamer cannot start: %1")
                          .arg(QString::fromUtf8(error ? error->message : "unknown error"));
        if (error)
            g_error_free(error);
        return false;
    }
    QStringList missing;
    for (const QString& name : requiredElements()) {
        // A found factory comes back as a new reference, so it is dropped at once; only whether it
        // exists matters.
        GstElementFactory* factory = gst_element_factory_find(name.toUtf8().constData());
        if (factory)
            gst_object_unref(factory);
        else
            missing << name;
    }
    // All missing names are gathered first so that one message lists them together, e.g. "vp8enc,
    // opusenc".
    if (!missing.isEmpty()) {
        m_lastError = QStringLiteral("GStreamer elements missing for calls: %1 (install "
                                     "gstreamer1.0-plugins-good, -bad and gstreamer1.0-nice)")
                          .arg(missing.join(QStringLiteral(", ")));
        return false;
    }
    m_lastError.clear();
    return true;
}

QStringList GstWebRtcPlugin::videoDevices()
{
    return devices("Video/Source");
}

QStringList GstWebRtcPlugin::audioDevices()
{
    return devices("Audio/Source");
}

bool GstWebRtcPlugin::useTestMedia() const
{
    return qEnvironmentVariable("QUORRA_MEDIA") == QLatin1String("test");
}

bool GstWebRtcPlugin::loopbackIceOnly() const
{
    return qEnvironmentVariable("QUORRA_ICE") == QLatin1String("loopback");
}

QString GstWebRtcPlugin::setting(const QString& key, const QString& defaultValue) const
{
    return QSettings().value(key, defaultValue).toString();
}
