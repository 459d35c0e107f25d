#include "services/auth_service.h"

#include "core/json_fields.h"
#include "core/logging.h"
#include "core/session.h"
#include "services/account_data.h"

#include <QPointer>
#include <plugins/plugin_registry.h>
#include <plugins/preference_store.h>
#include <stdexcept>

namespace {

const QString kUserIdKey = QStringLiteral("user_id");
const QString kUsernameKey = QStringLiteral("username");
const QString kTokenKey = QStringLiteral("token");

const QString kNoConnection = QStringLiteral("无法连接服务器");

PreferenceStore& preferenceStore()
{
    PreferenceStore* store = plugin<PreferenceStore>();
    if (!store)
        throw std::runtime_error("no preference store registered");
    return *store;
}

// A transport failure is thrown so that it ends up in the caller's single error trap.
const HttpResult& requireReply(const HttpResult& result)
{
    result.throwOnTransportError();
    return result;
}

// The identity a successful login or registration reply carries. Checked in full
// before anything is changed, so a malformed reply leaves no half-saved login.
struct AccountReply {
    QString userId;
    QString username;
    QString token;
};

AccountReply accountReply(const Json& reply)
{
    const FieldReader<std::runtime_error> fields(reply, "account reply");
    return {fields.string("user_id"), fields.string("username"), fields.string("token")};
}

// The "error" text of a failed login or registration: the default when absent or null.
QString errorText(const HttpResult& result, const QString& fallback)
{
    ApiClient::requireShallowJson(result.body);
    const Json body = Json::parse(result.body.cbegin(), result.body.cend());
    return FieldReader<std::runtime_error>(body, "error reply")
        .optString("error")
        .value_or(fallback);
}

} // namespace

AuthService::AuthService(QObject* parent)
    : QObject(parent), m_e2e(std::make_unique<E2EEncryption>()), m_api(new ApiClient(this))
{
    // Started from the event loop, never inside the constructor: the preference store
    // may answer at once, and whoever creates the service must be able to connect to
    // changed() before the restore's notification.
    QMetaObject::invokeMethod(
        this, [this] { _loadSaved(); }, Qt::QueuedConnection);
}

AuthService::~AuthService() = default;

HttpHeaders AuthService::authHeaders() const
{
    HttpHeaders headers{{QStringLiteral("Content-Type"), QStringLiteral("application/json")}};
    if (token)
        headers.insert(QStringLiteral("Authorization"), QStringLiteral("Bearer ") + *token);
    return headers;
}

QCoro::Task<void> AuthService::_loadSaved()
{
    QPointer<AuthService> self(this);
    PreferenceStore* store = plugin<PreferenceStore>();
    if (store) {
        auto savedUserId = co_await store->getString(kUserIdKey);
        auto savedUsername = co_await store->getString(kUsernameKey);
        auto savedToken = co_await store->getString(kTokenKey);
        if (!self)
            co_return;
        userId = std::move(savedUserId);
        username = std::move(savedUsername);
        token = std::move(savedToken);
        isLoggedIn = userId && token;
    } else {
        qCWarning(lcAuth).noquote() << "No preference store: starting logged out";
    }

    if (isLoggedIn) {
        sessionUserId = userId;
        openAccountData(*userId);
        // A key pair that cannot be loaded or made must not keep the application on
        // the start screen: the restored login stands and the keys are retried on use.
        try {
            co_await m_e2e->init();
        } catch (const std::exception& e) {
            qCWarning(lcAuth).noquote()
                << "Key pair unavailable after restore: " + QString::fromUtf8(e.what());
        }
        if (!self)
            co_return;
    }
    notifyListeners();
}

QCoro::Task<std::optional<QString>> AuthService::login(QString username, QString password)
{
    QPointer<AuthService> self(this);
    try {
        // Replies are awaited into named locals before use: GCC 12 can destroy a
        // temporary twice when it shares a full expression with co_await.
        const HttpResult result = co_await m_api->login(username, password);
        requireReply(result);
        if (result.status != 200)
            co_return errorText(result, QStringLiteral("登录失败"));

        const Json reply = ApiClient::parseObject(result.body);
        const AccountReply account = accountReply(reply);

        co_await m_e2e->init();
        const QString ownKey = co_await m_e2e->getPublicKeyBase64();
        const auto serverKey = reply.find("public_key");
        const bool serverHasOwnKey =
            serverKey != reply.end() && serverKey->is_string() &&
            QString::fromStdString(serverKey->get<std::string>()) == ownKey;
        if (!serverHasOwnKey) {
            // Only a transport failure matters here; the server's answer is not examined.
            const HttpResult uploaded = co_await m_api->uploadPublicKey(account.token, ownKey);
            requireReply(uploaded);
        }
        if (!self)
            co_return kNoConnection;
        co_await _saveAuth(account.userId, account.username, account.token);
        co_return std::nullopt;
    } catch (const std::exception& e) {
        qCDebug(lcAuth).noquote() << (QStringLiteral("Login error: ") +
                                      QString::fromUtf8(e.what()));
        co_return kNoConnection;
    }
}

QCoro::Task<std::optional<QString>> AuthService::registerUser(QString username, QString password)
{
    QPointer<AuthService> self(this);
    try {
        co_await m_e2e->init();
        const QString ownKey = co_await m_e2e->getPublicKeyBase64();
        const HttpResult result = co_await m_api->registerUser(username, password, ownKey);
        requireReply(result);
        if (result.status != 200)
            co_return errorText(result, QStringLiteral("注册失败"));

        const AccountReply account = accountReply(ApiClient::parseObject(result.body));
        if (!self)
            co_return kNoConnection;
        co_await _saveAuth(account.userId, account.username, account.token);
        co_return std::nullopt;
    } catch (const std::exception& e) {
        qCDebug(lcAuth).noquote() << (QStringLiteral("Register error: ") +
                                      QString::fromUtf8(e.what()));
        co_return kNoConnection;
    }
}

QCoro::Task<void> AuthService::_saveAuth(QString newUserId, QString newUsername, QString newToken)
{
    QPointer<AuthService> self(this);
    PreferenceStore& store = preferenceStore();
    userId = newUserId;
    username = newUsername;
    token = newToken;
    isLoggedIn = true;
    sessionUserId = newUserId;
    openAccountData(newUserId);

    co_await store.setString(kUserIdKey, newUserId);
    co_await store.setString(kUsernameKey, newUsername);
    co_await store.setString(kTokenKey, newToken);
    if (self)
        notifyListeners();
}

QCoro::Task<void> AuthService::logout()
{
    QPointer<AuthService> self(this);
    if (PreferenceStore* store = plugin<PreferenceStore>()) {
        co_await store->remove(kUserIdKey);
        co_await store->remove(kUsernameKey);
        co_await store->remove(kTokenKey);
    }
    if (!self)
        co_return;
    userId.reset();
    username.reset();
    token.reset();
    isLoggedIn = false;
    m_e2e->clearSessions();
    notifyListeners();
    // After the listeners: the chat session writes what it holds before it ends.
    closeAccountData();
}

QCoro::Task<void> AuthService::republishKeyIfStale(std::optional<QString> serverKey)
{
    QPointer<AuthService> self(this);
    try {
        const QString ownKey = co_await m_e2e->getPublicKeyBase64();
        if (!self || !token || serverKey == ownKey)
            co_return;
        const HttpResult uploaded = co_await m_api->uploadPublicKey(*token, ownKey);
        requireReply(uploaded);
    } catch (const std::exception& e) {
        qCDebug(lcE2e).noquote() << QStringLiteral("[E2E] Public key upload failed: ") +
                                        QString::fromUtf8(e.what());
    }
}

QCoro::Task<std::optional<ChatUser>> AuthService::findUser(std::optional<QString> id,
                                                           std::optional<QString> username)
{
    try {
        const HttpHeaders headers = authHeaders();
        HttpResult result;
        if (id)
            result = co_await m_api->findUserById(*id, headers);
        else
            result = co_await m_api->findUserByName(username.value_or(QString()), headers);
        requireReply(result);
        if (result.status != 200)
            co_return std::nullopt;
        co_return ChatUser::fromJson(ApiClient::parseObject(result.body));
    } catch (const std::exception& e) {
        qCDebug(lcAuth).noquote() << (QStringLiteral("Find user error: ") +
                                      QString::fromUtf8(e.what()));
        co_return std::nullopt;
    }
}
