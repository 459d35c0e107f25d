// quorra-test-client: one user of the messaging core without a window, driven by
// JSON commands on stdin. Arguments: [--time-scale S] runs the session's timers S
// times their length (tests only); [--keychain-prefs] uses the desktop preference
// store (settings file "prefs.ini" in the data folder, secrets in the keychain) in
// place of one in memory. QUORRA_DATA_DIR gives it its own data folder.

#include "client_host.h"

#include <QCoreApplication>
#include <QMetaObject>
#include <iostream>
#include <plugins/memory_preference_store.h>
#include <plugins/plugin_registry.h>
#include <plugins/preference_store.h>
#include <plugins/settings_preference_store.h>
#include <plugins/sqlite_database.h>
#include <plugins/sqlite_plugin.h>
#include <string>
#include <thread>

namespace {

void forwardDiagnostics(QtMsgType, const QMessageLogContext&, const QString& message)
{
    ClientHost::emitEvent(Json{{"event", "log"}, {"line", message.toStdString()}});
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    double timeScale = 1.0;
    const QStringList args = app.arguments();
    const int scaleAt = args.indexOf(QStringLiteral("--time-scale"));
    if (scaleAt > 0 && scaleAt + 1 < args.size())
        timeScale = args.at(scaleAt + 1).toDouble();

    // Only what the messaging core needs: the SQLite file and a preference store.
    PluginRegistry::instance().registerPlugin<SqlitePlugin>(QStringLiteral("SqflitePlugin"),
                                                            std::make_shared<NativeSqlitePlugin>());
    std::shared_ptr<PreferenceStore> prefs;
    if (args.contains(QStringLiteral("--keychain-prefs")))
        prefs = std::make_shared<SettingsPreferenceStore>(qEnvironmentVariable("QUORRA_DATA_DIR") +
                                                          QStringLiteral("/prefs.ini"));
    else
        prefs = std::make_shared<MemoryPreferenceStore>();
    PluginRegistry::instance().registerPlugin<PreferenceStore>(
        QStringLiteral("SharedPreferencesPlugin"), prefs);
    qInstallMessageHandler(forwardDiagnostics);

    ClientHost host(timeScale);
    ClientHost* target = &host; // lives until the process ends

    // stdin is read on its own thread; each line is handled on the event loop.
    std::thread reader([target] {
        std::string line;
        while (std::getline(std::cin, line)) {
            const QString text = QString::fromStdString(line);
            QMetaObject::invokeMethod(
                target, [target, text] { target->handleLine(text); }, Qt::QueuedConnection);
        }
        QMetaObject::invokeMethod(qApp, &QCoreApplication::quit, Qt::QueuedConnection);
    });
    reader.detach();

    ClientHost::emitEvent(Json{{"event", "ready"}});
    const int rc = app.exec();
    std::fflush(stdout);
    std::_Exit(rc); // the stdin reader may still be blocked in getline
}
