// The assistant's conversation database on a real SQLite file, and its key store.

#include "plugins/sqlite_database.h"
#include "services/ai/ai_database.h"
#include "services/ai/ai_key_store.h"

#include <QFile>
#include <QTemporaryDir>
#include <QTest>
#include <exception>
#include <plugins/memory_preference_store.h>
#include <plugins/plugin_registry.h>

namespace {

// Runs a task to its end in a nested event loop and rethrows what it threw.
QCoro::Task<> guarded(QCoro::Task<> task, std::exception_ptr& error)
{
    // Catching inside the coroutine keeps the exception from escaping waitFor; run rethrows it on
    // the caller's stack, where QVERIFY_THROWS_EXCEPTION can see it.
    try {
        co_await task;
    } catch (...) {
        error = std::current_exception();
    }
}

// Value form: the optional is empty exactly when the task threw, so run dereferences it only after
// checking the error.
template <class T>
QCoro::Task<std::optional<T>> guarded(QCoro::Task<T> task, std::exception_ptr& error)
{
    std::optional<T> result;
    try {
        T value = co_await task;
        result = std::move(value);
    } catch (...) {
        error = std::current_exception();
    }
    co_return result;
}

void run(QCoro::Task<> task)
{
    std::exception_ptr error;
    // Blocks in a nested event loop until the task is done, so the calls below run strictly one
    // after another.
    QCoro::waitFor(guarded(std::move(task), error));
    if (error)
        std::rethrow_exception(error);
}

template <class T> T run(QCoro::Task<T> task)
{
    std::exception_ptr error;
    auto result = QCoro::waitFor(guarded(std::move(task), error));
    if (error)
        std::rethrow_exception(error);
    // Reached only when nothing was thrown, so the optional holds a value here.
    return std::move(*result);
}

// Times are built from epoch milliseconds so round trips compare exact values.
QDateTime at(qint64 ms)
{
    return QDateTime::fromMSecsSinceEpoch(ms);
}

// Reduces loaded rows to ids or contents so one QCOMPARE shows both order and membership.
QStringList conversationIds(const QList<AIConversation>& conversations)
{
    QStringList ids;
    for (const auto& c : conversations)
        ids << c.id;
    return ids;
}

QStringList messageContents(const QList<AIMessage>& messages)
{
    QStringList contents;
    for (const auto& m : messages)
        contents << m.content;
    return contents;
}

// A store whose writes fail, like a locked keychain.
class FailingStore : public MemoryPreferenceStore {
public:
    // Every write reports false without storing, which saveKey must turn into an exception.
    QCoro::Task<bool> setString(QString, QString) override { co_return false; }
};

} // namespace

class AIStorageTest : public QObject {
    Q_OBJECT

    QTemporaryDir m_dir;
    // Registered as the preference plugin; keyStore reads its values back directly.
    std::shared_ptr<MemoryPreferenceStore> m_prefs = std::make_shared<MemoryPreferenceStore>();
    // One handle kept across the test functions; they run in order and later ones rely on rows
    // saved by earlier ones, e.g. deleteConversation expects conv-b's message from messages and
    // g-1 from conversations.
    AIDatabase m_db;

private slots:
    void initTestCase()
    {
        QVERIFY(m_dir.isValid());
        // Makes the database file land in the temporary directory, which freshFile checks.
        qputenv("QUORRA_DATA_DIR", m_dir.path().toUtf8());
        PluginRegistry::instance().registerPlugin<SqlitePlugin>(
            QStringLiteral("SqflitePlugin"), std::make_shared<NativeSqlitePlugin>());
        PluginRegistry::instance().registerPlugin<PreferenceStore>(
            QStringLiteral("SharedPreferencesPlugin"), m_prefs);
    }

    // Runs first: the shared connection is opened here, on a file that does not exist.
    void freshFile()
    {
        const QString path = m_dir.filePath(QStringLiteral("ai_chat.db"));
        QVERIFY(!QFile::exists(path));
        // The first load creates the file and returns no rows: a missing file is not an error.
        QCOMPARE(run(m_db.loadConversations(QStringLiteral("claude"))).size(), 0);
        QVERIFY(QFile::exists(path));

        const auto db = run(m_db.database());
        // A new file starts at schema version 1.
        QCOMPARE(db->version(), 1);
        QCOMPARE(run(AIDatabase().database()).get(),
                 db.get()); // one connection for every AIDatabase
        // ORDER BY name puts ai_messages before conversations, which pins the indexes below; a
        // count of two means no other table is made.
        const auto tables =
            db->rawQuery("SELECT sql FROM sqlite_master WHERE type = 'table' ORDER BY name");
        QCOMPARE(tables.size(), std::size_t(2));
        QCOMPARE(QString::fromStdString(tables[0]["sql"].get<std::string>()),
                 QStringLiteral("CREATE TABLE ai_messages (id TEXT PRIMARY KEY, conversation_id "
                                "TEXT, role TEXT, content TEXT, timestamp INTEGER)"));
        QCOMPARE(QString::fromStdString(tables[1]["sql"].get<std::string>()),
                 QStringLiteral("CREATE TABLE conversations (id TEXT PRIMARY KEY, model_id TEXT, "
                                "title TEXT, created_at INTEGER)"));
    }

    void conversations()
    {
        run(m_db.saveConversation({"c-old", "claude", "第一次", at(1000)}));
        run(m_db.saveConversation({"c-new", "claude", "第二次", at(2000)}));
        run(m_db.saveConversation({"g-1", "gemini", "别的服务", at(3000)}));

        // Newest first: c-new at 2000 ms before c-old at 1000 ms, and the row of the other service
        // is left out.
        auto claude = run(m_db.loadConversations(QStringLiteral("claude")));
        QCOMPARE(conversationIds(claude), QStringList({"c-new", "c-old"}));
        QCOMPARE(claude[0].modelId, QStringLiteral("claude"));
        QCOMPARE(claude[0].title, QStringLiteral("第二次"));
        QCOMPARE(claude[0].createdAt, at(2000));
        // Loaded times come back in local time, not UTC.
        QCOMPARE(claude[0].createdAt.timeSpec(), Qt::LocalTime);

        // Same id: the row is replaced, not added.
        run(m_db.saveConversation({"c-old", "claude", "改过的", at(1000)}));
        claude = run(m_db.loadConversations(QStringLiteral("claude")));
        QCOMPARE(conversationIds(claude), QStringList({"c-new", "c-old"}));
        // The replaced row keeps its place, since its time is unchanged.
        QCOMPARE(claude[1].title, QStringLiteral("改过的"));
    }

    void messages()
    {
        // Saved out of time order and with m-2 twice: loading sorts by timestamp, m-1 at 10 before
        // m-2 at 20, and the second m-2 replaces the first.
        run(m_db.saveMessage({"m-2", "conv-a", "assistant", "回复", at(20)}));
        run(m_db.saveMessage({"m-1", "conv-a", "user", "问题", at(10)}));
        // This message in another conversation must survive the deletion in deleteConversation.
        run(m_db.saveMessage({"m-x", "conv-b", "user", "另一个对话", at(15)}));
        run(m_db.saveMessage({"m-2", "conv-a", "assistant", "新的回复", at(20)}));

        const auto a = run(m_db.loadMessages(QStringLiteral("conv-a")));
        QCOMPARE(messageContents(a), QStringList({"问题", "新的回复"}));
        QCOMPARE(a[0].id, QStringLiteral("m-1"));
        QCOMPARE(a[0].conversationId, QStringLiteral("conv-a"));
        QCOMPARE(a[0].role, QStringLiteral("user"));
        QCOMPARE(a[0].timestamp, at(10));
    }

    void deleteConversation()
    {
        // conv-a now has a conversation row and, from messages, stored messages; deleting must
        // remove both.
        run(m_db.saveConversation({"conv-a", "gemini", "要删的", at(5000)}));
        run(m_db.saveConversation({"conv-b", "gemini", "留着", at(6000)}));

        run(m_db.deleteConversation(QStringLiteral("conv-a")));
        QCOMPARE(run(m_db.loadMessages(QStringLiteral("conv-a"))).size(), 0);
        QCOMPARE(messageContents(run(m_db.loadMessages(QStringLiteral("conv-b")))),
                 QStringList({"另一个对话"}));
        // conv-b at 6000 ms comes before g-1 at 3000 ms, newest first.
        QCOMPARE(conversationIds(run(m_db.loadConversations(QStringLiteral("gemini")))),
                 QStringList({"conv-b", "g-1"}));

        // An unknown id is not an error and changes nothing.
        run(m_db.deleteConversation(QStringLiteral("no-such-id")));
        QCOMPARE(conversationIds(run(m_db.loadConversations(QStringLiteral("gemini")))),
                 QStringList({"conv-b", "g-1"}));
    }

    void rowsThatDoNotConvert_data()
    {
        QTest::addColumn<QByteArray>("row");
        // Each row has the usual keys but a value of the wrong kind (null, real, text) or lacks
        // created_at; fromMap must throw rather than fill a default.
        QTest::newRow("null title")
            << QByteArray(R"({"id":"c","model_id":"claude","title":null,"created_at":1})");
        QTest::newRow("real time")
            << QByteArray(R"({"id":"c","model_id":"claude","title":"t","created_at":1.5})");
        QTest::newRow("text time")
            << QByteArray(R"({"id":"c","model_id":"claude","title":"t","created_at":"1"})");
        QTest::newRow("missing column")
            << QByteArray(R"({"id":"c","model_id":"claude","title":"t"})");
    }

    void rowsThatDoNotConvert()
    {
        QFETCH(QByteArray, row);
        QVERIFY_THROWS_EXCEPTION(std::exception, AIConversation::fromMap(Json::parse(row)));
    }

    void keyStore()
    {
        run(AIKeyStore::saveKey(QStringLiteral("gemini"), QStringLiteral("g-key")));
        run(AIKeyStore::saveKey(QStringLiteral("claude"), QStringLiteral("c-key")));
        // Keys are stored in the preference plugin under ai_key_<service id>.
        QCOMPARE(m_prefs->values().value(QStringLiteral("ai_key_gemini")), QStringLiteral("g-key"));
        QCOMPARE(run(AIKeyStore::getKey(QStringLiteral("gemini"))), QStringLiteral("g-key"));
        QCOMPARE(run(AIKeyStore::getKey(QStringLiteral("claude"))), QStringLiteral("c-key"));
        // A service never saved gives nullopt, not an empty text.
        QCOMPARE(run(AIKeyStore::getKey(QStringLiteral("grok"))), std::nullopt);
    }

    void keyStoreWriteFailure()
    {
        // Swaps in a store whose writes report failure for this one call.
        PluginRegistry::instance().registerPlugin<PreferenceStore>(
            QStringLiteral("SharedPreferencesPlugin"), std::make_shared<FailingStore>());
        QVERIFY_THROWS_EXCEPTION(std::exception, run(AIKeyStore::saveKey("qwen", "q-key")));
        // Puts the shared store back so any later test works with it.
        PluginRegistry::instance().registerPlugin<PreferenceStore>(
            QStringLiteral("SharedPreferencesPlugin"), m_prefs);
    }
};

QTEST_GUILESS_MAIN(AIStorageTest)
#include "tst_ai_storage.moc"
