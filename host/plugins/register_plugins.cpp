/*
 * Creates one instance of each host plugin and registers it in the PluginRegistry under its
 * interface type and a string key. The calls must keep the order listed below.
 */
#include "register_plugins.h"

#include "audio_player_qt.h"
#include "audio_recorder_gst.h"
#include "desktop_plugins.h"
#include "settings_preference_store.h"
#include "sqlite_database.h"
#include "webrtc_gst_plugin.h"

#include <plugins/plugin_registry.h>

void registerHostPlugins()
{
    auto& registry = PluginRegistry::instance();
    // Order matters: it is the registration order the host promises. The keys are
    // the plugins' names without their platform suffix.
    // 1 audio player, 2 file picker, 3 file selector, 4 WebRTC, 5 open file,
    // 6 audio recorder, 7 screen information, 8 preference store, 9 SQLite,
    // 10 tray icon, 11 window manager.
    registry.registerPlugin<AudioPlayerPlugin>(QStringLiteral("AudioplayersPlugin"),
                                               std::make_shared<QtAudioPlayerPlugin>());
    registry.registerPlugin<FilePickerPlugin>(QStringLiteral("FilePickerPlugin"),
                                              std::make_shared<QtFilePickerPlugin>());
    registry.registerPlugin<FileSelectorPlugin>(QStringLiteral("FileSelectorPlugin"),
                                                std::make_shared<QtFileSelectorPlugin>());
    registry.registerPlugin<WebRtcPlugin>(QStringLiteral("FlutterWebRTCPlugin"),
                                          std::make_shared<GstWebRtcPlugin>());
    registry.registerPlugin<OpenFilePlugin>(QStringLiteral("OpenFilePlugin"),
                                            std::make_shared<QtOpenFilePlugin>());
    // The recorder registered under "RecordPlugin" is GstAudioRecorderPlugin, from
    // audio_recorder_gst.h.
    registry.registerPlugin<AudioRecorderPlugin>(QStringLiteral("RecordPlugin"),
                                                 std::make_shared<GstAudioRecorderPlugin>());
    registry.registerPlugin<ScreenInfoPlugin>(QStringLiteral("ScreenRetrieverPlugin"),
                                              std::make_shared<QtScreenInfoPlugin>());
    // The default constructor is used, so preferences go to QSettings' default location for
    // "Quorra"/"quorra" rather than to an INI file.
    registry.registerPlugin<PreferenceStore>(QStringLiteral("SharedPreferencesPlugin"),
                                             std::make_shared<SettingsPreferenceStore>());
    // The instance is a NativeSqlitePlugin, whose openDatabase opens a connection and migrates it
    // to the requested schema version before returning it.
    registry.registerPlugin<SqlitePlugin>(QStringLiteral("SqflitePlugin"),
                                          std::make_shared<NativeSqlitePlugin>());
    // Registering creates no tray icon; the plugin makes one only on its first setToolTip.
    registry.registerPlugin<TrayIconPlugin>(QStringLiteral("TrayManagerPlugin"),
                                            std::make_shared<QtTrayIconPlugin>());
    registry.registerPlugin<WindowManagerPlugin>(QStringLiteral("WindowManagerPlugin"),
                                                 std::make_shared<QtWindowManagerPlugin>());
}
