#include "ai_chat_client.h"

#include <QCoroNetworkReply>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPointer>
#include <QStringDecoder>
#include <common/json_depth.h>
#include <nlohmann/json.hpp>
#include <optional>
#include <variant>
#include <vector>

namespace {

QString networkFailureText()
{
    return QStringLiteral("网络连接失败，请检查网络设置后重试");
}

QString timeoutText(const AIModel& model)
{
    return QStringLiteral("请求超时，") + model.name +
           QStringLiteral(" 服务器响应时间过长，请稍后再试");
}

QString unreadableText(const QString& why)
{
    return QStringLiteral("无法读取回复：") + why;
}

bool isClaude(const AIModel& model)
{
    return model.id == QLatin1String("claude");
}

bool isGemini(const AIModel& model)
{
    return model.id == QLatin1String("gemini");
}

bool isMiniMax(const AIModel& model)
{
    return model.id == QLatin1String("minimax");
}

// The Messages API refuses a request without a limit on the reply's length.
constexpr int claudeMaxTokens = 8192;

std::string utf8(const QString& text)
{
    return text.toStdString();
}

// Strict UTF-8: an invalid sequence is a failure, not a replacement character.
std::optional<QString> decodeUtf8(const QByteArray& bytes)
{
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    QString text = decoder(bytes);
    if (decoder.hasError())
        return std::nullopt;
    return text;
}

// Address, headers and body of the request; throws when the address does not parse.
struct BuiltRequest {
    QNetworkRequest request;
    QByteArray body;
};

BuiltRequest buildRequest(const AIModel& model, const QUrl& origin, const QString& apiKey,
                          const QList<AIMessage>& messages, const QString& text)
{
    QString address = model.apiUrl;
    nlohmann::ordered_json body;
    if (isGemini(model)) {
        // The key goes in the query percent-encoded, so a key holding "&", "#" or "="
        // cannot add parameters or cut the address short.
        address += QLatin1Char('/') + model.defaultModel + QStringLiteral(":generateContent?key=") +
                   QString::fromLatin1(QUrl::toPercentEncoding(apiKey));
        body = {{"contents",
                 nlohmann::ordered_json::array(
                     {{{"parts", nlohmann::ordered_json::array({{{"text", utf8(text)}}})}}})}};
    } else {
        auto list = nlohmann::ordered_json::array();
        for (const AIMessage& message : messages)
            list.push_back({{"role", utf8(message.role)}, {"content", utf8(message.content)}});
        body = {{"model", utf8(model.defaultModel)}};
        if (isClaude(model))
            body["max_tokens"] = claudeMaxTokens;
        body["messages"] = std::move(list);
    }

    QUrl url(address, QUrl::StrictMode);
    if (!url.isValid())
        throw std::runtime_error("invalid address");
    if (!origin.isEmpty()) {
        url.setScheme(origin.scheme());
        url.setHost(origin.host());
        url.setPort(origin.port());
    }

    QNetworkRequest request(url);
    request.setRawHeader("Content-Type", "application/json");
    // Gemini's key travels in the query only: Google takes a bearer token for an OAuth
    // token and refuses every request that carries an API key there.
    if (isClaude(model))
        request.setRawHeader("x-api-key", apiKey.toUtf8());
    else if (!isGemini(model))
        request.setRawHeader("Authorization", "Bearer " + apiKey.toUtf8());
    if (isClaude(model))
        request.setRawHeader("anthropic-version", "2023-06-01");

    const std::string json = body.dump();
    return {request, QByteArray(json.data(), qsizetype(json.size()))};
}

// Follows a path of keys and indices through the reply and returns the text there.
QString replyText(const nlohmann::ordered_json& reply,
                  const std::vector<std::variant<const char*, int>>& path)
{
    QString where;
    const nlohmann::ordered_json* node = &reply;
    for (const auto& step : path) {
        if (const auto* key = std::get_if<const char*>(&step)) {
            where += (where.isEmpty() ? QString() : QStringLiteral(".")) + QLatin1String(*key);
            if (!node->is_object() || !node->contains(*key))
                throw AIError(unreadableText(where + QStringLiteral(" 不存在")));
            node = &(*node)[*key];
        } else {
            const int index = std::get<int>(step);
            where += QStringLiteral("[%1]").arg(index);
            if (!node->is_array() || node->size() <= std::size_t(index))
                throw AIError(unreadableText(where + QStringLiteral(" 不存在")));
            node = &(*node)[std::size_t(index)];
        }
    }
    if (!node->is_string())
        throw AIError(unreadableText(where + QStringLiteral(" 不是文本")));
    return QString::fromStdString(node->get<std::string>());
}

// MiniMax's reasoning models open their answer with their reasoning as one
// <think>…</think> block; the user is shown the answer after it.
QString withoutReasoning(const QString& content)
{
    static const QString open = QStringLiteral("<think>");
    static const QString close = QStringLiteral("</think>");
    const QString text = content.trimmed();
    if (!text.startsWith(open))
        return content;
    const qsizetype end = text.indexOf(close, open.size());
    if (end < 0)
        return content;
    return text.mid(end + close.size()).trimmed();
}

// Gemini may split its text over several parts: the reply is all of them in order.
QString geminiText(const nlohmann::ordered_json& reply)
{
    QString text = replyText(reply, {"candidates", 0, "content", "parts", 0, "text"});
    const auto& parts = reply.at("candidates").at(0).at("content").at("parts");
    for (int i = 1; i < int(parts.size()); ++i)
        text += replyText(reply, {"candidates", 0, "content", "parts", i, "text"});
    return text;
}

QString readReply(const AIModel& model, const QByteArray& bytes)
{
    if (!decodeUtf8(bytes))
        throw AIError(unreadableText(QStringLiteral("内容不是有效的 UTF-8 文本")));
    // Nested beyond what any reply uses, it is not read: the parser recurses per level.
    const bool shallow =
        jsondepth::within(std::string_view(bytes.constData(), size_t(bytes.size())));
    const auto reply =
        shallow ? nlohmann::ordered_json::parse(bytes.cbegin(), bytes.cend(), nullptr, false)
                : nlohmann::ordered_json(nlohmann::ordered_json::value_t::discarded);
    if (reply.is_discarded())
        throw AIError(unreadableText(QStringLiteral("内容不是有效的 JSON")));
    if (isClaude(model))
        return replyText(reply, {"content", 0, "text"});
    if (isGemini(model))
        return geminiText(reply);
    const QString content = replyText(reply, {"choices", 0, "message", "content"});
    return isMiniMax(model) ? withoutReasoning(content) : content;
}

// error.message, else error.msg, else message, the first present and not null; no
// detail when the body is no JSON object, "error" is neither absent, null nor an
// object, or the value found is not a text.
std::optional<QString> errorDetail(const QString& body)
{
    const std::string bytes = utf8(body);
    if (!jsondepth::within(bytes))
        return std::nullopt;
    const auto json = nlohmann::ordered_json::parse(bytes, nullptr, false);
    if (json.is_discarded() || !json.is_object())
        return std::nullopt;
    const nlohmann::ordered_json* found = nullptr;
    const auto error = json.find("error");
    if (error != json.end() && !error->is_null()) {
        if (!error->is_object())
            return std::nullopt;
        for (const char* key : {"message", "msg"}) {
            const auto it = error->find(key);
            if (it != error->end() && !it->is_null()) {
                found = &*it;
                break;
            }
        }
    }
    if (!found) {
        const auto message = json.find("message");
        if (message != json.end() && !message->is_null())
            found = &*message;
    }
    if (!found || !found->is_string())
        return std::nullopt;
    return QString::fromStdString(found->get<std::string>());
}

QString friendlyErrorFor(const AIModel& model, int statusCode, const QString& body)
{
    const auto withDetail = [&body](QString message) {
        if (const auto detail = errorDetail(body))
            message += QStringLiteral("：") + *detail;
        return message;
    };
    switch (statusCode) {
    case 400:
        return withDetail(QStringLiteral("请求格式错误"));
    case 401:
        return QStringLiteral("API Key 无效或已过期，请检查后重新输入");
    case 402:
        return QStringLiteral("账户余额不足，请前往 ") + model.name +
               QStringLiteral(" 平台充值\n") + model.consoleUrl;
    case 403:
        return QStringLiteral("没有访问权限，请检查 API Key 是否有对应模型的权限");
    case 404:
        return QStringLiteral("模型 \"") + model.defaultModel +
               QStringLiteral("\" 不存在或已下线，请检查模型名称");
    case 429:
        return QStringLiteral("请求过于频繁，请稍后再试");
    case 500:
        return model.name + QStringLiteral(" 服务器内部错误，请稍后再试");
    case 502:
    case 503:
        return model.name + QStringLiteral(" 服务暂时不可用，请稍后再试");
    default:
        return withDetail(QStringLiteral("请求失败 (") + QString::number(statusCode) +
                          QLatin1Char(')'));
    }
}

// Qt turns 4xx/5xx statuses into content, protocol and server errors (200 and up);
// those replies still carry the server's answer. Errors below 200 are failures of
// the connection itself (refused, closed, TLS, proxy, redirects).
bool hasServerAnswer(const QNetworkReply& reply)
{
    if (!reply.attribute(QNetworkRequest::HttpStatusCodeAttribute).isValid())
        return false;
    const int error = reply.error();
    return error == QNetworkReply::NoError || error >= QNetworkReply::ContentAccessDenied;
}

struct ReplyGuard {
    QPointer<QNetworkReply> reply;
    ~ReplyGuard()
    {
        if (reply)
            reply->deleteLater();
    }
};

} // namespace

AIError::AIError(QString message) : m_message(std::move(message)), m_utf8(m_message.toUtf8()) {}

AIChatClient::AIChatClient(AIModel model, QObject* parent)
    : QObject(parent), m_model(std::move(model)),
      m_manager(std::make_shared<QNetworkAccessManager>())
{
    // A redirect fails like any other status ("请求失败 (307)"): following it would
    // send the API key and the conversation to whatever host it names.
    m_manager->setRedirectPolicy(QNetworkRequest::ManualRedirectPolicy);
}

AIChatClient::~AIChatClient() = default;

QString AIChatClient::friendlyError(int statusCode, const QString& body) const
{
    return friendlyErrorFor(m_model, statusCode, body);
}

QCoro::Task<QString> AIChatClient::callAI(QString apiKey, QList<AIMessage> messages, QString text)
{
    // Copies taken before the first suspension: the request must not touch `this`
    // afterwards, since its owner may be gone when the reply arrives.
    const AIModel model = m_model;
    const auto manager = m_manager;
    const auto timeout = m_timeout;

    BuiltRequest built;
    try {
        built = buildRequest(model, m_origin, apiKey, messages, text);
    } catch (const std::exception&) {
        throw AIError(networkFailureText());
    }

    const ReplyGuard guard{manager->post(built.request, built.body)};
    const QPointer<QNetworkReply>& reply = guard.reply;

    const bool finished = co_await qCoro(reply.data()).waitForFinished(timeout);
    if (!reply)
        throw AIError(networkFailureText());
    if (!finished) {
        reply->abort();
        throw AIError(timeoutText(model));
    }
    if (!hasServerAnswer(*reply))
        throw AIError(networkFailureText());

    const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    const QByteArray bytes = reply->readAll();
    if (status == 200)
        co_return readReply(model, bytes);
    const auto body = decodeUtf8(bytes);
    if (!body)
        throw AIError(unreadableText(QStringLiteral("内容不是有效的 UTF-8 文本")));
    throw AIError(friendlyErrorFor(model, status, *body));
}
