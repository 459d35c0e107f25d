// The home page under load, against quorra-server with a peer in another process:
//  1. login to the contact list painted, with 500 contacts and 200,000 stored messages;
//  2. 10,000 offline messages delivered at login, once with the home page shown and
//     once with the session alone and no page (same run, same seeded store), and the
//     page's extra cost;
//  3. the resident memory of the whole program after that.
//
// Usage: bench_home [offline=10000] [rounds=2] [wait_ms=180000]
// QUORRA_BENCH_LOG=1 lets the program's and the server's log through.

#include "bench_loop.h"
#include "main.h"
#include "plugins/sqlite_database.h"
#include "plugins/webrtc_gst_plugin.h"
#include "screens/home/home_list_model.h"
#include "screens/home/home_screen.h"
#include "screens/navigation/navigator.h"
#include "screens/service_scope.h"
#include "services/auth_service.h"
#include "services/chat_service.h"
#include "services/database_service.h"
#include "test_client.h"
#include "test_server.h"
#include "widgets/appearance.h"
#include "widgets/row_list_view.h"

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QTemporaryDir>
#include <QTimer>
#include <cstdio>
#include <plugins/memory_preference_store.h>
#include <plugins/plugin_registry.h>
#include <sqlite3.h>

using Json = nlohmann::ordered_json;

namespace {

const QString kPassword = QStringLiteral("pw-bench");

long rssKb()
{
    QFile f(QStringLiteral("/proc/self/status"));
    if (!f.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray& line : f.readAll().split('\n')) {
        if (line.startsWith("VmRSS:"))
            return line.mid(6).trimmed().split(' ').first().toLong();
    }
    return -1;
}

// Registers `count` users on the server, all at once; the home page looks every
// contact up there, so the seeded contacts are real accounts.
QList<ChatUser> registerUsers(const TestServer& server, int count)
{
    QNetworkAccessManager nam;
    const QUrl url(server.baseUrl() + QStringLiteral("/api/register"));
    QList<QNetworkReply*> replies;
    for (int i = 0; i < count; ++i) {
        QNetworkRequest request(url);
        request.setHeader(QNetworkRequest::ContentTypeHeader, "application/json");
        const Json body{{"username", QStringLiteral("bench_user_%1").arg(i).toStdString()},
                        {"password", "pw-bench"}};
        replies << nam.post(request, QByteArray::fromStdString(body.dump()));
    }
    QList<ChatUser> users;
    for (QNetworkReply* reply : std::as_const(replies)) {
        waitUntil([reply] { return reply->isFinished(); }, 60000, 5);
        const Json answer = Json::parse(reply->readAll().toStdString(), nullptr, false);
        reply->deleteLater();
        if (!answer.is_object() || !answer.contains("user_id"))
            return {};
        users << ChatUser{.id = QString::fromStdString(answer["user_id"].get<std::string>()),
                          .username =
                              QString::fromStdString(answer["username"].get<std::string>())};
    }
    return users;
}

// Seeds a store with the peer and `others` as contacts and `messages` messages
// spread over the others.
void seed(const QString& dir, const QString& me, const ChatUser& peer,
          const QList<ChatUser>& others, int messages)
{
    qputenv("QUORRA_DATA_DIR", dir.toUtf8());
    DatabaseService::resetSharedHandleForTests();
    DatabaseService db;
    db.database()->transaction([&](SqliteDatabase&) {
        db.saveContact(peer);
        for (qsizetype c = 0; c < others.size(); ++c) {
            ChatUser user = others[c];
            user.lastMessage = QStringLiteral("message %1").arg(c);
            db.saveContact(user);
        }
        // None with the peer: what the peer sends is counted on its own.
        const qint64 base = QDateTime::currentMSecsSinceEpoch() - messages;
        for (int i = 0; i < messages; ++i) {
            const QString other = others[i % others.size()].id;
            const bool mine = i % 2;
            db.insertMessage(ChatMessage{.id = QStringLiteral("m%1").arg(i),
                                         .from = mine ? me : other,
                                         .to = mine ? other : me,
                                         .content = QStringLiteral("message number %1").arg(i),
                                         .timestamp = QDateTime::fromMSecsSinceEpoch(base + i),
                                         .status = MessageStatus::delivered});
        }
    });
    DatabaseService::resetSharedHandleForTests();
}

// A copy of the seeded store in a folder of its own, made the current data folder.
QString useCopy(const QString& seeded, QTemporaryDir& root, const QString& name)
{
    const QString dir = root.filePath(name);
    QDir().mkpath(dir);
    QFile::copy(seeded + QStringLiteral("/quorra.db"), dir + QStringLiteral("/quorra.db"));
    qputenv("QUORRA_DATA_DIR", dir.toUtf8());
    DatabaseService::resetSharedHandleForTests();
    return dir;
}

qsizetype heldFrom(ChatService& chat, const QString& peer)
{
    return chat.getMessages(peer)->size();
}

// The frames the server keeps for `userId` while the user is offline.
int keptFrames(const QString& serverDir, const std::string& userId)
{
    sqlite3* db = nullptr;
    const QByteArray path = (serverDir + QStringLiteral("/server.db")).toUtf8();
    int count = -1;
    if (sqlite3_open_v2(path.constData(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
        sqlite3_busy_timeout(db, 2000);
        sqlite3_stmt* st = nullptr;
        sqlite3_prepare_v2(db, "SELECT COUNT(*) FROM offline_frames WHERE user_id = ?", -1, &st,
                           nullptr);
        sqlite3_bind_text(st, 1, userId.c_str(), -1, SQLITE_TRANSIENT);
        if (sqlite3_step(st) == SQLITE_ROW)
            count = sqlite3_column_int(st, 0);
        sqlite3_finalize(st);
    }
    sqlite3_close(db);
    return count;
}

// Prints what the server logged since the last call, when QUORRA_BENCH_LOG is set.
void printServerLog(const TestServer& server)
{
    static qsizetype printed = 0;
    const QString all = server.output();
    if (qEnvironmentVariableIsSet("QUORRA_BENCH_LOG"))
        for (const QString& line : all.mid(printed).split(QLatin1Char('\n')))
            if (!line.isEmpty())
                std::printf("server: %s\n", qPrintable(line.left(200)));
    printed = all.size();
}

// Waits until the peer sees the user offline: every connection of the user's is
// closed on the server, so what the peer sends next is kept for the user.
bool waitOffline(TestClient& peer, const std::string& me)
{
    const bool offline = peer.waitUntil(
        "contacts", {},
        [&](const Json& contacts) {
            for (const Json& c : contacts)
                if (c["id"] == me)
                    return c["online"] == false;
            return false;
        },
        15000);
    if (!offline)
        std::printf("  the user still has a connection open on the server\n");
    return offline;
}

// Has the peer leave `count` messages for the user while the user is offline, and
// waits until the server keeps them all.
bool leaveOffline(TestClient& peer, const TestServer& server, const std::string& to, int count)
{
    const bool offline = waitOffline(peer, to);
    printServerLog(server);
    if (!offline)
        return false;
    const int before = keptFrames(server.dataDir(), to);
    const Json sent = peer.call("bench-send", {{"to", to}, {"count", count}, {"size", 48}}, 600000);
    if (!sent.value("ok", false) || sent["value"]["sent"] != count)
        return false;
    int kept = 0;
    waitUntil([&] { return (kept = keptFrames(server.dataDir(), to)) >= before + count; }, 60000);
    std::printf("  the server keeps %d frames for the user\n", kept);
    return kept >= before + count;
}

} // namespace

int main(int argc, char** argv)
{
    std::setvbuf(stdout, nullptr, _IONBF, 0);
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    if (!qEnvironmentVariableIsSet("QUORRA_BENCH_LOG"))
        qInstallMessageHandler([](QtMsgType, const QMessageLogContext&, const QString&) {});
    const int offline = argc > 1 ? std::atoi(argv[1]) : 10000;
    const int rounds = argc > 2 ? std::atoi(argv[2]) : 2;
    const int waitMs = argc > 3 ? std::atoi(argv[3]) : 180000;
    Navigator::setTransitionDuration(0);
    Appearance::installFonts();

    auto prefs = std::make_shared<MemoryPreferenceStore>();
    auto& registry = PluginRegistry::instance();
    registry.registerPlugin<PreferenceStore>(QStringLiteral("SharedPreferencesPlugin"), prefs);
    registry.registerPlugin<SqlitePlugin>(QStringLiteral("SqflitePlugin"),
                                          std::make_shared<NativeSqlitePlugin>());
    auto webrtc = std::make_shared<GstWebRtcPlugin>();
    if (webrtc->initialize())
        registry.registerPlugin<WebRtcPlugin>(QStringLiteral("WebRTC"), webrtc);

    TestServer server;
    if (!server.start()) {
        std::fprintf(stderr, "server did not start\n");
        return 1;
    }
    TestClient peer("peer");
    if (!peer.start()) {
        std::fprintf(stderr, "peer did not start\n");
        return 1;
    }
    const QString peerName = QStringLiteral("bench_peer");
    const std::string peerId = peer.value(
        "register", {{"username", peerName.toStdString()}, {"password", "pw-bench"}})["user_id"];
    peer.waitUntil("state", {}, [](const Json& v) { return v["connected"] == true; });

    QTemporaryDir data;
    const QString seeded = data.filePath(QStringLiteral("seeded"));
    QDir().mkpath(seeded);

    // The user, with a session key agreed with the peer, then offline.
    QString me;
    {
        qputenv("QUORRA_DATA_DIR", (data.filePath(QStringLiteral("setup"))).toUtf8());
        QDir().mkpath(data.filePath(QStringLiteral("setup")));
        AuthService auth;
        ChatService chat;
        QObject::connect(&auth, &AuthService::changed, &chat, [&] { chat.updateAuth(&auth); });
        chat.updateAuth(&auth);
        if (QCoro::waitFor(auth.registerUser(QStringLiteral("bench_me"), kPassword))) {
            std::fprintf(stderr, "register failed\n");
            return 1;
        }
        me = *auth.userId;
        waitUntil([&] { return chat.isConnected(); }, 10000);
        const auto user = QCoro::waitFor(auth.findUser(QString::fromStdString(peerId)));
        chat.addContact(*user);
        QCoro::waitFor(chat.initiateKeyExchange(QString::fromStdString(peerId)));
        peer.value("add-contact", {{"username", "bench_me"}});
        peer.waitUntil("has-key", {{"peer", me.toStdString()}},
                       [](const Json& v) { return v == true; });
        QCoro::waitFor(auth.logout());
        waitUntil([&] { return !chat.isConnected(); }, 5000);
    }
    std::printf("seeding 500 contacts and 200000 messages...\n");
    const QList<ChatUser> others = registerUsers(server, 499);
    if (others.size() != 499) {
        std::fprintf(stderr, "registering the contacts failed\n");
        return 1;
    }
    seed(seeded, me, ChatUser{.id = QString::fromStdString(peerId), .username = peerName}, others,
         200000);
    printServerLog(server);

    // 1. Login to the contact list painted.
    {
        useCopy(seeded, data, QStringLiteral("paint"));
        QuorraApp root;
        root.resize(1280, 800);
        root.show();
        waitUntil([] { return false; }, 200);
        AuthService* auth = root.services()->get<AuthService>();
        bool painted = false;
        QElapsedTimer t;
        t.start();
        auth->login(QStringLiteral("bench_me"), kPassword);
        qint64 paintedAt = 0;
        struct PaintWatch : QObject {
            std::function<void()> onPaint;
            bool eventFilter(QObject*, QEvent* e) override
            {
                if (e->type() == QEvent::Paint && onPaint)
                    onPaint();
                return false;
            }
        } watch;
        waitUntil([&] { return root.findChild<HomeScreen*>() != nullptr; }, 20000);
        const qint64 homeAt = t.elapsed();
        HomeScreen* home = root.findChild<HomeScreen*>();
        watch.onPaint = [&] {
            if (!painted && home->contactsModel()->rowCount() >= 500) {
                painted = true;
                paintedAt = t.elapsed();
            }
        };
        home->contactsView()->viewport()->installEventFilter(&watch);
        waitUntil([&] { return painted; }, 60000);
        std::printf("login to home list painted, 500 contacts, 200000 stored messages: %lld ms "
                    "(%d rows; the home page made at %lld ms)\n",
                    qlonglong(paintedAt), home->contactsModel()->rowCount(), qlonglong(homeAt));
        QCoro::waitFor(auth->logout());
        waitUntil([] { return false; }, 300);
    }
    printServerLog(server);

    // 2. Offline delivery at login: the session alone, then with the home page shown.
    const QString peerQ = QString::fromStdString(peerId);
    QList<double> bare, withPage;
    long rssAfter = 0;
    bool complete = true;
    for (int round = 0; round < rounds; ++round) {
        {
            useCopy(seeded, data, QStringLiteral("bare%1").arg(round));
            if (!leaveOffline(peer, server, me.toStdString(), offline))
                return 1;
            std::printf("round %d: %d messages left for the user\n", round, offline);
            AuthService auth;
            waitUntil([] { return false; }, 200); // the saved-login read
            ChatService chat;
            QObject::connect(&auth, &AuthService::changed, &chat, [&] { chat.updateAuth(&auth); });
            chat.updateAuth(&auth);
            QElapsedTimer t;
            t.start();
            auth.login(QStringLiteral("bench_me"), kPassword);
            waitUntil([&] { return heldFrom(chat, peerQ) >= offline; }, waitMs);
            bare << t.nsecsElapsed() / 1e6;
            complete = complete && heldFrom(chat, peerQ) >= offline;
            printServerLog(server);
            std::printf("round %d, no page: %d offline messages held after %.0f ms\n", round,
                        int(heldFrom(chat, peerQ)), bare.last());
            QCoro::waitFor(auth.logout());
            waitUntil([] { return false; }, 300);
        }
        {
            useCopy(seeded, data, QStringLiteral("page%1").arg(round));
            if (!leaveOffline(peer, server, me.toStdString(), offline))
                return 1;
            QuorraApp root;
            root.resize(1280, 800);
            root.show();
            waitUntil([] { return false; }, 200);
            AuthService* auth = root.services()->get<AuthService>();
            ChatService* chat = root.services()->get<ChatService>();
            QElapsedTimer t;
            t.start();
            auth->login(QStringLiteral("bench_me"), kPassword);
            waitUntil([&] { return heldFrom(*chat, peerQ) >= offline; }, waitMs);
            withPage << t.nsecsElapsed() / 1e6;
            complete = complete && heldFrom(*chat, peerQ) >= offline;
            printServerLog(server);
            HomeScreen* home = root.findChild<HomeScreen*>();
            // Let the last update reach the page.
            waitUntil([] { return false; }, 100);
            const int row = home ? home->contactsModel()->indexOf(peerQ) : -1;
            std::printf("round %d, home page shown: %d offline messages held after %.0f ms; "
                        "peer row unread %d\n",
                        round, int(heldFrom(*chat, peerQ)), withPage.last(),
                        row >= 0 ? home->contactsModel()->row(row).unreadCount : -1);
            rssAfter = rssKb();
            QCoro::waitFor(auth->logout());
            waitUntil([] { return false; }, 300);
        }
    }
    std::sort(bare.begin(), bare.end());
    std::sort(withPage.begin(), withPage.end());
    const double b = bare.at(bare.size() / 2);
    const double p = withPage.at(withPage.size() / 2);
    std::printf("offline delivery of %d messages, median: no page %.0f ms, home page %.0f ms, "
                "page cost %+.1f %%\n",
                offline, b, p, (p - b) / b * 100.0);
    std::printf("RSS of the program after the load with the page: %.1f MiB\n", rssAfter / 1024.0);
    if (!complete)
        std::printf("not every round got all the messages within %d ms: the figures above "
                    "are not the delivery time\n",
                    waitMs);
    return complete ? 0 : 1;
}
