// Start-up of the desktop program: milliseconds from exec to the first painted window
// and resident memory 5 s later, over several runs of quorra-startup-probe (the
// program as host/main.cpp starts it, with a probe), each with a fresh home.
//
//   bench_startup [runs=7] [contacts=500] [messages=200000]
//
// Cases:
//   login        nobody is logged in: the login page is the first paint.
//   saved login  a saved login (user id, name, token), that many contacts in the local
//                database, all of them users of a local quorra-server, and a history of
//                that many stored messages spread over the conversations with them
//                (each contact keeps the preview of its newest one): the first paint
//                of the home list with its rows ("contactList") counts, and is also
//                told as a multiple of the first paint of the window in the same run.
//
// Run it inside a D-Bus session with an unlocked keyring, as the tests run:
//   dbus-run-session -- bash scripts/keyring-session build/rel/tests/bench/startup/bench_startup
// Without a display it uses the offscreen platform; under Xvfb (DISPLAY set) it
// includes the X round trips of mapping the window.

#include "bench_loop.h"
#include "plugins/settings_preference_store.h"
#include "plugins/sqlite_database.h"
#include "services/database_service.h"
#include "test_server.h"

#include <QCoreApplication>
#include <QCoro/QCoroTask>
#include <QDateTime>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QProcess>
#include <QTemporaryDir>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <nlohmann/json.hpp>
#include <plugins/plugin_registry.h>
#include <vector>

using Json = nlohmann::ordered_json;

namespace {

struct Case {
    const char* name;
    QString until; // object name of the widget whose first paint counts; empty: any
    std::function<bool(const QString& home, QProcessEnvironment& env)> prepare;
};

struct Run {
    double windowMs = -1;
    double firstPaintMs = -1;
    double rssMiB = -1;
};

// A user with many contacts on a local server; each run gets the saved login in its
// preferences and the contacts in its database.
class SavedLogin {
public:
    bool start(int contacts, int messages)
    {
        if (!m_server.start())
            return false;
        QNetworkAccessManager nam;
        const QString url = m_server.baseUrl() + QStringLiteral("/api/register");
        const QString tag = QString::number(QCoreApplication::applicationPid());
        const Json me =
            post(nam, url, {{"username", ("bench-" + tag).toStdString()}, {"password", "pw"}});
        if (!me.is_object() || !me.contains("token"))
            return false;
        m_userId = QString::fromStdString(me["user_id"].get<std::string>());
        m_username = QString::fromStdString(me["username"].get<std::string>());
        m_token = QString::fromStdString(me["token"].get<std::string>());
        for (int i = 0; i < contacts; ++i) {
            const Json peer =
                post(nam, url,
                     {{"username", QStringLiteral("bench-%1-%2").arg(tag).arg(i).toStdString()},
                      {"password", "pw"}});
            if (!peer.is_object() || !peer.contains("user_id"))
                return false;
            ChatUser user;
            user.id = QString::fromStdString(peer["user_id"].get<std::string>());
            user.username = QString::fromStdString(peer["username"].get<std::string>());
            m_contacts.append(user);
        }
        return seed(messages);
    }

    bool prepare(const QString& home, QProcessEnvironment& env)
    {
        // The program's preference store on the run's settings file; its secrets go
        // to the keyring of the session, which the run shares.
        SettingsPreferenceStore prefs(home + QStringLiteral("/.config/Quorra/quorra.conf"));
        bool saved = QCoro::waitFor(prefs.setString(QStringLiteral("user_id"), m_userId));
        saved = QCoro::waitFor(prefs.setString(QStringLiteral("username"), m_username)) && saved;
        saved = QCoro::waitFor(prefs.setString(QStringLiteral("token"), m_token)) && saved;

        // The seeded database, as the program left it at its last exit.
        const QString dataDir = env.value(QStringLiteral("QUORRA_DATA_DIR"));
        QDir().mkpath(dataDir);
        saved = QFile::copy(m_seed.filePath(QStringLiteral("quorra.db")),
                            dataDir + QStringLiteral("/quorra.db")) &&
                saved;
        env.insert(QStringLiteral("QUORRA_SERVER_HOST"), QStringLiteral("127.0.0.1"));
        env.insert(QStringLiteral("QUORRA_SERVER_PORT"), QString::number(m_server.port()));
        return saved;
    }

private:
    // The local database of the saved login, made once: the contacts, each with the
    // preview of its newest message, and `count` messages in both directions,
    // interleaved in time over the conversations.
    bool seed(int count)
    {
        qputenv("QUORRA_DATA_DIR", m_seed.path().toUtf8());
        DatabaseService::resetSharedHandleForTests();
        DatabaseService db;
        const qint64 start = QDateTime::currentMSecsSinceEpoch() - qint64(count) * 1000;
        QList<std::optional<QString>> previews(m_contacts.size());
        db.database()->transaction([&](SqliteDatabase&) {
            for (int i = 0; i < count && !m_contacts.isEmpty(); ++i) {
                const qsizetype peer = i % m_contacts.size();
                const bool mine = (i / m_contacts.size()) % 3 == 0;
                const QString& peerId = m_contacts[peer].id;
                ChatMessage message{
                    .id = QStringLiteral("seed-%1").arg(i),
                    .from = mine ? m_userId : peerId,
                    .to = mine ? peerId : m_userId,
                    .content = QStringLiteral("第 %1 条消息，内容和平常的聊天差不多长").arg(i),
                    .type = MessageType::text,
                    .timestamp = QDateTime::fromMSecsSinceEpoch(start + qint64(i) * 1000),
                    .status = mine ? MessageStatus::read : MessageStatus::delivered};
                db.insertMessage(message);
                previews[peer] = message.content;
            }
        });
        for (qsizetype i = 0; i < m_contacts.size(); ++i) {
            ChatUser user = m_contacts[i];
            user.lastMessage = previews[i];
            db.saveContact(user);
        }
        DatabaseService::resetSharedHandleForTests();
        return QFile::exists(m_seed.filePath(QStringLiteral("quorra.db")));
    }

    TestServer m_server;
    QTemporaryDir m_seed;
    QString m_userId;
    QString m_username;
    QString m_token;
    QList<ChatUser> m_contacts;
};

Run runOnce(const Case& c)
{
    QTemporaryDir home;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("HOME"), home.path());
    env.insert(QStringLiteral("XDG_CONFIG_HOME"), home.filePath(QStringLiteral(".config")));
    env.insert(QStringLiteral("XDG_CACHE_HOME"), home.filePath(QStringLiteral(".cache")));
    env.insert(QStringLiteral("QUORRA_DATA_DIR"), home.filePath(QStringLiteral("data")));
    if (!env.contains(QStringLiteral("DISPLAY")) &&
        !env.contains(QStringLiteral("QT_QPA_PLATFORM")))
        env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    if (c.prepare && !c.prepare(home.path(), env))
        return {};

    QProcess probe;
    probe.setProgram(QCoreApplication::applicationDirPath() +
                     QStringLiteral("/quorra-startup-probe"));
    if (!c.until.isEmpty())
        probe.setArguments({QStringLiteral("--until"), c.until});
    probe.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    const auto t0 = std::chrono::steady_clock::now();
    env.insert(
        QStringLiteral("QUORRA_BENCH_T0"),
        QString::number(
            std::chrono::duration_cast<std::chrono::nanoseconds>(t0.time_since_epoch()).count()));
    probe.setProcessEnvironment(env);
    probe.start();
    if (!probe.waitForFinished(60000)) {
        probe.kill();
        probe.waitForFinished();
        return {};
    }
    Run run;
    for (const QByteArray& line : probe.readAllStandardOutput().split('\n')) {
        if (line.startsWith("window_ms="))
            run.windowMs = line.mid(10).toDouble();
        else if (line.startsWith("first_paint_ms="))
            run.firstPaintMs = line.mid(15).toDouble();
        else if (line.startsWith("rss_kib="))
            run.rssMiB = line.mid(8).toDouble() / 1024.0;
    }
    return run;
}

void report(const char* what, std::vector<double> values, const char* unit)
{
    std::sort(values.begin(), values.end());
    std::printf("  %-22s median %7.1f %s   min %7.1f   max %7.1f\n", what,
                values[values.size() / 2], unit, values.front(), values.back());
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    const int runs = argc > 1 ? std::max(1, QString::fromLatin1(argv[1]).toInt()) : 7;
    const int contacts = argc > 2 ? std::max(0, QString::fromLatin1(argv[2]).toInt()) : 500;
    const int messages = argc > 3 ? std::max(0, QString::fromLatin1(argv[3]).toInt()) : 200000;
    PluginRegistry::instance().registerPlugin<SqlitePlugin>(QStringLiteral("SqflitePlugin"),
                                                            std::make_shared<NativeSqlitePlugin>());

    if (qEnvironmentVariableIsEmpty("QUORRA_SERVER_BIN"))
        qputenv("QUORRA_SERVER_BIN", QUORRA_BENCH_BUILD_DIR "/server/quorra-server");
    SavedLogin savedLogin;
    if (!savedLogin.start(contacts, messages)) {
        std::fprintf(stderr, "could not set up the saved login on quorra-server\n");
        return 1;
    }
    const QByteArray savedName = QStringLiteral("saved login, %1 contacts, %2 messages")
                                     .arg(contacts)
                                     .arg(messages)
                                     .toUtf8();
    const std::vector<Case> cases{
        {"login", QString(), nullptr},
        {savedName.constData(), QStringLiteral("contactList"),
         [&](const QString& home, QProcessEnvironment& env) {
             return savedLogin.prepare(home, env);
         }},
    };

    const QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    std::printf("platform: %s, %d runs per case\n",
                qPrintable(env.value(QStringLiteral("QT_QPA_PLATFORM"),
                                     env.contains(QStringLiteral("DISPLAY"))
                                         ? QStringLiteral("xcb ") + env.value("DISPLAY")
                                         : QStringLiteral("offscreen"))),
                runs);
    int failed = 0;
    for (const Case& c : cases) {
        std::vector<double> window, paint, ratio, rss;
        for (int i = 0; i < runs; ++i) {
            const Run run = runOnce(c);
            if (run.firstPaintMs < 0 || run.rssMiB < 0 || run.windowMs <= 0) {
                ++failed;
                continue;
            }
            window.push_back(run.windowMs);
            paint.push_back(run.firstPaintMs);
            ratio.push_back(run.firstPaintMs / run.windowMs);
            rss.push_back(run.rssMiB);
        }
        std::printf("%s:\n", c.name);
        if (paint.empty()) {
            std::printf("  no run finished\n");
            continue;
        }
        report("exec to first window", window, "ms ");
        if (!c.until.isEmpty()) {
            report("exec to home list", paint, "ms ");
            report("home list / window", ratio, "x  ");
        }
        report("resident after 5 s", rss, "MiB");
    }
    return failed == 0 ? 0 : 1;
}
