#pragma once

// Runs received data through the chat session as if the server had sent it: split
// into lines, decoded, dispatched and handled, the event loop turning until every
// frame is handled. The session belongs to a logged-in user ("me") with a real key
// pair in an in-memory key store, and a loopback directory answers its user
// look-ups, so the handlers that wait on a look-up or a key exchange run to their
// end. The database lives in memory; nothing is connected.

#include "services/auth_service.h"
#include "services/chat_service.h"
#include "services/database_service.h"
#include "services/e2e_encryption.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDeadlineTimer>
#include <QHttpServer>
#include <QHttpServerRequest>
#include <QHttpServerResponder>
#include <QTemporaryDir>
#include <QUrlQuery>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <plugins/memory_preference_store.h>
#include <plugins/plugin_registry.h>
#include <plugins/sqlite_database.h>

namespace fuzzing {

// Opens every database in memory, whatever its path.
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

// The server's user look-up on loopback: every id or name is a user "user-<id>" with
// the same public key, so look-ups succeed and session keys can be derived.
class LoopbackDirectory {
public:
    LoopbackDirectory()
    {
        m_server.setMissingHandler([this](const QHttpServerRequest& request,
                                          QHttpServerResponder&& responder) {
            const QUrlQuery query(request.url());
            if (request.url().path() != QLatin1String("/api/user")) {
                responder.write(QByteArray("{\"error\":\"no route\"}"), "application/json",
                                QHttpServerResponder::StatusCode::NotFound);
                return;
            }
            ++m_lookUps;
            const QString id = query.hasQueryItem(QStringLiteral("id"))
                                   ? query.queryItemValue(QStringLiteral("id"),
                                                          QUrl::FullyDecoded)
                                   : query.queryItemValue(QStringLiteral("username"),
                                                          QUrl::FullyDecoded);
            const nlohmann::ordered_json user{{"id", id.toStdString()},
                                              {"username", ("user-" + id).toStdString()},
                                              {"public_key", peerKey().toStdString()},
                                              {"is_online", false}};
            responder.write(QByteArray::fromStdString(user.dump()), "application/json");
        });
        m_port = m_server.listen(QHostAddress::LocalHost, 0);
    }

    quint16 port() const { return m_port; }
    int lookUps() const { return m_lookUps; }

    // A fixed X25519 public key (any 32 bytes are one).
    static QString peerKey()
    {
        return QString::fromLatin1(
            QCryptographicHash::hash("quorra loopback peer", QCryptographicHash::Sha256)
                .toBase64());
    }

private:
    QHttpServer m_server;
    quint16 m_port = 0;
    int m_lookUps = 0;
};

class FrameHarness {
public:
    // Needs a QCoreApplication. False when the directory or the login could not be set up.
    bool setUp()
    {
        qputenv("QUORRA_DATA_DIR", m_dataDir.path().toUtf8()); // never the user's folder
        auto& registry = PluginRegistry::instance();
        registry.registerPlugin<SqlitePlugin>(QStringLiteral("SqflitePlugin"),
                                              std::make_shared<MemorySqlitePlugin>());
        auto keys = std::make_shared<MemoryPreferenceStore>();
        QCoro::waitFor(keys->setString(QStringLiteral("user_id"), QStringLiteral("me")));
        QCoro::waitFor(keys->setString(QStringLiteral("token"), QStringLiteral("tok")));
        registry.registerPlugin<PreferenceStore>(QStringLiteral("SharedPreferencesPlugin"),
                                                 keys);
        m_directory = std::make_unique<LoopbackDirectory>();
        if (!m_directory->port())
            return false;
        qputenv("QUORRA_SERVER_HOST", "127.0.0.1");
        qputenv("QUORRA_SERVER_PORT", QByteArray::number(m_directory->port()));
        m_auth = std::make_unique<AuthService>();
        const QDeadlineTimer deadline(10000);
        while (!m_auth->isLoggedIn && !deadline.hasExpired())
            QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents,
                                            10);
        return m_auth->isLoggedIn;
    }

    const LoopbackDirectory& directory() const { return *m_directory; }
    AuthService& auth() { return *m_auth; }

    // Feeds `data` to a fresh session with a known contact, group and conversation, and
    // turns the event loop until every frame is handled (at most `limitMs`); `inspect`
    // sees the session before it ends.
    void feed(const QByteArray& data, bool groupActive,
              const std::function<void(ChatService&)>& inspect = {}, int limitMs = 5000)
    {
        m_auth->e2e().clearSessions();
        ChatService chat;
        chat.updateAuth(m_auth.get());
        chat.disconnect(); // nothing goes out: the session only handles what it is fed
        ConversationStore& store = chat.store();
        store.putContact(ChatUser{.id = "bob", .username = "Bob"});
        store.putGroup(ChatGroup{.id = "g1", .name = "Team", .members = {"bob"}});
        store.appendMessage("bob",
                            ChatMessage{.id = "m0", .from = "bob", .to = "me", .content = "hello"});
        store.markGroupLeft("gone");
        store.setActiveChat(groupActive ? QStringLiteral("g1") : QStringLiteral("bob"), false);

        chat._onMessage(QString::fromUtf8(data));
        const QDeadlineTimer deadline(limitMs);
        while (chat.handlingArrivals() && !deadline.hasExpired())
            QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents,
                                            5);
        QCoreApplication::processEvents(); // what the handlers queued behind them
        if (inspect)
            inspect(chat);
        chat.dispose();

        // Keep the shared in-memory database small across runs.
        chat.db().database()->execute("DELETE FROM messages");
        chat.db().database()->execute("DELETE FROM contacts");
    }

private:
    QTemporaryDir m_dataDir;
    std::unique_ptr<LoopbackDirectory> m_directory;
    std::unique_ptr<AuthService> m_auth;
};

} // namespace fuzzing
