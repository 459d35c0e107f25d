// Feeds arbitrary received data to the chat session: split into lines, decoded,
// dispatched and handled, as if the server had sent it. Runs on a session with a
// known contact, group and conversation, no connection and an in-memory database.

#include "services/chat_service.h"
#include "services/database_service.h"

#include <QCoreApplication>
#include <cstddef>
#include <cstdint>
#include <plugins/memory_preference_store.h>
#include <plugins/plugin_registry.h>
#include <plugins/sqlite_database.h>

namespace {

// The database lives in memory: the fuzzer must not touch the disk.
class MemorySqlitePlugin : public SqlitePlugin {
public:
    std::shared_ptr<SqliteDatabase> openDatabase(const std::string&, int version,
                                                 CreateStep onCreate,
                                                 UpgradeStep onUpgrade) override
    {
        return m_native.openDatabase(":memory:", version, std::move(onCreate),
                                     std::move(onUpgrade));
    }

private:
    NativeSqlitePlugin m_native;
};

void quiet(QtMsgType, const QMessageLogContext&, const QString&) {}

void setUp()
{
    static int argc = 1;
    static char name[] = "fuzz_chat_frames";
    static char* argv[] = {name, nullptr};
    static QCoreApplication app(argc, argv);
    qInstallMessageHandler(quiet);
    PluginRegistry::instance().registerPlugin<SqlitePlugin>(QStringLiteral("SqflitePlugin"),
                                                            std::make_shared<MemorySqlitePlugin>());
    PluginRegistry::instance().registerPlugin<PreferenceStore>(
        QStringLiteral("SharedPreferencesPlugin"), std::make_shared<MemoryPreferenceStore>());
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    static const bool ready = (setUp(), true);
    (void)ready;

    ChatService chat;
    ConversationStore& store = chat.store();
    store.putContact(ChatUser{.id = "bob", .username = "Bob"});
    store.putGroup(ChatGroup{.id = "g1", .name = "Team", .members = {"bob"}});
    store.appendMessage("bob",
                        ChatMessage{.id = "m0", .from = "bob", .to = "me", .content = "hello"});
    store.markGroupLeft("gone");
    store.setActiveChat((size % 2) ? QStringLiteral("bob") : QStringLiteral("g1"), false);

    chat._onMessage(QString::fromUtf8(reinterpret_cast<const char*>(data), qsizetype(size)));

    // Keep the shared in-memory database small across runs.
    chat.db().database()->execute("DELETE FROM messages");
    return 0;
}
