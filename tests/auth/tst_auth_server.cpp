// The account service against the real messaging server on loopback.

#include "auth_fixture.h"
#include "core/session.h"
#include "services/api_client.h"
#include "services/auth_service.h"

#include <QCoro/QCoroTask>
#include <QSignalSpy>
#include <QTest>
#include <diagnostics.h>
#include <memory>
#include <plugins/memory_preference_store.h>
#include <plugins/plugin_registry.h>
#include <test_server.h>

namespace {

// Every account in these tests uses this one password, so a name made by registerElsewhere can
// later be logged into through a service.
const QString kPassword = QStringLiteral("secret-pw-1");
// A well-formed key that is not this device's: the server starts out holding it.
const QString kForeignKey = QStringLiteral("9w6HqJ0gq3yM0Ck6C1jN6Hq3uQ0m0q5wYdE0cN6lXxM=");

} // namespace

class AuthServerTest : public QObject {
    Q_OBJECT

private:
    // Started once in initTestCase and shared by every test, so accounts stay on the server; each
    // test and each data row therefore uses a name no other test registers.
    TestServer m_server;
    // init replaces this before each test; the tests read the saved "token" and "e2e_public_key"
    // through values().
    std::shared_ptr<MemoryPreferenceStore> m_store;

    // Registers an account straight through the API, with a key of another device.
    void registerElsewhere(const QString& name)
    {
        // Goes around AuthService, so the server ends up holding kForeignKey for the name until a
        // service logs in as that user.
        ApiClient api;
        const HttpResult result = QCoro::waitFor(api.registerUser(name, kPassword, kForeignKey));
        // On failure the reply body becomes the failure message.
        QVERIFY2(result.isSuccess(), result.body.constData());
    }

    // The user's key as the server holds it, looked up by name alone; nullopt when no such user is
    // found.
    std::optional<QString> serverKeyOf(AuthService& service, const QString& name)
    {
        const auto user = QCoro::waitFor(service.findUser(std::nullopt, name));
        return user ? user->publicKey : std::nullopt;
    }

private slots:
    void initTestCase() { QVERIFY(m_server.start()); }

    void init() { m_store = freshPreferences(); }

    void registrationCarriesOwnKey()
    {
        auto service = restoredService();
        QCOMPARE(opt(QCoro::waitFor(service->registerUser("alice", kPassword))), "<absent>");
        QVERIFY(service->isLoggedIn);
        // Registration also sets the shared session user id to the new account's id.
        QCOMPARE(opt(sessionUserId), opt(service->userId));
        QCOMPARE(m_store->values().value("token"), opt(service->token));

        const auto me = QCoro::waitFor(service->findUser(service->userId));
        QVERIFY(me);
        QCOMPARE(me->username, "alice");
        // The key the server holds for the new account is this device's own public key.
        QCOMPARE(opt(me->publicKey), QCoro::waitFor(service->e2e().getPublicKeyBase64()));

        // A taken name is refused with the server's own text.
        QCoro::waitFor(service->logout());
        // Logged out first, so this attempt is only refused because the name is taken; a refusal
        // comes back as an error text rather than nothing.
        const auto refused = QCoro::waitFor(service->registerUser("alice", kPassword));
        QVERIFY(refused);
        // The refusal must not be the fixed text checked here, so the text came from the server.
        QVERIFY(*refused != "无法连接服务器");
        QVERIFY(!service->isLoggedIn);
    }

    void loginUploadsOwnKey()
    {
        registerElsewhere("bob");
        auto service = restoredService();
        DiagnosticCapture diagnostics;

        // A wrong password gives an error text and leaves the service logged out.
        const auto wrong = QCoro::waitFor(service->login("bob", "not-the-password"));
        QVERIFY(wrong);
        QVERIFY(*wrong != "无法连接服务器");
        QVERIFY(!service->isLoggedIn);

        QCOMPARE(opt(QCoro::waitFor(service->login("bob", kPassword))), "<absent>");
        QVERIFY(service->isLoggedIn);
        // The login replaced kForeignKey on the server with this device's key.
        QCOMPARE(opt(serverKeyOf(*service, "bob")),
                 QCoro::waitFor(service->e2e().getPublicKeyBase64()));
        // Neither login, including the refused one, may log a diagnostic with this prefix.
        QVERIFY(!diagnostics.containsPrefix("Login error: "));
    }

    // A saved login comes back in a new service and its token still works.
    void restoresSavedLogin()
    {
        registerElsewhere("dave");
        QString userId;
        {
            // The inner scope destroys the first service before a second one is built from the
            // same store.
            auto first = restoredService();
            QCOMPARE(opt(QCoro::waitFor(first->login("dave", kPassword))), "<absent>");
            userId = *first->userId;
        }
        // Cleared so the check below proves that restoring sets it again.
        sessionUserId.reset();

        auto restored = restoredService();
        QVERIFY(restored->isLoggedIn);
        QCOMPARE(opt(restored->userId), userId);
        QCOMPARE(opt(restored->username), "dave");
        QCOMPARE(opt(sessionUserId), userId);
        const auto me = QCoro::waitFor(restored->findUser(userId));
        QVERIFY(me);
        QCOMPARE(me->username, "dave");
    }

    void logoutThenAnotherUserKeepsKeyPair()
    {
        registerElsewhere("erin");
        registerElsewhere("frank");
        auto service = restoredService();
        QCOMPARE(opt(QCoro::waitFor(service->login("erin", kPassword))), "<absent>");
        const QString ownKey = QCoro::waitFor(service->e2e().getPublicKeyBase64());
        const QString erinId = *service->userId;

        QCoro::waitFor(service->logout());
        QVERIFY(!service->isLoggedIn);
        // Logging out leaves the shared session user id unchanged.
        QCOMPARE(opt(sessionUserId), erinId);

        QCOMPARE(opt(QCoro::waitFor(service->login("frank", kPassword))), "<absent>");
        // Switching users keeps one key pair: the stored key, the service's key and frank's key on
        // the server all match erin's.
        QCOMPARE(QCoro::waitFor(service->e2e().getPublicKeyBase64()), ownKey);
        QCOMPARE(m_store->values().value("e2e_public_key"), ownKey);
        QVERIFY(opt(sessionUserId) != erinId);
        QCOMPARE(opt(serverKeyOf(*service, "frank")), ownKey);
    }

    // Names with a space and with non-Latin characters, for lookups by name and by id.
    void lookUpByName_data()
    {
        QTest::addColumn<QString>("name");
        QTest::newRow("space") << "Li Lei";
        QTest::newRow("Chinese") << "岚讯 用户";
    }

    void lookUpByName()
    {
        QFETCH(QString, name);
        registerElsewhere(name);
        auto service = restoredService();
        QCOMPARE(opt(QCoro::waitFor(service->login(name, kPassword))), "<absent>");

        const auto byName = QCoro::waitFor(service->findUser(std::nullopt, name));
        QVERIFY(byName);
        QCOMPARE(byName->username, name);
        QCOMPARE(byName->id, *service->userId);
        const auto byId = QCoro::waitFor(service->findUser(byName->id));
        QVERIFY(byId);
        QCOMPARE(byId->username, name);
    }

    void unknownUserIsNothingWithoutDiagnostic()
    {
        registerElsewhere("gina");
        auto service = restoredService();
        QCOMPARE(opt(QCoro::waitFor(service->login("gina", kPassword))), "<absent>");
        // Started after login, so only the two lookups below can add diagnostics.
        DiagnosticCapture diagnostics;
        QVERIFY(!QCoro::waitFor(service->findUser(std::nullopt, "nobody-here")));
        // An unknown id, like an unknown name, gives nothing.
        QVERIFY(!QCoro::waitFor(service->findUser(QStringLiteral("no-such-id"))));
        QVERIFY(!diagnostics.containsPrefix("Find user error: "));
    }
};

QTEST_GUILESS_MAIN(AuthServerTest)
#include "tst_auth_server.moc"
