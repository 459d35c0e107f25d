/*
 * Builds the messaging server's HTTP calls and reduces each exchange to an HttpResult. Each public
 * call puts together an address from AppConstants, headers (a JSON content type, a bearer token or
 * the caller's own) and a body. It then goes through sendJson and send, or posts directly for
 * uploads, and ends in finish(). finish() owns the reply, caps its size through Bounds, awaits it
 * and separates failures below HTTP from HTTP statuses. The static helpers keep outside text from
 * changing the address, query or upload header, and check JSON nesting before parsing.
 */
#include "services/api_client.h"

#include "core/app_constants.h"
#include "core/bounds.h"

#include <QCoro/QCoroNetworkReply>
#include <QHttpMultiPart>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <common/json_depth.h>
#include <memory>
#include <stdexcept>
#include <string_view>

namespace {

// Names and values go out as UTF-8 bytes; because HttpHeaders is a QMap, each name appears once
// and headers are set in key order.
QNetworkRequest makeRequest(const QUrl& url, const HttpHeaders& headers)
{
    QNetworkRequest request(url);
    for (auto it = headers.cbegin(); it != headers.cend(); ++it)
        request.setRawHeader(it.key().toUtf8(), it.value().toUtf8());
    return request;
}

// deleteLater defers freeing to the event loop, so the reply is not destroyed while it is still
// delivering the finished signal that resumed the coroutine.
struct ReplyDeleter {
    void operator()(QNetworkReply* reply) const { reply->deleteLater(); }
};

// Errors below HTTP: the connection could not be made or broke. Everything else
// (4xx, 5xx, protocol-level statuses) arrives with an HTTP status and is the caller's
// to interpret.
bool isTransportError(QNetworkReply::NetworkError error)
{
    // Relies on the enum's order: connection, proxy and other network-layer codes lie below
    // ContentAccessDenied, while content, protocol and server codes lie at or above it.
    return error != QNetworkReply::NoError && error < QNetworkReply::ContentAccessDenied;
}

// Taking ownership at once means the reply is released on every path, including an exception
// thrown while awaiting.
QCoro::Task<HttpResult> finish(QNetworkReply* pending, bool readFailureBody,
                               qint64 limit = Bounds::maxReplyBytes)
{
    std::unique_ptr<QNetworkReply, ReplyDeleter> reply(pending);
    // The cap is set before the first await, so it is already in place while the reply is
    // received.
    Bounds::limitReplySize(reply.get(), limit);
    co_await reply.get();

    HttpResult result;
    const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    // A refused connection, for example, has no status attribute, so the result carries only
    // transportError and its status stays 0.
    if (!status.isValid() || isTransportError(reply->error())) {
        result.transportError = reply->errorString();
        co_return result;
    }
    result.status = status.toInt();
    // uploadFile passes false, so a 413 answer to an upload comes back with status 413 and an
    // empty body.
    if (result.status == 200 || readFailureBody)
        result.body = reply->readAll();
    co_return result;
}

// Keeps a multipart file name inside its quoted header parameter.
QByteArray quotedFileName(const QString& fileName)
{
    // For example, a"b.txt becomes a%22b.txt, and a CR or LF can no longer start a new header
    // line.
    QByteArray name = fileName.toUtf8();
    name.replace('"', "%22").replace('\r', "%0D").replace('\n', "%0A");
    return name;
}

HttpHeaders jsonHeaders()
{
    return {{QStringLiteral("Content-Type"), QStringLiteral("application/json")}};
}

HttpHeaders bearer(const QString& token)
{
    return {{QStringLiteral("Authorization"), QStringLiteral("Bearer ") + token}};
}

} // namespace

ApiClient::ApiClient(QObject* parent) : QObject(parent), m_manager(new QNetworkAccessManager(this))
{
    // A redirect is an answer like any other non-200 status: following it would send the
    // bearer token, the password or the file to whatever host it names.
    m_manager->setRedirectPolicy(QNetworkRequest::ManualRedirectPolicy);
}

ApiClient::~ApiClient() = default;

// Plain concatenation, so the path must start with "/" to land after the API base.
QUrl ApiClient::endpoint(const QString& path)
{
    return QUrl(AppConstants::apiUrl() + path);
}

QUrl ApiClient::fileUrl(const QString& path)
{
    return QUrl(AppConstants::fileBaseUrl() + path);
}

bool ApiClient::isServerFilePath(const QString& path)
{
    const QUrl server(AppConstants::fileBaseUrl());
    const QUrl target = fileUrl(path);
    // Each check compares the parsed URL with the server's, so any path whose concatenation yields
    // another scheme, host, port or user info is rejected.
    return path.startsWith(QLatin1Char('/')) && target.isValid() &&
           target.scheme() == server.scheme() && target.host() == server.host() &&
           target.port() == server.port() && target.userInfo().isEmpty();
}

QString ApiClient::serverFileAddress(const QString& path)
{
    return isServerFilePath(path) ? AppConstants::fileBaseUrl() + path : QString();
}

QUrl ApiClient::userLookupUrl(const QString& key, const QString& value)
{
    // Escaping the value keeps "&", "=", "+" and "#" in a user name from splitting
    // or cutting the query; spaces and non-ASCII letters become UTF-8 percent codes.
    QUrl url = endpoint(QStringLiteral("/user"));
    // The key is not escaped; the callers here pass only "id" or "username". A value "a&b" is sent
    // as "a%26b".
    url.setQuery(key + QLatin1Char('=') + QString::fromLatin1(QUrl::toPercentEncoding(value)),
                 QUrl::StrictMode);
    return url;
}

void ApiClient::requireShallowJson(const QByteArray& body)
{
    // Runs before any parser sees the body, so deep input is refused without recursion.
    if (!jsondepth::within(std::string_view(body.constData(), size_t(body.size()))))
        throw std::runtime_error("reply is nested too deeply");
}

QByteArray ApiClient::fileDisposition(const QString& fileName)
{
    return "form-data; name=\"file\"; filename=\"" + quotedFileName(fileName) + '"';
}

nlohmann::ordered_json ApiClient::parseObject(const QByteArray& body)
{
    requireShallowJson(body);
    // Invalid JSON throws here; ordered_json keeps the keys in reply order.
    auto value = nlohmann::ordered_json::parse(body.cbegin(), body.cend());
    if (!value.is_object())
        throw std::runtime_error("reply is not a JSON object");
    return value;
}

QCoro::Task<HttpResult> ApiClient::send(QByteArray verb, QUrl url, HttpHeaders headers,
                                        QByteArray body)
{
    const QNetworkRequest request = makeRequest(url, headers);
    QNetworkReply* reply = nullptr;
    // GET sends no body; any verb other than GET, POST or PUT (e.g. DELETE) goes through
    // sendCustomRequest with the body.
    if (verb == "GET")
        reply = m_manager->get(request);
    else if (verb == "POST")
        reply = m_manager->post(request, body);
    else if (verb == "PUT")
        reply = m_manager->put(request, body);
    else
        reply = m_manager->sendCustomRequest(request, verb, body);
    // Failure bodies are always read here, so callers can show the server's error text.
    co_return co_await finish(reply, true);
}

QCoro::Task<HttpResult> ApiClient::sendJson(QByteArray verb, QUrl url, HttpHeaders headers,
                                            nlohmann::ordered_json body)
{
    // dump() yields compact JSON; the Content-Type header comes only from the headers passed in.
    const std::string text = body.dump();
    co_return co_await send(std::move(verb), std::move(url), std::move(headers),
                            QByteArray(text.data(), qsizetype(text.size())));
}

QCoro::Task<HttpResult> ApiClient::login(QString username, QString password)
{
    nlohmann::ordered_json body;
    body["username"] = username.toStdString();
    body["password"] = password.toStdString();
    co_return co_await sendJson(QByteArray("POST"), endpoint(QStringLiteral("/login")),
                                jsonHeaders(), std::move(body));
}

QCoro::Task<HttpResult> ApiClient::uploadPublicKey(QString token, QString publicKey)
{
    HttpHeaders headers = jsonHeaders();
    headers.insert(bearer(token));
    nlohmann::ordered_json body;
    body["public_key"] = publicKey.toStdString();
    co_return co_await sendJson(QByteArray("PUT"), endpoint(QStringLiteral("/user/public-key")),
                                headers, std::move(body));
}

QCoro::Task<HttpResult> ApiClient::registerUser(QString username, QString password,
                                                QString publicKey)
{
    nlohmann::ordered_json body;
    body["username"] = username.toStdString();
    body["password"] = password.toStdString();
    body["public_key"] = publicKey.toStdString();
    co_return co_await sendJson(QByteArray("POST"), endpoint(QStringLiteral("/register")),
                                jsonHeaders(), std::move(body));
}

QCoro::Task<HttpResult> ApiClient::findUserById(QString id, HttpHeaders headers)
{
    co_return co_await send(QByteArray("GET"), userLookupUrl(QStringLiteral("id"), id), headers);
}

QCoro::Task<HttpResult> ApiClient::findUserByName(QString username, HttpHeaders headers)
{
    co_return co_await send(QByteArray("GET"), userLookupUrl(QStringLiteral("username"), username),
                            headers);
}

QCoro::Task<HttpResult> ApiClient::createGroup(QString name, QStringList memberIds,
                                               HttpHeaders headers)
{
    nlohmann::ordered_json members = nlohmann::ordered_json::array();
    for (const QString& id : memberIds)
        members.push_back(id.toStdString());
    nlohmann::ordered_json body;
    body["name"] = name.toStdString();
    body["members"] = std::move(members);
    co_return co_await sendJson(QByteArray("POST"), endpoint(QStringLiteral("/groups")), headers,
                                std::move(body));
}

QCoro::Task<HttpResult> ApiClient::leaveGroup(QString groupId, HttpHeaders headers)
{
    HttpHeaders merged = jsonHeaders();
    // Inserting the caller's map after the JSON default lets a caller-supplied Content-Type
    // replace it.
    merged.insert(headers);
    nlohmann::ordered_json body;
    body["group_id"] = groupId.toStdString();
    co_return co_await sendJson(QByteArray("POST"), endpoint(QStringLiteral("/groups/leave")),
                                merged, std::move(body));
}

QCoro::Task<HttpResult> ApiClient::updateAvatar(QString token, QString avatarUrl)
{
    HttpHeaders headers = bearer(token);
    // Same merge in the other order: a Content-Type carried by the token map would be overwritten
    // by the JSON one.
    headers.insert(jsonHeaders());
    nlohmann::ordered_json body;
    body["avatar_url"] = avatarUrl.toStdString();
    co_return co_await sendJson(QByteArray("POST"), endpoint(QStringLiteral("/user/avatar")),
                                headers, std::move(body));
}

QCoro::Task<HttpResult> ApiClient::uploadFile(QString token, QString fileName, QByteArray content)
{
    const QNetworkRequest request = makeRequest(endpoint(QStringLiteral("/upload")), bearer(token));

    auto* multiPart = new QHttpMultiPart(QHttpMultiPart::FormDataType);
    QHttpPart part;
    part.setRawHeader("Content-Type", "application/octet-stream");
    part.setRawHeader("Content-Disposition", fileDisposition(fileName));
    part.setBody(content);
    multiPart->append(part);

    QNetworkReply* reply = m_manager->post(request, multiPart);
    // Parenting to the reply keeps the multipart body alive for the whole upload and frees it with
    // the reply.
    multiPart->setParent(reply);
    co_return co_await finish(reply, false);
}

QCoro::Task<HttpResult> ApiClient::downloadFile(QString token, QString path)
{
    const QNetworkRequest request = makeRequest(fileUrl(path), bearer(token));
    // Downloads get their own, separate size cap instead of the default reply limit.
    co_return co_await finish(m_manager->get(request), true, Bounds::maxFileDownloadBytes);
}
