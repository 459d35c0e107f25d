// The desktop program: the eleven plugins in their order, the main window's title,
// content and initial place, and that closing it ends the program.

#include "app_delegate.h"
#include "main.h"
#include "main_window.h"
#include "plugins/register_plugins.h"

#include <QApplication>
#include <QScreen>
#include <QtTest>
#include <plugins/audio_player_plugin.h>
#include <plugins/audio_recorder_plugin.h>
#include <plugins/file_picker_plugin.h>
#include <plugins/file_selector_plugin.h>
#include <plugins/open_file_plugin.h>
#include <plugins/plugin_registry.h>
#include <plugins/preference_store.h>
#include <plugins/screen_info_plugin.h>
#include <plugins/sqlite_plugin.h>
#include <plugins/tray_icon_plugin.h>
#include <plugins/webrtc_plugin.h>
#include <plugins/window_manager_plugin.h>

class TestHost : public QObject {
    Q_OBJECT

private slots:
    void pluginsInOrder()
    {
        PluginRegistry::instance().clear();
        registerHostPlugins();
        const QStringList expected{
            "AudioplayersPlugin",    "FilePickerPlugin",        "FileSelectorPlugin",
            "FlutterWebRTCPlugin",   "OpenFilePlugin",          "RecordPlugin",
            "ScreenRetrieverPlugin", "SharedPreferencesPlugin", "SqflitePlugin",
            "TrayManagerPlugin",     "WindowManagerPlugin",
        };
        QCOMPARE(PluginRegistry::instance().keys(), expected);
        QVERIFY(plugin<AudioPlayerPlugin>());
        QVERIFY(plugin<FilePickerPlugin>());
        QVERIFY(plugin<FileSelectorPlugin>());
        QVERIFY(plugin<WebRtcPlugin>());
        QVERIFY(plugin<OpenFilePlugin>());
        QVERIFY(plugin<AudioRecorderPlugin>());
        QVERIFY(plugin<ScreenInfoPlugin>());
        QVERIFY(plugin<PreferenceStore>());
        QVERIFY(plugin<SqlitePlugin>());
        QVERIFY(plugin<TrayIconPlugin>());
        QVERIFY(plugin<WindowManagerPlugin>());
    }

    void mainWindow()
    {
        AppDelegate delegate(*qobject_cast<QApplication*>(QCoreApplication::instance()));
        QVERIFY(QGuiApplication::quitOnLastWindowClosed());
        QCOMPARE(QGuiApplication::applicationDisplayName(), QStringLiteral("岚讯"));

        MainWindow window;
        QCOMPARE(window.windowTitle(), QStringLiteral("岚讯"));
        QVERIFY(qobject_cast<QuorraApp*>(window.centralWidget()));
        const QRect available = QGuiApplication::primaryScreen()->availableGeometry();
        QCOMPARE(window.geometry(), MainWindow::initialGeometry(available));
        QCOMPARE(PluginRegistry::instance().keys().size(), 11);
    }

    void initialGeometry_data()
    {
        QTest::addColumn<QRect>("available");
        QTest::addColumn<QRect>("expected");
        QTest::newRow("large screen: centred")
            << QRect(0, 0, 1920, 1080) << QRect(320, 140, 1280, 800);
        QTest::newRow("second screen") << QRect(1920, 0, 1600, 1000) << QRect(2080, 100, 1280, 800);
        QTest::newRow("small screen: fitted") << QRect(0, 24, 1024, 576) << QRect(0, 24, 1024, 576);
        QTest::newRow("short only") << QRect(0, 0, 1400, 700) << QRect(60, 0, 1280, 700);
        QTest::newRow("no screen") << QRect() << QRect(0, 0, 1280, 800);
    }

    void initialGeometry()
    {
        QFETCH(QRect, available);
        QFETCH(QRect, expected);
        QCOMPARE(MainWindow::initialGeometry(available), expected);
    }
};

QTEST_MAIN(TestHost)
#include "tst_host.moc"
