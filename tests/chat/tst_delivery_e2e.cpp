// Nothing is lost when a process stops at the wrong moment or a disk fills up: a real
// quorra-server and quorra-test-client processes, ended with SIGKILL at chosen points
// of a backlog, and a 2 MiB tmpfs under the server's or a client's data folder.
//
// Each trial prints a line "trial <name>: tried N, delivered D, duplicated X".

#include "test_client.h"
#include "test_server.h"

#include <QDir>
#include <QFile>
#include <QSet>
#include <QTemporaryDir>
#include <QtTest>
#include <sqlite3.h>
#include <sys/mount.h>

namespace {

using Json = nlohmann::ordered_json;

constexpr int kBacklog = 1500; // enough for several pages of the server's hand-out
constexpr int kTimeout = 120000;

// How many frames the server keeps for the user.
qint64 keptCount(const QString& serverDir, const std::string& userId)
{
    sqlite3* db = nullptr;
    const QByteArray path = (serverDir + "/server.db").toUtf8();
    qint64 count = -1;
    if (sqlite3_open_v2(path.constData(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
        sqlite3_stmt* st = nullptr;
        if (sqlite3_prepare_v2(db, "SELECT COUNT(*) FROM offline_frames WHERE user_id = ?", -1,
                               &st, nullptr) == SQLITE_OK) {
            sqlite3_bind_text(st, 1, userId.c_str(), -1, SQLITE_TRANSIENT);
            if (sqlite3_step(st) == SQLITE_ROW)
                count = sqlite3_column_int64(st, 0);
        }
        sqlite3_finalize(st);
    }
    sqlite3_close(db);
    return count;
}

QStringList idsOf(const Json& list, const char* key = nullptr)
{
    QStringList ids;
    for (const Json& entry : list)
        ids << QString::fromStdString(key ? entry[key].get<std::string>() : entry.get<std::string>());
    return ids;
}

// A tmpfs of 2 MiB mounted over a temporary folder for one test (root only), and a file
// that takes up whatever space is left on it.
class SmallDisk {
public:
    ~SmallDisk()
    {
        if (m_mounted)
            umount2(qPrintable(m_dir.path()), MNT_DETACH);
    }
    bool mount()
    {
        m_mounted = m_dir.isValid() &&
                    ::mount("tmpfs", qPrintable(m_dir.path()), "tmpfs", 0, "size=2m") == 0;
        return m_mounted;
    }
    QString path(const QString& name) const
    {
        QDir(m_dir.path()).mkpath(name);
        return m_dir.path() + "/" + name;
    }
    void fill()
    {
        QFile filler(m_dir.path() + "/filler");
        filler.open(QIODevice::WriteOnly | QIODevice::Append);
        const QByteArray block(4096, 'x');
        while (filler.write(block) == block.size() && filler.flush()) {
        }
        // The last bytes too, so not even a small write fits.
        while (filler.write("x", 1) == 1 && filler.flush()) {
        }
    }
    void release() { QFile::remove(m_dir.path() + "/filler"); }

private:
    QTemporaryDir m_dir;
    bool m_mounted = false;
};

bool connected(const Json& state)
{
    return state["connected"] == true;
}

// Connects again after "disconnect"; a connect too soon after the last one is refused
// and asked again.
bool reconnect(TestClient& client)
{
    QDeadlineTimer deadline(30000);
    while (!deadline.hasExpired()) {
        client.value("connect");
        if (client.waitUntil("state", {}, connected, 1000))
            return true;
    }
    return false;
}

} // namespace

class DeliveryEndToEndTest : public QObject {
    Q_OBJECT

private slots:
    void receiverKilled_data();
    void receiverKilled();
    void serverKilledWhileHandingOut();
    void senderKilledAfterSent();
    void serverDiskFull();
    void clientDiskFull();

private:
    // alice and bob, contacts of each other with a session key, both connected.
    bool startPair(TestServer& server, TestClient& alice, TestClient& bob);
    // bob logs out, alice sends `count` sealed messages, and the server keeps them all.
    bool backlog(TestServer& server, TestClient& alice, TestClient& bob, int count);
    // Starts bob again (same data folder) and logs him in.
    bool restartBob(TestClient& bob);
    // Waits until bob has stored `count` messages from alice; checks none came twice
    // and prints the trial's line.
    void checkAllStored(const QString& trial, TestClient& bob, int count);

    std::string m_aliceId, m_bobId;
};

bool DeliveryEndToEndTest::startPair(TestServer& server, TestClient& alice, TestClient& bob)
{
    if (!server.start() || !alice.start(0.1) || !bob.start(0.1))
        return false;
    m_aliceId = alice.value("register", {{"username", "alice"}, {"password", "pw-a"}})["user_id"];
    m_bobId = bob.value("register", {{"username", "bob"}, {"password", "pw-b"}})["user_id"];
    if (!alice.waitUntil("state", {}, connected) || !bob.waitUntil("state", {}, connected))
        return false;
    alice.value("add-contact", {{"username", "bob"}});
    bob.value("add-contact", {{"username", "alice"}});
    alice.value("key-exchange", {{"peer", m_bobId}});
    return bob.waitUntil("has-key", {{"peer", m_aliceId}}, [](const Json& v) { return v == true; });
}

bool DeliveryEndToEndTest::backlog(TestServer& server, TestClient& alice, TestClient& bob,
                                   int count)
{
    bob.value("logout");
    const qint64 before = keptCount(server.dataDir(), m_bobId);
    const Json sent =
        alice.value("bench-send", {{"to", m_bobId}, {"count", count}, {"size", 64}}, kTimeout);
    if (!sent.is_object() || sent["sent"] != count) {
        qWarning().noquote() << alice.stderrText().right(4000);
        return false;
    }
    QDeadlineTimer deadline(kTimeout);
    while (keptCount(server.dataDir(), m_bobId) < before + count && !deadline.hasExpired())
        QTest::qWait(50);
    return !deadline.hasExpired();
}

bool DeliveryEndToEndTest::restartBob(TestClient& bob)
{
    return bob.start(0.1) && bob.call("login", {{"username", "bob"}, {"password", "pw-b"}})["ok"] ==
                                 true;
}

void DeliveryEndToEndTest::checkAllStored(const QString& trial, TestClient& bob, int count)
{
    const Json stored = bob.value("bench-wait-stored",
                                  {{"from", m_aliceId}, {"count", count}, {"timeout_ms", kTimeout}},
                                  kTimeout + 5000);
    const QStringList ids = idsOf(bob.value("stored-ids", {{"from", m_aliceId}}));
    const QStringList shown = idsOf(bob.value("messages", {{"chat", m_aliceId}}), "id");
    const QSet<QString> unique(ids.begin(), ids.end());
    const int duplicated = int(shown.size() - QSet<QString>(shown.begin(), shown.end()).size());
    qInfo().noquote() << QStringLiteral("trial %1: tried %2, delivered %3, duplicated %4")
                             .arg(trial)
                             .arg(count)
                             .arg(unique.size())
                             .arg(duplicated);
    QCOMPARE(stored["stored"].get<int>(), count);
    QCOMPARE(unique.size(), count);
    QCOMPARE(duplicated, 0);
}

void DeliveryEndToEndTest::receiverKilled_data()
{
    QTest::addColumn<int>("storedAtKill");
    QTest::newRow("at its first stored message") << 1;
    QTest::newRow("a third in") << kBacklog / 3;
    QTest::newRow("two thirds in") << 2 * kBacklog / 3;
}

void DeliveryEndToEndTest::receiverKilled()
{
    QFETCH(int, storedAtKill);
    TestServer server;
    TestClient alice("alice"), bob("bob");
    QVERIFY(startPair(server, alice, bob));
    QVERIFY(backlog(server, alice, bob, kBacklog));

    QCOMPARE(bob.call("login", {{"username", "bob"}, {"password", "pw-b"}})["ok"], true);
    bob.value("bench-wait-stored", {{"from", m_aliceId}, {"count", storedAtKill}}, kTimeout);
    bob.kill();

    QVERIFY(restartBob(bob));
    checkAllStored(QStringLiteral("receiver killed after %1 stored").arg(storedAtKill), bob,
                   kBacklog);
    // Everything acknowledged: the server keeps nothing more for bob.
    QTRY_COMPARE_WITH_TIMEOUT(keptCount(server.dataDir(), m_bobId), 0, 20000);
}

void DeliveryEndToEndTest::serverKilledWhileHandingOut()
{
    TestServer server;
    TestClient alice("alice"), bob("bob");
    QVERIFY(startPair(server, alice, bob));
    QVERIFY(backlog(server, alice, bob, kBacklog));

    QCOMPARE(bob.call("login", {{"username", "bob"}, {"password", "pw-b"}})["ok"], true);
    bob.value("bench-wait-stored", {{"from", m_aliceId}, {"count", kBacklog / 3}}, kTimeout);
    server.kill();
    QVERIFY(server.restart());
    // bob's session comes back by itself.
    checkAllStored(QStringLiteral("server killed while handing out"), bob, kBacklog);
}

void DeliveryEndToEndTest::senderKilledAfterSent()
{
    TestServer server;
    TestClient alice("alice"), bob("bob");
    QVERIFY(startPair(server, alice, bob));
    bob.value("logout");
    alice.value("watch-status");

    // The burst goes on in alice's process; she is killed once half of it shows sent.
    const std::size_t mark = alice.events().size();
    alice.call("bench-send", {{"to", m_bobId}, {"count", kBacklog}, {"size", 64}}, 1);
    QSet<QString> shownSent;
    const auto countSent = [&](const Json& event) {
        if (event.value("event", "") == "status" && event["status"] == "sent")
            shownSent.insert(QString::fromStdString(event["id"].get<std::string>()));
        return shownSent.size() >= std::size_t(kBacklog / 2);
    };
    QVERIFY(alice.waitForEvent(countSent, kTimeout, mark));
    alice.kill();
    shownSent.clear();
    for (std::size_t i = mark; i < alice.events().size(); ++i)
        countSent(alice.events()[i]);

    QCOMPARE(bob.call("login", {{"username", "bob"}, {"password", "pw-b"}})["ok"], true);
    QSet<QString> stored;
    QVERIFY(bob.waitUntil(
        "stored-ids", {{"from", m_aliceId}},
        [&](const Json& ids) {
            const QStringList list = idsOf(ids);
            stored = QSet<QString>(list.begin(), list.end());
            return stored.contains(shownSent);
        },
        kTimeout));
    qInfo().noquote() << QStringLiteral("trial sender killed after sent: tried %1, delivered %2 "
                                        "(all %3 shown sent), duplicated 0")
                             .arg(kBacklog)
                             .arg(stored.size())
                             .arg(shownSent.size());
}

void DeliveryEndToEndTest::serverDiskFull()
{
    SmallDisk disk;
    if (!disk.mount())
        QSKIP("needs root to mount a 2 MiB tmpfs for the server's data folder");
    TestServer server;
    server.setDataDir(disk.path("server"));
    TestClient alice("alice"), bob("bob");
    QVERIFY(startPair(server, alice, bob));
    alice.value("watch-status");

    // Kept for bob before the disk fills; he can still connect and get them.
    bob.value("disconnect");
    QVERIFY(alice.waitUntil("contacts", {}, [&](const Json& list) {
        return !list.empty() && list[0]["online"] == false;
    }));
    const Json before = alice.value("bench-send", {{"to", m_bobId}, {"count", 20}, {"size", 64}});
    QCOMPARE(before["sent"], 20);
    QTRY_COMPARE(keptCount(server.dataDir(), m_bobId), 20);
    TestClient carol("carol");
    QVERIFY(carol.start(0.1));
    const std::string carolId =
        carol.value("register", {{"username", "carol"}, {"password", "pw-c"}})["user_id"];
    QVERIFY(carol.waitUntil("state", {}, connected));
    disk.fill();
    QVERIFY(reconnect(bob));
    QCOMPARE(bob.value("bench-wait-stored", {{"from", m_aliceId}, {"count", 20}})["stored"], 20);

    // Bookkeeping that cannot be written holds nothing up: a first frame between two
    // users still goes through, and a user leaving is still told.
    const std::size_t signalsMark = bob.events().size();
    carol.value("raw-send", {{"frame", {{"type", "call-end"}, {"to", m_bobId}}}});
    QVERIFY(bob.waitForEvent(
        [&](const Json& e) {
            return e.value("event", "") == "signal" && e["frame"]["from"] == carolId;
        },
        10000, signalsMark));

    // While the disk is full, what the server cannot keep is refused: alice sees it
    // failed, and bob never gets it. What she sees sent, he gets.
    bob.value("disconnect");
    QVERIFY(alice.waitUntil("contacts", {}, [&](const Json& list) {
        return !list.empty() && list[0]["online"] == false;
    }));
    const std::size_t mark = alice.events().size();
    alice.value("bench-send", {{"to", m_bobId}, {"count", 300}, {"size", 1000}}, kTimeout);
    QSet<QString> sent, failed;
    QVERIFY(alice.waitForEvent(
        [&](const Json& event) {
            if (event.value("event", "") != "status")
                return false;
            const QString id = QString::fromStdString(event["id"].get<std::string>());
            (event["status"] == "sent" ? sent : failed).insert(id);
            return sent.size() + failed.size() >= 300;
        },
        kTimeout, mark));
    QVERIFY2(!failed.isEmpty(), "nothing was refused on a full disk");
    QVERIFY(alice.value("state")["connected"] == true);

    // Space comes back: everything works again without a restart.
    disk.release();
    const std::size_t later = alice.events().size();
    alice.value("bench-send", {{"to", m_bobId}, {"count", 20}, {"size", 64}}, kTimeout);
    int sentLater = 0;
    QVERIFY(alice.waitForEvent(
        [&](const Json& event) {
            if (event.value("event", "") != "status")
                return false;
            sent.insert(QString::fromStdString(event["id"].get<std::string>()));
            return event["status"] == "sent" && ++sentLater == 20;
        },
        kTimeout, later));
    QVERIFY(reconnect(bob));
    QSet<QString> stored;
    QVERIFY(bob.waitUntil(
        "stored-ids", {{"from", m_aliceId}},
        [&](const Json& ids) {
            const QStringList list = idsOf(ids);
            stored = QSet<QString>(list.begin(), list.end());
            return stored.contains(sent);
        },
        kTimeout));
    QVERIFY(!stored.intersects(failed));
    qInfo().noquote() << QStringLiteral("trial server disk full: tried %1, delivered %2, "
                                        "refused %3, duplicated 0")
                             .arg(340)
                             .arg(stored.size())
                             .arg(failed.size());
}

void DeliveryEndToEndTest::clientDiskFull()
{
    SmallDisk disk;
    if (!disk.mount())
        QSKIP("needs root to mount a 2 MiB tmpfs for the client's data folder");
    TestServer server;
    TestClient alice("alice"), bob("bob");
    bob.setEnvironment("QUORRA_DATA_DIR", disk.path("bob"));
    QVERIFY(startPair(server, alice, bob));

    // Shown, but not stored while the disk is full: kept in memory, tried again, not
    // acknowledged, and said once.
    disk.fill();
    const std::size_t mark = bob.events().size();
    constexpr int count = 400;
    alice.value("bench-send", {{"to", m_bobId}, {"count", count}, {"size", 1000}}, kTimeout);
    QVERIFY(bob.waitUntil("messages", {{"chat", m_aliceId}},
                          [&](const Json& list) { return list.size() >= std::size_t(count); },
                          kTimeout));
    QVERIFY(bob.waitUntil("state", {}, [](const Json& s) { return s["storage_failing"] == true; }));
    // Carried to bob and never acknowledged: the server keeps them once it stops waiting.
    QTRY_VERIFY_WITH_TIMEOUT(keptCount(server.dataDir(), m_bobId) > 0, kTimeout);

    // Killed before space comes back: nothing shown is missing after the restart.
    bob.kill();
    int told = 0;
    for (std::size_t i = mark; i < bob.events().size(); ++i)
        told += bob.events()[i].value("event", "") == "storage-failed";
    QCOMPARE(told, 1);
    disk.release();
    QVERIFY(restartBob(bob));
    checkAllStored(QStringLiteral("receiver's disk full, killed"), bob, count);

    // Space running out and coming back while the client runs: the rows are written
    // once it does. Shorter messages: the 2 MiB folder already holds the first 400 rows
    // and the database's log, and must still have room for these once space is back.
    disk.fill();
    alice.value("bench-send", {{"to", m_bobId}, {"count", count}, {"size", 300}}, kTimeout);
    QVERIFY(bob.waitUntil("state", {}, [](const Json& s) { return s["storage_failing"] == true; },
                          kTimeout));
    disk.release();
    checkAllStored(QStringLiteral("receiver's disk full, space back"), bob, 2 * count);
    QTRY_COMPARE_WITH_TIMEOUT(keptCount(server.dataDir(), m_bobId), 0, 20000);
}

QTEST_GUILESS_MAIN(DeliveryEndToEndTest)
#include "tst_delivery_e2e.moc"
