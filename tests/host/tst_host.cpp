// The desktop program: the eleven plugins in their order, the main window's title,
// icon, content, initial place and smallest size, that closing it ends the program, and
// one program per data folder.

#include "app_delegate.h"
#include "main.h"
#include "main_window.h"
#include "plugins/register_plugins.h"
#include "single_instance.h"

#include <QApplication>
#include <QLocalSocket>
#include <QProcess>
#include <QScreen>
#include <QSignalSpy>
#include <QTemporaryDir>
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

// Each slot stands on its own except that the plugin registry is process-wide and is shared
// between pluginsInOrder and mainWindow.
class TestHost : public QObject {
    Q_OBJECT

private slots:
    void pluginsInOrder()
    {
        // Clearing the registry first makes the key list reflect only registerHostPlugins,
        // whatever was registered earlier in the process.
        PluginRegistry::instance().clear();
        registerHostPlugins();
        const QStringList expected{
            "AudioplayersPlugin",    "FilePickerPlugin",        "FileSelectorPlugin",
            "FlutterWebRTCPlugin",   "OpenFilePlugin",          "RecordPlugin",
            "ScreenRetrieverPlugin", "SharedPreferencesPlugin", "SqflitePlugin",
            "TrayManagerPlugin",     "WindowManagerPlugin",
        };
        // Compared as a list, so both the plugin order and the count must match.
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
        // The delegate wraps the running application, and the checks after it expect it to set
        // quit-on-last-window-closed and the display name.
        AppDelegate delegate(*qobject_cast<QApplication*>(QCoreApplication::instance()));
        QVERIFY(QGuiApplication::quitOnLastWindowClosed());
        QCOMPARE(QGuiApplication::applicationDisplayName(), QStringLiteral("岚讯"));

        MainWindow window;
        QCOMPARE(window.windowTitle(), QStringLiteral("岚讯"));
        QVERIFY(qobject_cast<QuorraApp*>(window.centralWidget()));
        const QRect available = QGuiApplication::primaryScreen()->availableGeometry();
        // The window must start exactly where initialGeometry puts it for the primary screen's
        // available area.
        QCOMPARE(window.geometry(), MainWindow::initialGeometry(available));
        QCOMPARE(PluginRegistry::instance().keys().size(), 11);

        // The program's own icon, not the platform's generic one.
        QVERIFY(!window.windowIcon().isNull());
        QVERIFY(!window.windowIcon().availableSizes().isEmpty());
        // It shrinks no further than the size at which every page lays out.
        window.show();
        // Asking for 400x300 is clamped to the 900x600 minimum.
        window.resize(400, 300);
        QCOMPARE(window.size(), QSize(900, 600));
    }

    // One program per data folder: a later start on the same folder reaches the first,
    // which is asked to raise its window; another folder is free; a folder whose program
    // ended is free again.
    void oneProgramPerDataFolder()
    {
        QTemporaryDir a;
        QTemporaryDir b;
        {
            // The first instance on folder a becomes primary; the spy records its activation
            // requests.
            SingleInstance first(a.path());
            QVERIFY(first.isPrimary());
            QSignalSpy asked(&first, &SingleInstance::activationRequested);
            SingleInstance second(a.path());
            QVERIFY(!second.isPrimary());
            // The second instance connects to the first, which emits activationRequested once.
            QVERIFY(second.activateRunning());
            QTRY_COMPARE(asked.size(), 1);
            SingleInstance elsewhere(b.path());
            QVERIFY(elsewhere.isPrimary());
            // Someone else's bytes on the socket ask for nothing.
            QLocalSocket stranger;
            stranger.connectToServer(SingleInstance::serverName(a.path()));
            QVERIFY(stranger.waitForConnected(3000));
            // 200 bytes of 'x' are written; after 100 ms the count must still be 1.
            stranger.write(QByteArray(200, 'x'));
            QVERIFY(stranger.waitForBytesWritten(3000));
            QTest::qWait(100);
            QCOMPARE(asked.size(), 1);
        }
        // The inner scope has destroyed all three instances, so folder a can be claimed again.
        SingleInstance again(a.path());
        QVERIFY(again.isPrimary());
    }

    // The real program started twice on one folder: the second start exits at once and
    // the first goes on.
    void secondStartExits()
    {
        const QString program = qEnvironmentVariable("QUORRA_BIN");
        if (program.isEmpty())
            QSKIP("QUORRA_BIN is not set");
        QTemporaryDir data;
        QTemporaryDir home;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        // Data, config and cache go to temporary folders and the offscreen platform needs no
        // display, so the run leaves the user's own settings untouched.
        env.insert(QStringLiteral("QUORRA_DATA_DIR"), data.path());
        env.insert(QStringLiteral("XDG_CONFIG_HOME"), home.filePath(QStringLiteral("config")));
        env.insert(QStringLiteral("XDG_CACHE_HOME"), home.filePath(QStringLiteral("cache")));
        env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
        QProcess first;
        first.setProcessEnvironment(env);
        first.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        first.start(program, {});
        QVERIFY(first.waitForStarted());
        // Listening once it holds the folder.
        QVERIFY(QTest::qWaitFor(
            [&] {
                QLocalSocket probe;
                probe.connectToServer(SingleInstance::serverName(data.path()));
                return probe.waitForConnected(100);
            },
            30000));

        QProcess second;
        second.setProcessEnvironment(env);
        second.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        second.start(program, {});
        // The second process must end on its own with exit code 0 while the first is still
        // running.
        QVERIFY(second.waitForFinished(30000));
        QCOMPARE(second.exitStatus(), QProcess::NormalExit);
        QCOMPARE(second.exitCode(), 0);
        QCOMPARE(first.state(), QProcess::Running);
        first.terminate();
        QVERIFY(first.waitForFinished(10000));
    }

    void initialGeometry_data()
    {
        QTest::addColumn<QRect>("available");
        QTest::addColumn<QRect>("expected");
        // 1920x1080 centres 1280x800 at ((1920-1280)/2, (1080-800)/2) = (320, 140); the second
        // screen gives 1920+(1600-1280)/2 = 2080 and (1000-800)/2 = 100.
        QTest::newRow("large screen: centred")
            << QRect(0, 0, 1920, 1080) << QRect(320, 140, 1280, 800);
        QTest::newRow("second screen") << QRect(1920, 0, 1600, 1000) << QRect(2080, 100, 1280, 800);
        // A screen smaller than 1280x800 but above the minimum gets the whole available area, and
        // one below it gets 900x600 at the area's origin.
        QTest::newRow("small screen: fitted") << QRect(0, 24, 1024, 700) << QRect(0, 24, 1024, 700);
        QTest::newRow("below the minimum")
            << QRect(0, 24, 800, 576) << QRect(0, 24, 900, 600);
        // Only the height is fitted to 700; the width stays 1280 and is centred at (1400-1280)/2 =
        // 60.
        QTest::newRow("short only") << QRect(0, 0, 1400, 700) << QRect(60, 0, 1280, 700);
        // A null rectangle gives the default 1280x800 at the origin.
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
