// Two accounts on one device: each account's contacts, groups, messages and AI
// conversations live in files of its own, opened at login and closed at logout, so the
// next account to log in sees none of them; the files of a device from before each
// account had its own are taken over by the first account that logs in.

#include "core/paths.h"
#include "home_fixture.h"
#include "screens/login/login_screen.h"
#include "services/account_data.h"
#include "services/ai/ai_database.h"
#include "test_client.h"

#include <QtTest>
#include <sys/stat.h>

using namespace hometest;

namespace {

int mode(const QString& path)
{
    struct stat info;
    return ::stat(QFile::encodeName(path).constData(), &info) == 0 ? int(info.st_mode & 0777) : -1;
}

const QString kModel = QStringLiteral("deepseek");

QStringList aiTitles()
{
    QStringList titles;
    for (const AIConversation& c : QCoro::waitFor(AIDatabase().loadConversations(kModel)))
        titles << c.title;
    return titles;
}

QStringList contactIds(ChatService* chat)
{
    QStringList ids;
    for (const ChatUser& user : chat->db().loadContacts())
        ids << user.id;
    return ids;
}

QStringList groupIds(ChatService* chat)
{
    QStringList ids;
    for (const ChatGroup& group : chat->db().loadGroups())
        ids << group.id;
    return ids;
}

bool logout(Window& w)
{
    QCoro::waitFor(w.auth()->logout());
    return QTest::qWaitFor([&w] { return w.root->findChild<LoginScreen*>() && !w.home(); }, 10000);
}

bool login(Window& w, const QString& name)
{
    if (QCoro::waitFor(w.auth()->login(name, QStringLiteral("pw-1234"))))
        return false;
    return QTest::qWaitFor(
        [&w] { return w.home() && w.home()->isSetUp() && w.chat()->isConnected(); }, 15000);
}

} // namespace

class AccountsTest : public QObject {
    Q_OBJECT

    QTemporaryDir m_data;
    TestServer m_server;

private slots:
    void initTestCase() { startTestProgram(m_data, m_server); }

    void init()
    {
        closeAccountData();
        useFreshDatabase(m_data);
    }

    // A chats, makes a group and talks to the assistant, then logs out; B logs in and
    // finds nothing of A's, in the pages or the files. A logs in again, and after a
    // restart, and finds it all.
    void eachAccountSeesOnlyItsOwn()
    {
        TestClient bob("bob");
        QVERIFY(bob.start(0.2));
        const QString bobName = fresh(QStringLiteral("bob"));
        const Json reg = bob.value("register", {{"username", s(bobName)}, {"password", "pw-1234"}});
        const QString bobId = QString::fromStdString(reg["user_id"].get<std::string>());
        QVERIFY(bob.waitUntil("state", {}, [](const Json& v) { return v["connected"] == true; }));

        Window w;
        const QString alice = fresh(QStringLiteral("alice"));
        QVERIFY(w.registerUser(alice));
        const QString aliceId = w.userId();
        const auto found = QCoro::waitFor(w.auth()->findUser(bobId, std::nullopt));
        QVERIFY(found);
        w.chat()->addContact(*found);
        QCoro::waitFor(w.chat()->initiateKeyExchange(bobId));
        bob.value("send", {{"to", s(aliceId)}, {"content", "只给爱丽丝"}});
        HomeListModel* contacts = w.home()->contactsModel();
        QTRY_COMPARE_WITH_TIMEOUT(contacts->rowCount(), 1, 10000);
        QTRY_COMPARE_WITH_TIMEOUT(contacts->row(0).preview,
                                  std::optional<QString>(QStringLiteral("只给爱丽丝")), 10000);
        const auto group = QCoro::waitFor(w.chat()->createGroup(QStringLiteral("爱丽丝的群"), {bobId}));
        QVERIFY(group);
        QTRY_COMPARE(w.chat()->groups().size(), qsizetype(1));
        QCoro::waitFor(AIDatabase().saveConversation(AIConversation{
            QStringLiteral("ai-1"), kModel, QStringLiteral("爱丽丝的问题"),
            QDateTime::currentDateTime()}));
        QTRY_COMPARE(contactIds(w.chat()), QStringList{bobId});

        // A's files are in a folder of A's own, private to the user.
        const QString folder = accountDataDir(aliceId);
        QCOMPARE(mode(appDataDir()), 0700);
        QCOMPARE(mode(folder), 0700);
        for (const char* name : {"quorra.db", "ai_chat.db"})
            QCOMPARE(mode(QDir(folder).filePath(QLatin1String(name))), 0600);

        QVERIFY(logout(w));
        const QString bee = fresh(QStringLiteral("bee"));
        QVERIFY(w.registerUser(bee));
        QTest::qWait(300); // anything still loading would show by now
        QCOMPARE(w.home()->contactsModel()->rowCount(), 0);
        QCOMPARE(w.chat()->groups().size(), qsizetype(0));
        QVERIFY(contactIds(w.chat()).isEmpty());
        QVERIFY(groupIds(w.chat()).isEmpty());
        QVERIFY(w.chat()->db().getMessages(bobId, aliceId).isEmpty());
        QVERIFY(!w.chat()->getMessages(bobId) || w.chat()->getMessages(bobId)->isEmpty());
        QVERIFY(aiTitles().isEmpty());

        QVERIFY(logout(w));
        QVERIFY(login(w, alice));
        QTRY_COMPARE(w.home()->contactsModel()->rowCount(), 1);
        QCOMPARE(w.home()->contactsModel()->row(0).preview,
                 std::optional<QString>(QStringLiteral("只给爱丽丝")));
        QTRY_VERIFY(w.chat()->groups().contains(group->id));
        QCOMPARE(groupIds(w.chat()), QStringList{group->id});
        QCOMPARE(w.chat()->db().getMessages(bobId, aliceId).size(), 1);
        QCOMPARE(aiTitles(), QStringList{QStringLiteral("爱丽丝的问题")});

        // A restart restores A's login and A's files.
        w.root.reset();
        closeAccountData();
        w.root = std::make_unique<QuorraApp>();
        w.root->resize(1280, 800);
        w.root->show();
        QTRY_VERIFY_WITH_TIMEOUT(w.home() && w.home()->isSetUp(), 15000);
        QTRY_COMPARE(w.home()->contactsModel()->rowCount(), 1);
        QCOMPARE(w.chat()->db().getMessages(bobId, aliceId).size(), 1);
        QCOMPARE(aiTitles(), QStringList{QStringLiteral("爱丽丝的问题")});
    }

    // The shared files of a device from before are taken over by the first account to
    // log in; the next account starts empty.
    void firstAccountTakesOverSharedFiles()
    {
        TestClient bob("bob");
        QVERIFY(bob.start(0.2));
        const QString bobName = fresh(QStringLiteral("bob"));
        const Json reg = bob.value("register", {{"username", s(bobName)}, {"password", "pw-1234"}});
        const QString bobId = QString::fromStdString(reg["user_id"].get<std::string>());

        // The device's one file, as an earlier version kept it.
        DatabaseService().saveContact(ChatUser{.id = bobId, .username = bobName});
        QCoro::waitFor(AIDatabase().saveConversation(AIConversation{
            QStringLiteral("ai-old"), kModel, QStringLiteral("旧的问题"),
            QDateTime::currentDateTime()}));
        closeAccountData();
        QVERIFY(QFile::exists(appDataFile(QStringLiteral("quorra.db"))));

        Window w;
        QVERIFY(w.registerUser(fresh(QStringLiteral("first"))));
        QTRY_COMPARE(w.home()->contactsModel()->rowCount(), 1);
        QCOMPARE(aiTitles(), QStringList{QStringLiteral("旧的问题")});
        QVERIFY(!QFile::exists(appDataFile(QStringLiteral("quorra.db"))));
        QVERIFY(!QFile::exists(appDataFile(QStringLiteral("ai_chat.db"))));
        QCOMPARE(mode(QDir(accountDataDir(w.userId())).filePath(QStringLiteral("quorra.db"))),
                 0600);

        QVERIFY(logout(w));
        QVERIFY(w.registerUser(fresh(QStringLiteral("second"))));
        QTest::qWait(300);
        QCOMPARE(w.home()->contactsModel()->rowCount(), 0);
        QVERIFY(contactIds(w.chat()).isEmpty());
        QVERIFY(aiTitles().isEmpty());
    }
};

QTEST_MAIN(AccountsTest)
#include "tst_accounts.moc"
