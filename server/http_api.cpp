/*
 * Serves the HTTP API on Qt's abstract HTTP server, with handleRequest choosing how each request
 * is answered. WebSocket upgrades are accepted only for /ws and left to the hub, file downloads
 * are streamed from the FileStore, and login and registration go to Accounts, whose answer arrives
 * later through a callback. Every other request goes through route, which requires a bearer token
 * before it reads any body and then calls one handler that returns a Reply; send writes that reply
 * as JSON. Exceptions from the synchronous handlers become a 500, and uploads are bounded per user
 * by a sliding count.
 */
#include "http_api.h"

#include "accounts.h"
#include "bounds.h"
#include "diagnostics.h"
#include "file_store.h"
#include "multipart.h"
#include "relay_hub.h"
#include "storage.h"

#include <QFile>
#include <QHttpServerRequest>
#include <QPointer>
#include <QUrlQuery>
#include <QUuid>
#include <common/json_depth.h>
#include <exception>
#include <memory>

namespace {

using Status = QHttpServerResponder::StatusCode;
using Method = QHttpServerRequest::Method;

// Error bodies carry their text under "error"; ok() gives the plain success body.
HttpApi::Reply error(Status status, const char* text)
{
    return {status, Json{{"error", text}}};
}

HttpApi::Reply ok()
{
    return {Status::Ok, Json{{"ok", true}}};
}

std::optional<Json> jsonBody(const QHttpServerRequest& request)
{
    const QByteArray body = request.body();
    // Checked before parsing: the parser recurses once per level of nesting.
    if (!jsondepth::within(std::string_view(body.constData(), size_t(body.size()))))
        return std::nullopt;
    // Parses with exceptions off, so malformed text comes back as a discarded value instead of
    // throwing; valid JSON that is not an object, such as an array, is refused as well.
    Json json = Json::parse(body.begin(), body.end(), nullptr, false);
    if (json.is_discarded() || !json.is_object())
        return std::nullopt;
    return json;
}

// A string member, or nothing when it is missing or not a string.
std::optional<std::string> text(const Json& object, const char* key)
{
    const auto it = object.find(key);
    if (it == object.end() || !it->is_string())
        return std::nullopt;
    return it->get<std::string>();
}

// Used only for log lines; methods not listed are logged as OTHER.
const char* methodName(Method method)
{
    switch (method) {
    case Method::Get:
        return "GET";
    case Method::Post:
        return "POST";
    case Method::Put:
        return "PUT";
    case Method::Delete:
        return "DELETE";
    default:
        return "OTHER";
    }
}

} // namespace

// Uploads are counted per user over a sliding hour, up to kMaxUploadsPerHour.
HttpApi::HttpApi(Storage& storage, Accounts& accounts, FileStore& files, RelayHub& hub,
                 QObject* parent)
    : QAbstractHttpServer(parent), m_storage(storage), m_accounts(accounts), m_files(files),
      m_hub(hub), m_uploads(bounds::kMaxUploadsPerHour, std::chrono::hours(1))
{
}

namespace {

// The base class hands an upgrade to the WebSocket hub when this handler accepts
// it (returns true) and writes nothing.
bool isWebSocketUpgrade(const QHttpServerRequest& request)
{
    return request.value("upgrade").compare("websocket", Qt::CaseInsensitive) == 0;
}

} // namespace

// Returning true tells the base class the request has been taken. For an upgrade that means the
// hub gets the connection, so an upgrade on any path other than /ws gets false.
bool HttpApi::handleRequest(const QHttpServerRequest& request, QTcpSocket* socket)
{
    const QString path = request.url().path();
    if (isWebSocketUpgrade(request))
        return path == u"/ws";
    if (request.method() == Method::Get && path.startsWith(QStringLiteral("/files/"))) {
        // mid(7) drops the "/files/" prefix and leaves the stored name for pathFor to check.
        serveFile(request, socket, path.mid(7));
        return true;
    }
    // These two answer later, so they bypass route and its synchronous Reply.
    if (request.method() == Method::Post && (path == u"/api/login" || path == u"/api/register")) {
        accountCall(request, socket);
        return true;
    }
    Reply reply;
    try {
        bool handled = false;
        reply = route(request, handled);
        if (!handled)
            reply = error(Status::NotFound, "接口不存在");
    } catch (const std::exception& failure) {
        qCWarning(lcServer).noquote() << QStringLiteral("[HTTP] %1 %2 failed: %3")
                                             .arg(QLatin1String(methodName(request.method())), path,
                                                  QString::fromUtf8(failure.what()));
        reply = error(Status::InternalServerError, "服务器错误");
    }
    qCDebug(lcServer).noquote() << QStringLiteral("[HTTP] %1 %2 %3")
                                       .arg(QLatin1String(methodName(request.method())), path)
                                       .arg(int(reply.status));
    auto responder = makeResponder(request, socket);
    send(responder, reply);
    return true;
}

void HttpApi::send(QHttpServerResponder& responder, const Reply& reply)
{
    responder.write(QByteArray::fromStdString(forms::dump(reply.body)),
                    {{"Content-Type", "application/json; charset=utf-8"}}, reply.status);
}

void HttpApi::accountCall(const QHttpServerRequest& request, QTcpSocket* socket)
{
    const bool isLogin = request.url().path() == u"/api/login";
    const auto body = jsonBody(request);
    // Made before any check and held by a shared_ptr, so the copyable std::function callback can
    // carry it until Accounts answers.
    auto responder = std::make_shared<QHttpServerResponder>(makeResponder(request, socket));
    // A body that is not a JSON object is answered at once and never reaches Accounts.
    if (!body) {
        send(*responder, error(Status::BadRequest, "请求格式错误"));
        return;
    }
    // The answer comes once the password is hashed; the client may be gone by then.
    QPointer<QTcpSocket> guard(socket);
    // Makes the callback reply at most once. The catch below calls it too, and Accounts may
    // already have answered by then.
    auto answered = std::make_shared<bool>(false);
    auto answer = [this, guard, responder, answered, isLogin](Accounts::Result result) {
        if (*answered)
            return;
        *answered = true;
        const Reply reply = isLogin ? loginReply(result) : registrationReply(result);
        qCDebug(lcServer).noquote()
            << QStringLiteral("[HTTP] POST %1 %2")
                   .arg(isLogin ? QStringLiteral("/api/login") : QStringLiteral("/api/register"))
                   .arg(int(reply.status));
        // When the socket is gone the outcome is still logged, but nothing is written.
        if (guard)
            send(*responder, reply);
    };
    try {
        // Missing or non-string fields become empty strings and are left to Accounts to judge.
        const std::string username = text(*body, "username").value_or("");
        const std::string password = text(*body, "password").value_or("");
        if (isLogin)
            m_accounts.login(username, password, request.remoteAddress(), answer);
        else
            m_accounts.registerUser(username, password, text(*body, "public_key"), answer);
    } catch (const std::exception& failure) {
        qCWarning(lcServer).noquote()
            << QStringLiteral("[HTTP] POST %1 failed: %2")
                   .arg(request.url().path(), QString::fromUtf8(failure.what()));
        answer({Accounts::Outcome::Failed, {}, {}});
    }
}

void HttpApi::missingHandler(const QHttpServerRequest& request, QTcpSocket* socket)
{
    // Answers a bare 404 with no body.
    makeResponder(request, socket).write(Status::NotFound);
}

HttpApi::Reply HttpApi::route(const QHttpServerRequest& request, bool& handled)
{
    const QString path = request.url().path();
    const Method method = request.method();
    // Set back to false only when no route matches; handleRequest turns that into a 404.
    handled = true;

    enum class Call { None, FindUser, PublicKey, CreateGroup, LeaveGroup, Avatar, Upload };
    Call call = Call::None;
    if (method == Method::Get && path == u"/api/user")
        call = Call::FindUser;
    else if (method == Method::Put && path == u"/api/user/public-key")
        call = Call::PublicKey;
    else if (method == Method::Post && path == u"/api/groups")
        call = Call::CreateGroup;
    else if (method == Method::Post && path == u"/api/groups/leave")
        call = Call::LeaveGroup;
    else if (method == Method::Post && path == u"/api/user/avatar")
        call = Call::Avatar;
    else if (method == Method::Post && path == u"/api/upload")
        call = Call::Upload;
    if (call == Call::None) {
        handled = false;
        return {};
    }

    // The token is checked before any body is parsed, so a request without a valid token gets 401
    // whatever it carries.
    const auto user = caller(request);
    if (!user)
        return error(Status::Unauthorized, "未授权");
    // These two read the query string or a multipart body rather than a JSON body.
    if (call == Call::FindUser)
        return findUser(request, *user);
    if (call == Call::Upload)
        return upload(request, *user);

    const auto body = jsonBody(request);
    if (!body)
        return error(Status::BadRequest, "请求格式错误");
    switch (call) {
    case Call::PublicKey:
        return setPublicKey(*body, *user);
    case Call::CreateGroup:
        return createGroup(*body, *user);
    case Call::LeaveGroup:
        return leaveGroup(*body, *user);
    case Call::Avatar:
        return setAvatar(*body, *user);
    default:
        handled = false;
        return {};
    }
}

std::optional<std::string> HttpApi::caller(const QHttpServerRequest& request)
{
    // The scheme is matched without regard to case, and the token is what follows it, trimmed.
    // "Bearer abc" gives "abc". "Bearer " alone is trimmed to "Bearer", which is no longer than
    // the scheme and is refused.
    const QByteArray header = request.value("authorization").trimmed();
    static const QByteArray scheme = "bearer ";
    if (header.size() <= scheme.size() || header.left(scheme.size()).toLower() != scheme)
        return std::nullopt;
    return m_accounts.userForToken(header.mid(scheme.size()).trimmed().toStdString());
}

namespace {

// Outcomes answered the same way for login and registration; nullopt leaves the remaining outcomes
// to each caller.
std::optional<HttpApi::Reply> commonFailure(Accounts::Outcome outcome)
{
    switch (outcome) {
    case Accounts::Outcome::MissingFields:
        return error(Status::BadRequest, "用户名和密码不能为空");
    case Accounts::Outcome::TooManyAttempts:
        return error(Status::TooManyRequests, "登录失败次数过多，请稍后再试");
    case Accounts::Outcome::Busy:
        return error(Status::ServiceUnavailable, "服务器繁忙，请稍后再试");
    case Accounts::Outcome::Failed:
        return error(Status::InternalServerError, "服务器错误");
    default:
        return std::nullopt;
    }
}

} // namespace

HttpApi::Reply HttpApi::loginReply(const Accounts::Result& result)
{
    if (auto failure = commonFailure(result.outcome))
        return *failure;
    // Every other non-Ok outcome, BadCredentials included, is a 401 with one message.
    if (result.outcome != Accounts::Outcome::Ok)
        return error(Status::Unauthorized, "用户名或密码错误");
    Json reply = Json::object();
    reply["user_id"] = result.user.id;
    reply["username"] = result.user.username;
    reply["token"] = result.token;
    // A user without a public key gets an explicit null rather than a missing field.
    reply["public_key"] = result.user.publicKey ? Json(*result.user.publicKey) : Json(nullptr);
    return {Status::Ok, reply};
}

HttpApi::Reply HttpApi::registrationReply(const Accounts::Result& result)
{
    if (auto failure = commonFailure(result.outcome))
        return *failure;
    if (result.outcome == Accounts::Outcome::NameTaken)
        return error(Status::Conflict, "用户名已存在");
    // Any outcome not handled above gets a 400.
    if (result.outcome != Accounts::Outcome::Ok)
        return error(Status::BadRequest, "用户名和密码不能为空");
    Json reply = Json::object();
    reply["user_id"] = result.user.id;
    reply["username"] = result.user.username;
    reply["token"] = result.token;
    return {Status::Ok, reply};
}

HttpApi::Reply HttpApi::findUser(const QHttpServerRequest& request, const std::string& caller)
{
    const QUrlQuery query = request.query();
    std::optional<UserRecord> user;
    // When both are given, id is used and username is ignored.
    if (query.hasQueryItem(QStringLiteral("id")))
        user = m_storage.userById(
            query.queryItemValue(QStringLiteral("id"), QUrl::FullyDecoded).toStdString());
    else if (query.hasQueryItem(QStringLiteral("username")))
        user = m_storage.userByName(
            query.queryItemValue(QStringLiteral("username"), QUrl::FullyDecoded).toStdString());
    else
        return error(Status::BadRequest, "缺少查询参数");
    if (!user)
        return error(Status::NotFound, "用户不存在");
    // Presence is shown only to the user's peers, as on the WebSocket.
    const bool visible = m_hub.sharesPresence(caller, user->id);
    Json reply = Json::object();
    reply["id"] = user->id;
    reply["username"] = user->username;
    reply["avatar_url"] = user->avatarUrl ? Json(*user->avatarUrl) : Json(nullptr);
    reply["public_key"] = user->publicKey ? Json(*user->publicKey) : Json(nullptr);
    // Without shared presence, online is false and last_seen is null whatever the real state.
    reply["online"] = visible && m_hub.isOnline(user->id);
    reply["last_seen"] = visible && user->lastSeen ? Json(*user->lastSeen) : Json(nullptr);
    return {Status::Ok, reply};
}

HttpApi::Reply HttpApi::setPublicKey(const Json& body, const std::string& caller)
{
    const auto key = text(body, "public_key");
    if (!key || key->empty())
        return error(Status::BadRequest, "缺少公钥");
    m_storage.setPublicKey(caller, *key);
    return ok();
}

HttpApi::Reply HttpApi::createGroup(const Json& body, const std::string& caller)
{
    const auto name = text(body, "name");
    if (!name || name->empty())
        return error(Status::BadRequest, "群组名称不能为空");
    // The caller becomes owner and first member; listed members are added after.
    GroupRecord group;
    group.id = QUuid::createUuid().toString(QUuid::WithoutBraces).toStdString();
    group.name = *name;
    group.ownerId = caller;
    group.members.push_back(caller);
    // A null "members" counts as none. Ids already present or unknown to storage are skipped
    // without error, but a single non-string element refuses the whole request before anything is
    // stored.
    if (const auto members = body.find("members"); members != body.end() && !members->is_null()) {
        if (!members->is_array())
            return error(Status::BadRequest, "请求格式错误");
        for (const auto& member : *members) {
            if (!member.is_string())
                return error(Status::BadRequest, "请求格式错误");
            const auto& id = member.get_ref<const std::string&>();
            if (std::find(group.members.begin(), group.members.end(), id) == group.members.end() &&
                m_storage.userExists(id))
                group.members.push_back(id);
        }
    }
    // The group is stored first and only then announced through the hub.
    m_storage.createGroup(group);
    m_hub.groupCreated(group);
    return {Status::Ok, forms::group(group)};
}

HttpApi::Reply HttpApi::leaveGroup(const Json& body, const std::string& caller)
{
    const auto groupId = text(body, "group_id");
    if (!groupId)
        return error(Status::BadRequest, "缺少群组");
    // Read before removal, so groupLeft gets the member list as it stood before the caller left.
    const auto members = m_storage.membersOf(*groupId);
    // A false from removeMember is reported as an unknown group.
    if (!m_storage.removeMember(*groupId, caller))
        return error(Status::NotFound, "群组不存在");
    m_hub.groupLeft(*groupId, caller, members);
    return ok();
}

HttpApi::Reply HttpApi::setAvatar(const Json& body, const std::string& caller)
{
    const auto url = text(body, "avatar_url");
    // Only a path on this server: clients put it after their server address.
    if (!url || url->empty() || url->front() != '/')
        return error(Status::BadRequest, "头像地址无效");
    m_storage.setAvatar(caller, *url);
    return ok();
}

HttpApi::Reply HttpApi::upload(const QHttpServerRequest& request, const std::string& caller)
{
    // One time is used both for the check and for counting. The upload is recorded only after the
    // file is saved, so refused or failed uploads do not use up the hourly count.
    const auto now = SlidingCount::Clock::now();
    if (m_uploads.full(caller, now))
        return error(Status::TooManyRequests, "上传过于频繁，请稍后再试");
    // The multipart field named "file" is looked for in the whole request body.
    const auto file = findFormFile(request.body(), request.value("content-type"), "file");
    if (!file)
        return error(Status::BadRequest, "缺少文件");
    // A name with control characters is refused. Otherwise only its ending is used, for the stored
    // name and the media type, never the name itself.
    if (!FileStore::isAcceptableName(file->fileName))
        return error(Status::BadRequest, "文件名无效");
    if (file->data.size() > bounds::kMaxUploadBytes)
        return error(Status::PayloadTooLarge, "文件过大");
    const auto stored = m_files.save(file->data, file->fileName);
    if (!stored)
        return error(Status::InternalServerError, "文件保存失败");
    m_uploads.add(caller, now);
    Json reply = Json::object();
    // The url is the stored name under /files/, which serveFile maps back through pathFor.
    reply["url"] = "/files/" + stored->name.toStdString();
    reply["filename"] = stored->name.toStdString();
    reply["size"] = int64_t(stored->size);
    reply["type"] = stored->mediaType.toStdString();
    return {Status::Ok, reply};
}

void HttpApi::serveFile(const QHttpServerRequest& request, QTcpSocket* socket, const QString& name)
{
    // An empty path, meaning a name the server never made, and a file that fails to open both get
    // the same 404; the unique_ptr deletes the unopened QFile on that return.
    const QString path = m_files.pathFor(name);
    auto file = std::make_unique<QFile>(path);
    if (path.isEmpty() || !file->open(QIODevice::ReadOnly)) {
        qCDebug(lcServer).noquote() << QStringLiteral("[HTTP] GET /files/ 404");
        makeResponder(request, socket)
            .write(QByteArray::fromStdString(forms::dump(Json{{"error", "文件不存在"}})),
                   {{"Content-Type", "application/json; charset=utf-8"}}, Status::NotFound);
        return;
    }
    qCDebug(lcServer).noquote() << QStringLiteral("[HTTP] GET /files/ 200");
    // The responder streams the file and deletes it when done.
    makeResponder(request, socket)
        .write(file.release(), {{"Content-Type", "application/octet-stream"}}, Status::Ok);
}
