// DatabaseService on real files in a temporary data folder.

#include "diagnostics.h"

#include <QTemporaryDir>
#include <QTest>
#include <algorithm>
#include <plugins/plugin_registry.h>
#include <plugins/sqlite_database.h>
#include <random>
#include <sys/stat.h>
#include <services/database_service.h>

namespace {

// Builds a one-to-one text message, or a group message when groupId is given, with content "text "
// plus the id and status sent. Tests tell rows apart by id alone, so the content only has to
// differ per message.
ChatMessage message(const QString& id, const QString& from, const QString& to, qint64 ms,
                    std::optional<QString> groupId = std::nullopt)
{
    return ChatMessage{.id = id,
                       .from = from,
                       .to = to,
                       .groupId = groupId,
                       .content = QStringLiteral("text ") + id,
                       .type = MessageType::text,
                       .timestamp = QDateTime::fromMSecsSinceEpoch(ms),
                       .status = MessageStatus::sent};
}

// Keeps the list's order, so comparing with a QStringList checks both which messages came back and
// their sequence.
QStringList ids(const QList<ChatMessage>& messages)
{
    QStringList out;
    for (const auto& m : messages)
        out << m.id;
    return out;
}

} // namespace

class TestDatabase : public QObject {
    Q_OBJECT

private:
    // Recreated in init() for every test, so each test gets its own empty data folder; the
    // previous folder is dropped when the pointer is reset.
    std::unique_ptr<QTemporaryDir> m_dir;
    // Each test expects the service to create the database at this path, and checks it through
    // diagnostics, stat and direct opens.
    QString dbPath() const { return m_dir->filePath(QStringLiteral("quorra.db")); }

    // Opens the file directly at version 1 with a create callback that does nothing, bypassing
    // DatabaseService, so a test can lay out an older schema before the service first sees the
    // file.
    std::shared_ptr<SqliteDatabase> rawOpen()
    {
        return NativeSqlitePlugin().openDatabase(dbPath().toStdString(), 1,
                                                 [](SqliteDatabase&, int) {});
    }

    // Simulates a restart: the next operation opens the file again.
    static void restart() { DatabaseService::resetSharedHandleForTests(); }

private slots:
    // Runs once before all tests, so the registry holds a SqlitePlugin under this name before any
    // test constructs a DatabaseService.
    void initTestCase()
    {
        PluginRegistry::instance().registerPlugin<SqlitePlugin>(
            QStringLiteral("SqflitePlugin"), std::make_shared<NativeSqlitePlugin>());
    }

    // Runs before each test. The environment variable points the service at the fresh folder, and
    // restart() drops any handle a previous test left open, so the next operation opens this
    // test's file.
    void init()
    {
        m_dir = std::make_unique<QTemporaryDir>();
        qputenv("QUORRA_DATA_DIR", m_dir->path().toUtf8());
        restart();
    }

    // Covers the first open of an empty folder: the open is deferred, two log lines are written,
    // the schema is created at version 3, and later reopens skip creation.
    void freshDatabase()
    {
        DiagnosticCapture diagnostics;
        DatabaseService service;
        // Constructing the service must not touch the disk; the file only appears on the first
        // operation, loadContacts() below.
        QVERIFY(!QFile::exists(dbPath())); // creating the service opens nothing
        QVERIFY(service.loadContacts().isEmpty());
        // The whole capture is compared, so any extra or missing diagnostic line fails the test,
        // not just a wrong one.
        QCOMPARE(diagnostics.lines(),
                 (QStringList{"[DB] Opening database at " + dbPath(), "[DB] Tables created"}));

        auto db = service.database();
        QCOMPARE(db->version(), 3);
        // A second service instance hands out the very same pointer, which is what "one shared
        // handle" means here.
        QCOMPARE(DatabaseService().database(), db); // one shared handle
        // Names starting with sqlite_ are SQLite's own objects, such as automatic indexes for
        // primary keys, so they are excluded; ordering by rowid lists objects in the order they
        // were created.
        const auto rows = db->rawQuery(
            "SELECT type, name FROM sqlite_master WHERE name NOT LIKE 'sqlite_%' ORDER BY rowid");
        QStringList names;
        for (const auto& r : rows)
            names << QString::fromStdString(r["type"].get<std::string>() + " " +
                                            r["name"].get<std::string>());
        // Eight objects: the messages table with its five indexes, then contacts and groups_table,
        // in exactly this creation order.
        QCOMPARE(names, (QStringList{"table messages", "index idx_msg_from", "index idx_msg_to",
                                     "index idx_msg_group", "index idx_msg_ts",
                                     "index idx_msg_conversation", "table contacts",
                                     "table groups_table"}));
        QStringList columns;
        for (const auto& r : db->rawQuery("PRAGMA table_info(messages)"))
            columns << QString::fromStdString(r["name"].get<std::string>());
        // table_info lists columns in declaration order, so the thirteen names must also match the
        // order of the CREATE statement.
        QCOMPARE(columns, QString("id from_user to_user group_id content msg_type timestamp status "
                                  "file_name file_size file_url mime_type audio_duration")
                              .split(' '));

        // A restart reopens without running the creation step again.
        diagnostics.clear();
        // Dropping the shared handle makes loadGroups() open the existing file again; only the
        // opening line may be logged, because the tables already exist.
        restart();
        service.loadGroups();
        QCOMPARE(diagnostics.lines(), QStringList{"[DB] Opening database at " + dbPath()});
    }

    // Decrypted history is the user's alone: the data folder 0700, the database and
    // its journal 0600 whatever the umask, also a file left readable before.
    void filesArePrivate()
    {
        // Returns only the permission bits, or -1 when stat fails, so a missing file fails the
        // comparison instead of passing by chance.
        const auto mode = [](const QString& path) {
            struct stat info;
            return ::stat(QFile::encodeName(path).constData(), &info) == 0
                       ? int(info.st_mode & 0777)
                       : -1;
        };
        // With umask 022, new files would default to 0644 and folders to 0755, so 0600 and 0700
        // below can only come from the service. The old mask is restored at the end.
        const mode_t umask = ::umask(022);
        const QFileDevice::Permissions open = QFileDevice::ReadOwner | QFileDevice::WriteOwner |
                                              QFileDevice::ReadGroup | QFileDevice::ReadOther;
        // Opens the existing folder to 0755 first, so the 0700 check shows that the service
        // tightens a folder that is already there, not just one it creates.
        QVERIFY(QFile::setPermissions(m_dir->path(), open | QFileDevice::ExeOwner |
                                                         QFileDevice::ExeGroup |
                                                         QFileDevice::ExeOther));
        DatabaseService().saveContact(ChatUser{.id = "u1", .username = "u"});
        QCOMPARE(mode(m_dir->path()), 0700);
        QCOMPARE(mode(dbPath()), 0600);
        // The -wal file exists after a write because the connection runs in write-ahead-log mode,
        // and it must be private too.
        QCOMPARE(mode(dbPath() + QStringLiteral("-wal")), 0600);

        restart();
        // Loosens the closed file to 0644; reopening it through loadContacts() must set it back to
        // 0600 while keeping the stored contact.
        QVERIFY(QFile::setPermissions(dbPath(), open));
        QCOMPARE(DatabaseService().loadContacts().size(), qsizetype(1));
        QCOMPARE(mode(dbPath()), 0600);
        ::umask(umask);
    }

    void upgradeFromVersion1()
    {
        {
            // Lays out a version-1 file: messages and contacts only, with no indexes and no
            // groups_table. The block scope releases this connection before the service opens the
            // file.
            auto v1 = rawOpen();
            v1->execute("CREATE TABLE messages (id TEXT PRIMARY KEY, from_user TEXT NOT NULL, "
                        "to_user TEXT NOT NULL, group_id TEXT, content TEXT NOT NULL, msg_type "
                        "TEXT NOT NULL DEFAULT 'text', timestamp INTEGER NOT NULL, status TEXT NOT "
                        "NULL DEFAULT 'sent', file_name TEXT, file_size INTEGER, file_url TEXT, "
                        "mime_type TEXT, audio_duration INTEGER)");
            v1->execute("CREATE TABLE contacts (id TEXT PRIMARY KEY, username TEXT NOT NULL, "
                        "avatar_url TEXT, public_key TEXT, is_online INTEGER DEFAULT 0, last_seen "
                        "INTEGER, last_message TEXT, unread_count INTEGER DEFAULT 0)");
            // The toMap() keys of a message serve directly as messages column names here.
            v1->insert("messages", message("m1", "me", "bob", 1000).toMap());
            v1->insert("contacts", Json{{"id", "bob"}, {"username", "Bob"}});
            QCOMPARE(v1->version(), 1);
        }
        DiagnosticCapture diagnostics;
        DatabaseService service;
        // The message went from me to bob, yet getMessages("bob", "me") finds it, so the
        // conversation query matches both directions.
        QCOMPARE(ids(service.getMessages("bob", "me")), QStringList{"m1"});
        QCOMPARE(service.loadContacts().size(), 1);
        QVERIFY(service.loadGroups().isEmpty()); // the new table exists
        QCOMPARE(service.database()->version(), 3);
        // The upgrade path must not log the creation line, which only a fresh file produces.
        QVERIFY(!diagnostics.contains("[DB] Tables created"));
    }

    // A file of the previous version keeps its rows and gains the conversation index,
    // through which its conversations are then read.
    void upgradeFromVersion2()
    {
        {
            // Builds a current file through the service and then degrades it: the index is dropped
            // and user_version is set back to 2, so the next open sees a version-2 file with data.
            DatabaseService service;
            service.insertMessage(message("m1", "bob", "me", 1000));
            service.insertMessage(message("m2", "me", "bob", 2000));
            service.insertMessage(message("g1", "bob", "grp", 1500, "grp"));
            service.database()->execute("DROP INDEX idx_msg_conversation");
            service.database()->execute("PRAGMA user_version = 2");
        }
        // Without this, the next service would reuse the already open handle and no upgrade would
        // run.
        restart();
        DiagnosticCapture diagnostics;
        DatabaseService service;
        // The direct messages come back oldest first, and the group message g1 stays out of the
        // direct conversation.
        QCOMPARE(ids(service.getMessages("bob", "me")), (QStringList{"m1", "m2"}));
        QCOMPARE(ids(service.getGroupMessages("grp")), QStringList{"g1"});
        QCOMPARE(service.database()->version(), 3);
        // Exactly one object of that name after the upgrade: the index was recreated once, not
        // duplicated.
        QCOMPARE(service.database()
                     ->rawQuery("SELECT name FROM sqlite_master WHERE name = "
                                "'idx_msg_conversation'")
                     .size(),
                 std::size_t(1));
        QVERIFY(!diagnostics.contains("[DB] Tables created"));
    }

    // A long conversation opens on its newest 50, oldest first; pages before them
    // reach back to the first message without a gap or a repeat, also where several
    // messages share one time stamp across a page boundary.
    void conversationsLoadTheirNewest50AndPageBack()
    {
        DatabaseService service;
        // 120 messages alternating direction, stored in random order, plus rows of
        // other conversations that must not leak in. Messages 68..71 share a time.
        QList<ChatMessage> all;
        // Maps message i to 1000 + i, except that i = 68..71 all get 1068. This makes a run of
        // four equal time stamps that straddles the page boundary tested below.
        auto timeOf = [](int i) { return 1000 + (i >= 68 && i <= 71 ? 68 : i); };
        // Ids p000..p119 are zero-padded to three digits, so the number is read back with mid(1).
        // Odd i go from me to bob and even i from bob to me.
        for (int i = 0; i < 120; ++i)
            all << (i % 2
                        ? message(QString("p%1").arg(i, 3, 10, QChar('0')), "me", "bob", timeOf(i))
                        : message(QString("p%1").arg(i, 3, 10, QChar('0')), "bob", "me",
                                  timeOf(i)));
        // Sixty group messages, g00..g59 at times 500..559, plus one message to carol; none of
        // them may appear in the bob conversation.
        for (int i = 0; i < 60; ++i)
            all << message(QString("g%1").arg(i, 2, 10, QChar('0')), "bob", "grp", 500 + i, "grp");
        all << message("other", "me", "carol", 5000);
        // A fixed seed of 7 gives the same shuffled insertion order on every run, so the expected
        // order among tied times is reproducible.
        std::shuffle(all.begin(), all.end(), std::mt19937(7));
        for (const auto& m : all)
            service.insertMessage(m);

        // The conversation in time order; among equal times, in the order stored.
        QStringList expected;
        // Collects the p ids in insertion order. stable_sort then orders them by time and keeps
        // that insertion order among the four messages at 1068.
        for (const auto& m : all) {
            if (m.id.startsWith('p'))
                expected << m.id;
        }
        std::stable_sort(expected.begin(), expected.end(), [&](const QString& a, const QString& b) {
            return timeOf(a.mid(1).toInt()) < timeOf(b.mid(1).toInt());
        });

        restart();
        // Of 120 messages, the newest 50 are positions 70..119 of the expected order.
        const auto newest = service.getMessages("bob", "me");
        QCOMPARE(ids(newest), expected.mid(70));

        // Paging back from the oldest message held, across the boundary inside the run
        // of equal times.
        QList<ChatMessage> held = newest;
        // The first page before position 70 holds positions 20..69 (50 rows), the next holds 0..19
        // (20 rows), and the last is empty. The first cursor sits at time 1068, where positions 68
        // and 69 share the time of the held 70 and 71, so only the id in the cursor can separate
        // them.
        for (int size : {50, 20, 0}) {
            const ChatMessage& first = held.constFirst();
            const auto page = service.getMessagesBefore(
                "bob", "me",
                DatabaseService::PageCursor{first.timestamp.toMSecsSinceEpoch(), first.id});
            QCOMPARE(page.size(), size);
            // Prepending keeps the held list oldest first, so the next cursor is again its first
            // element.
            held = page + held;
        }
        QCOMPARE(ids(held), expected);

        // Sixty group messages: the newest 50 are g10..g59, and the page before g10 is g00..g09.
        const auto group = service.getGroupMessages("grp");
        QCOMPARE(group.size(), 50);
        QCOMPARE(group.first().id, QString("g10"));
        QCOMPARE(group.last().id, QString("g59"));
        const auto older = service.getGroupMessagesBefore(
            "grp", DatabaseService::PageCursor{group.first().timestamp.toMSecsSinceEpoch(),
                                               group.first().id});
        QCOMPARE(ids(older).first(), QString("g00"));
        QCOMPARE(ids(older).last(), QString("g09"));
    }

    void messageWrites()
    {
        DatabaseService service;
        // The first insert has status sending; the second reuses the id with new content, type,
        // file name and size.
        ChatMessage first = message("m1", "me", "bob", 10);
        first.status = MessageStatus::sending;
        service.insertMessage(first);
        ChatMessage second = message("m1", "me", "bob", 20);
        second.content = "edited";
        second.type = MessageType::file;
        second.fileName = "a.pdf";
        second.fileSize = 123;
        // The same id replaces the row rather than failing or adding a second one. The stored row
        // must equal the second message field for field, status included.
        service.insertMessage(second);

        auto stored = service.getMessages("bob", "me");
        QCOMPARE(stored.size(), 1);
        QCOMPARE(QString::fromStdString(stored[0].toMap().dump()),
                 QString::fromStdString(second.toMap().dump()));

        // Called with only an id, this sets the status to read.
        service.updateMessageStatus("m1");
        QCOMPARE(service.getMessages("bob", "me")[0].status, MessageStatus::read);
        service.deleteMessage("m1");
        QVERIFY(service.getMessages("bob", "me").isEmpty());
    }

    // A received message replaces a stored row only when both have the same sender,
    // addressee and group.
    void receivedWritesKeepOthersRows()
    {
        DatabaseService service;
        // A group message from carol with id x. The received message from bob to me, also with id
        // x, differs in sender, addressee and group, so it must leave carol's row exactly as it
        // was.
        ChatMessage group = message("x", "carol", "g1", 10);
        group.groupId = "g1";
        service.insertMessage(group);
        service.insertReceivedMessage(message("x", "bob", "me", 20));
        QCOMPARE(QString::fromStdString(service.messageById("x")->toMap().dump()),
                 QString::fromStdString(group.toMap().dump()));

        // Inserting the same received message twice, edited in between, matches on all three
        // fields, so the second write replaces the content.
        ChatMessage mine = message("y", "bob", "me", 10);
        service.insertReceivedMessage(mine);
        mine.content = "edited";
        service.insertReceivedMessage(mine);
        QCOMPARE(service.messageById("y")->content, QString("edited"));
        // An unknown id yields an empty result, not an exception.
        QVERIFY(!service.messageById("nothing"));
    }

    void deleteConversation()
    {
        DatabaseService service;
        service.insertMessage(message("to-bob", "me", "bob", 1));
        service.insertMessage(message("from-bob", "bob", "me", 2));
        service.insertMessage(message("bob-in-group", "bob", "grp", 3, "grp"));
        service.insertMessage(message("me-in-group", "me", "grp", 4, "grp"));
        service.insertMessage(message("carol", "carol", "me", 5));

        // Deleting bob's conversation removes both directions with me and bob's messages in
        // groups, but not me-in-group or carol's message.
        service.deleteConversation("bob");
        QVERIFY(service.getMessages("bob", "me").isEmpty());
        // A contact's messages in groups go too.
        QCOMPARE(ids(service.getGroupMessages("grp")), QStringList{"me-in-group"});
        QCOMPARE(ids(service.getMessages("carol", "me")), QStringList{"carol"});

        // The second argument selects the group conversation; carol's direct message stays.
        service.deleteConversation("grp", true);
        QVERIFY(service.getGroupMessages("grp").isEmpty());
        QCOMPARE(ids(service.getMessages("carol", "me")), QStringList{"carol"});
    }

    void contactsRoundTrip()
    {
        DatabaseService service;
        // zed is saved first but sorts after amy; amy is saved twice to show that the second save
        // replaces rather than duplicates.
        const ChatUser zed{.id = "u2", .username = "zed"};
        const ChatUser amy{.id = "u1",
                           .username = "amy",
                           .avatarUrl = "/uploads/a.png",
                           .publicKey = "cHVi",
                           .isOnline = true,
                           .lastSeen = QDateTime::fromMSecsSinceEpoch(1700000000123),
                           .lastMessage = "hi",
                           .unreadCount = 3};
        service.saveContact(zed);
        service.saveContact(amy);
        service.saveContact(amy); // replaces

        // The restart forces the contacts to be read back from the file, not from an already open
        // connection.
        restart();
        const auto users = service.loadContacts();
        QCOMPARE(users.size(), 2);
        const ChatUser& a = users[0]; // ordered by user name
        QCOMPARE(a.id, QString("u1"));
        QCOMPARE(a.avatarUrl, amy.avatarUrl);
        QCOMPARE(a.publicKey, amy.publicKey);
        QVERIFY(a.isOnline);
        // The last-seen time survives with millisecond precision.
        QCOMPARE(a.lastSeen->toMSecsSinceEpoch(), 1700000000123);
        QCOMPARE(a.lastMessage, amy.lastMessage);
        QCOMPARE(a.unreadCount, 3);
        const ChatUser& z = users[1];
        // Fields left unset on save come back as false or empty, not as default values.
        QVERIFY(!z.isOnline && !z.lastSeen && !z.avatarUrl && !z.lastMessage);

        service.deleteContact("u1");
        QCOMPARE(service.loadContacts().size(), 1);
    }

    // Members are stored as one comma-joined string, so an id that contains a comma comes back
    // split into separate members; the last row records that.
    void groupsRoundTrip_data()
    {
        QTest::addColumn<QStringList>("members");
        QTest::addColumn<QString>("stored");
        QTest::addColumn<QStringList>("loaded");
        QTest::newRow("members") << QStringList{"u1", "u2"} << "u1,u2" << QStringList{"u1", "u2"};
        // An empty member list is stored as an empty string and must load as an empty list, not as
        // one empty id.
        QTest::newRow("none") << QStringList{} << "" << QStringList{};
        QTest::newRow("comma in an id")
            << QStringList{"a,b", "c"} << "a,b,c" << QStringList{"a", "b", "c"};
    }

    void groupsRoundTrip()
    {
        QFETCH(QStringList, members);
        QFETCH(QString, stored);
        QFETCH(QStringList, loaded);
        DatabaseService service;
        service.saveGroup(ChatGroup{.id = "g1",
                                    .name = "team",
                                    .ownerId = "u1",
                                    .members = members,
                                    .lastMessage = "hello",
                                    .unreadCount = 2});
        // Reads the raw row to check the stored text itself, independent of how loadGroups()
        // parses it.
        const auto row = service.database()->query("groups_table")[0];
        QCOMPARE(QString::fromStdString(row["members"].get<std::string>()), stored);

        const auto groups = service.loadGroups();
        QCOMPARE(groups.size(), 1);
        QCOMPARE(groups[0].members, loaded);
        QCOMPARE(groups[0].ownerId, QString("u1"));
        QCOMPARE(groups[0].lastMessage, std::optional<QString>("hello"));
        QVERIFY(!groups[0].avatarUrl);
        QCOMPARE(groups[0].unreadCount, 2);

        service.deleteGroup("g1");
        QVERIFY(service.loadGroups().isEmpty());
    }

    // Rows written by something else (an older build, a hand edit) that hold the
    // wrong types make the load fail with an error, never a crash or a wrong record.
    void rowsOfWrongTypesFail_data()
    {
        // load picks the loader that must fail: 0 for messages, 1 for contacts, anything else for
        // groups.
        QTest::addColumn<QString>("sql");
        QTest::addColumn<int>("load");
        // SQLite keeps 'yesterday' as text in an INTEGER column because it does not look like a
        // number, and it stores x'..' blobs as blobs in TEXT columns, so these rows really hold
        // the wrong types.
        QTest::newRow("message timestamp text")
            << "INSERT INTO messages (id, from_user, to_user, content, timestamp) VALUES "
               "('m', 'bob', 'me', 'x', 'yesterday')"
            << 0;
        QTest::newRow("message id blob")
            << "INSERT INTO messages (id, from_user, to_user, "
               "content, timestamp) VALUES (x'00', 'bob', 'me', 'x', 1)"
            << 0;
        QTest::newRow("contact id blob")
            << "INSERT INTO contacts (id, username) VALUES (x'01', 'bob')" << 1;
        QTest::newRow("contact last_seen text")
            << "INSERT INTO contacts (id, username, last_seen) VALUES ('u', 'bob', 'soon')" << 1;
        QTest::newRow("contact unread text")
            << "INSERT INTO contacts (id, username, unread_count) VALUES ('u', 'bob', 'many')" << 1;
        QTest::newRow("group owner blob")
            << "INSERT INTO groups_table (id, name, owner_id, members) VALUES ('g', 'n', x'02', '')"
            << 2;
        QTest::newRow("group members blob") << "INSERT INTO groups_table (id, name, owner_id, "
                                               "members) VALUES ('g', 'n', 'o', x'03')"
                                            << 2;
    }

    void rowsOfWrongTypesFail()
    {
        QFETCH(QString, sql);
        QFETCH(int, load);
        DatabaseService service;
        // The row is written with plain SQL, past the service's own mapping, as an outside writer
        // would.
        service.database()->execute(sql.toStdString());
        switch (load) {
        case 0:
            QVERIFY_THROWS_EXCEPTION(RecordError, service.getMessages("bob", "me"));
            break;
        case 1:
            QVERIFY_THROWS_EXCEPTION(RecordError, service.loadContacts());
            break;
        default:
            QVERIFY_THROWS_EXCEPTION(RecordError, service.loadGroups());
        }
    }

    void openFailureReachesTheCallerAndIsRetried()
    {
        // The data folder path is taken by a plain file, so the database cannot open.
        const QString blocked = m_dir->filePath("blocked");
        // A plain file named blocked takes the place where the data folder would be, so the
        // service cannot create the database inside it.
        QFile(blocked).open(QIODevice::WriteOnly);
        qputenv("QUORRA_DATA_DIR", blocked.toUtf8());
        DatabaseService service;
        // The open failure reaches the caller as SqliteError.
        QVERIFY_THROWS_EXCEPTION(SqliteError, service.loadContacts());

        qputenv("QUORRA_DATA_DIR", m_dir->path().toUtf8());
        // The same service instance succeeds once the path is valid again, so a failed open is not
        // kept and is tried again on the next call.
        QVERIFY(service.loadContacts().isEmpty());
    }
};

QTEST_GUILESS_MAIN(TestDatabase)
#include "tst_database.moc"
