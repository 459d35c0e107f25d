/*
 * Sets up an in-process chat session for tests in two steps. registerChatTestPlugins first puts a
 * preference store holding a user id and token, plus a native SQLite plugin, into the plugin
 * registry. ChatFixture then builds the services on top of it. The fixture relies on that
 * registration having run, because it waits for AuthService to report a login taken from that
 * store.
 */
#pragma once

// In-process session for tests: a logged-in AuthService restored from an in-memory
// preference store (user "me"), a fresh database in a temporary folder, and a
// ChatService bound to both.

#include "services/auth_service.h"
#include "services/chat_service.h"
#include "services/database_service.h"

#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <memory>
#include <plugins/memory_preference_store.h>
#include <plugins/plugin_registry.h>
#include <plugins/sqlite_database.h>

inline void registerChatTestPlugins(const QString& userId = QStringLiteral("me"))
{
    auto prefs = std::make_shared<MemoryPreferenceStore>();
    // waitFor blocks until each write completes, so both values are stored before any service can
    // read them.
    QCoro::waitFor(prefs->setString(QStringLiteral("user_id"), userId));
    QCoro::waitFor(prefs->setString(QStringLiteral("token"), QStringLiteral("tok")));
    PluginRegistry::instance().registerPlugin<PreferenceStore>(
        QStringLiteral("SharedPreferencesPlugin"), prefs);
    PluginRegistry::instance().registerPlugin<SqlitePlugin>(QStringLiteral("SqflitePlugin"),
                                                            std::make_shared<NativeSqlitePlugin>());
}

struct ChatFixture {
    QTemporaryDir dataDir;
    std::unique_ptr<AuthService> auth;
    std::unique_ptr<ChatService> chat;

    explicit ChatFixture(ChatTimings timings = {})
    {
        // Both steps come before AuthService is built, so the services created afterwards see this
        // fixture's own temporary folder.
        qputenv("QUORRA_DATA_DIR", dataDir.path().toUtf8());
        DatabaseService::resetSharedHandleForTests();
        auth = std::make_unique<AuthService>();
        // Login restoration completes asynchronously. QTRY polls with the event loop running and
        // fails the test if the check is still false after 5 s.
        QTRY_VERIFY_WITH_TIMEOUT(auth->isLoggedIn, 5000);
        chat = std::make_unique<ChatService>(std::move(timings));
    }

    // The chat service is disposed and freed before the auth service it was built on.
    ~ChatFixture()
    {
        chat->dispose();
        chat.reset();
        auth.reset();
    }
};
