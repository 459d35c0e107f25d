/*
 * While the object lives, every GStreamer device provider is ranked NONE and QUORRA_MEDIA is
 * unset. The destructor restores each provider's saved rank and the saved variable.
 */
#include "no_capture_devices.h"

#include <gst/gst.h>

NoCaptureDevices::NoCaptureDevices() : m_media(qgetenv("QUORRA_MEDIA"))
{
    qunsetenv("QUORRA_MEDIA");
    if (!gst_is_initialized())
        gst_init(nullptr, nullptr);
    // The device monitor only asks providers ranked above NONE.
    GList* factories = gst_device_provider_factory_list_get_device_providers(GST_RANK_NONE);
    for (GList* l = factories; l; l = l->next) {
        auto* feature = GST_PLUGIN_FEATURE(l->data);
        m_ranks.append({feature, gst_plugin_feature_get_rank(feature)});
        gst_plugin_feature_set_rank(feature, GST_RANK_NONE);
    }
    gst_plugin_feature_list_free(factories);
}

NoCaptureDevices::~NoCaptureDevices()
{
    for (const auto& [feature, rank] : m_ranks)
        gst_plugin_feature_set_rank(GST_PLUGIN_FEATURE(feature), rank);
    // A null saved value means the variable was unset to begin with, so it stays unset.
    if (!m_media.isNull())
        qputenv("QUORRA_MEDIA", m_media);
}
