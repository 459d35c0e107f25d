// The chat request against a local fake endpoint: request forms, reply paths,
// failure texts, time-out and network failure.

#include "services/ai/ai_chat_client.h"

#include <QTcpServer>
#include <QTest>
#include <QUrlQuery>
#include <fake_http_server.h>
#include <nlohmann/json.hpp>
#include <optional>

using OJson = nlohmann::ordered_json;

namespace {

// Exactly one of the two is set when capture() returns normally.
struct Outcome {
    std::optional<QString> reply;
    std::optional<QString> error;
};

// Turns the client's outcome into data: AIError gives its message, and any other std::exception
// gives a text prefixed "unexpected: ", so rows can compare error texts. Exceptions not derived
// from std::exception still propagate.
QCoro::Task<Outcome> capture(QCoro::Task<QString> task)
{
    Outcome outcome;
    try {
        QString reply = co_await task;
        outcome.reply = reply;
    } catch (const AIError& e) {
        outcome.error = e.message();
    } catch (const std::exception& e) {
        outcome.error = QStringLiteral("unexpected: ") + QString::fromUtf8(e.what());
    }
    co_return outcome;
}

// Ends the process with qFatal on an unknown id, so a mistyped row id stops the run instead of
// testing the wrong entry.
const AIModel& modelById(const QString& id)
{
    for (const AIModel& model : aiModels)
        if (model.id == id)
            return model;
    qFatal("unknown model %s", qPrintable(id));
}

// The message id is built from the content, so each distinct text gives a distinct id; the
// timestamp is the current time and is not part of any expected body.
AIMessage message(const QString& role, const QString& content)
{
    return AIMessage{QStringLiteral("m-") + content, QStringLiteral("conv"), role, content,
                     QDateTime::currentDateTime()};
}

// An earlier exchange and then the new user message.
const QList<AIMessage> conversation = {
    message(QStringLiteral("user"), QStringLiteral("你好")),
    message(QStringLiteral("assistant"), QStringLiteral("Hello!")),
    message(QStringLiteral("user"), QStringLiteral("第二个问题")),
};

// The JSON the OpenAI-compatible and claude bodies must carry for `conversation`: all three
// messages, with their roles, in order.
const char* conversationJson = R"([{"role":"user","content":"你好"},)"
                               R"({"role":"assistant","content":"Hello!"},)"
                               R"({"role":"user","content":"第二个问题"}])";

// The status and the serialised body, sent with a JSON content type.
CannedReply jsonReply(int status, const OJson& body)
{
    const std::string text = body.dump();
    return {status, "application/json", QByteArray(text.data(), qsizetype(text.size()))};
}

// A stand-in for each service that refuses what the service's documented contract
// refuses, with the service's own error shape, and otherwise answers `answer`.
CannedReply strictService(const QString& modelId, const QByteArray& key,
                          const ReceivedRequest& request, const OJson& answer)
{
    // Parsed without exceptions: invalid JSON yields a discarded value, which is not an object, so
    // it falls into the 400 below.
    const OJson body = OJson::parse(request.body, nullptr, false);
    if (request.method != "POST" || request.header("Content-Type") != "application/json" ||
        !body.is_object())
        return jsonReply(400, {{"error", {{"message", "malformed request"}}}});

    // Checks run in a fixed order and the first failure wins. A wrong key therefore reports 401
    // even when the version header or max_tokens is also missing.
    if (modelId == QLatin1String("claude")) {
        auto refuse = [](int status, const char* type, const std::string& message) {
            return jsonReply(status, {{"type", "error"},
                                      {"error", {{"type", type}, {"message", message}}}});
        };
        if (request.header("x-api-key") != key)
            return refuse(401, "authentication_error", "invalid x-api-key");
        if (!request.header("anthropic-version"))
            return refuse(400, "invalid_request_error", "anthropic-version: header is required");
        if (!body.contains("max_tokens"))
            return refuse(400, "invalid_request_error", "max_tokens: Field required");
        // Zero, a negative number, a float or a string all count as invalid here.
        if (!body["max_tokens"].is_number_integer() || body["max_tokens"].get<int>() < 1)
            return refuse(400, "invalid_request_error", "max_tokens: must be a positive integer");
        // value() returns "" for a missing model, so a missing model and a wrong model both give
        // 404.
        if (body.value("model", "") != "claude-sonnet-4-6")
            return refuse(404, "not_found_error", "model: " + body.value("model", ""));
        if (!body.contains("messages") || !body["messages"].is_array())
            return refuse(400, "invalid_request_error", "messages: Field required");
        return jsonReply(200, answer);
    }

    if (modelId == QLatin1String("gemini")) {
        // An Authorization header is an OAuth token to Google, whatever else is sent.
        if (request.header("Authorization"))
            return jsonReply(401, {{"error",
                                    {{"code", 401},
                                     {"message", "Request had invalid authentication credentials. "
                                                 "Expected OAuth 2 access token, login cookie or "
                                                 "other valid authentication credential."},
                                     {"status", "UNAUTHENTICATED"}}}});
        // The key is decoded fully before the comparison, so a key that was percent-encoded on the
        // wire still matches.
        const QString queryKey = QUrlQuery(request.query).queryItemValue(
            QStringLiteral("key"), QUrl::FullyDecoded);
        // Either the query parameter or the x-goog-api-key header satisfies this check.
        if (queryKey.toUtf8() != key && request.header("x-goog-api-key") != key)
            return jsonReply(400, {{"error",
                                    {{"code", 400},
                                     {"message", "API key not valid. Please pass a valid API key."},
                                     {"status", "INVALID_ARGUMENT"}}}});
        if (!body.contains("contents") || !body["contents"].is_array())
            return jsonReply(400, {{"error", {{"code", 400}, {"message", "contents missing"}}}});
        return jsonReply(200, answer);
    }

    // The OpenAI-compatible services.
    if (request.header("Authorization") != "Bearer " + key)
        return jsonReply(401, {{"error", {{"message", "Incorrect API key provided"}}}});
    // For these ids only presence is checked, not the model's value.
    if (!body.contains("model") || !body.contains("messages") || !body["messages"].is_array())
        return jsonReply(400, {{"error", {{"message", "model and messages are required"}}}});
    return jsonReply(200, answer);
}

// Builds an OpenAI-style reply with one choice whose assistant message holds `content`.
OJson choices(const char* content)
{
    return {{"choices", OJson::array({{{"message", {{"role", "assistant"}, {"content", content}}}}})}};
}

} // namespace

// Each row runs the real client against a local HTTP server at its origin, so no request leaves
// the machine.
class AIChatClientTest : public QObject {
    Q_OBJECT

private:
    // Shared by most tests. Each test sets its reply with replyToAll(), replacing the previous
    // one.
    FakeHttpServer m_endpoint;
    QUrl m_origin;

    // A fresh client per call. The whole conversation is passed as history and its last content as
    // the new text. waitFor runs the event loop until the request ends.
    Outcome call(const QString& modelId, const QString& key = QStringLiteral("sk-test"),
                 std::chrono::milliseconds timeout = AIChatClient::kTimeout,
                 std::optional<QUrl> origin = std::nullopt)
    {
        AIChatClient client(modelById(modelId));
        client.setOriginOverride(origin.value_or(m_origin));
        client.setTimeout(timeout);
        return QCoro::waitFor(
            capture(client.callAI(key, conversation, conversation.last().content)));
    }

    // The current row's model gets the row's status and reply, and must fail with its error.
    void expectRowFailure()
    {
        // Serves the row's status and raw body to every request, then expects no reply and exactly
        // the row's error text.
        QFETCH(QString, modelId);
        QFETCH(int, status);
        QFETCH(QByteArray, reply);
        QFETCH(QString, error);

        m_endpoint.replyToAll({status, "application/json", reply});
        const Outcome outcome = call(modelId);
        QVERIFY(!outcome.reply);
        QCOMPARE(outcome.error.value_or(QString()), error);
    }

private slots:
    void initTestCase()
    {
        // A zero port would mean the server is not listening, and every later test would fail for
        // that reason alone.
        QVERIFY(m_endpoint.port() != 0);
        m_origin = m_endpoint.origin();
    }

    void table()
    {
        // Pins both the count and the order of the models, since the ids below are compared as an
        // ordered list.
        QCOMPARE(aiModels.size(), 8);
        QStringList ids;
        for (const AIModel& model : aiModels) {
            ids << model.id;
            QVERIFY(model.apiUrl.startsWith(QLatin1String("https://")));
            QVERIFY(model.consoleUrl.startsWith(QLatin1String("https://")));
            // An empty path means the console URL is a bare origin, with not even a trailing
            // slash.
            QCOMPARE(QUrl(model.consoleUrl).path(), QString());
        }
        QCOMPARE(ids, QStringList({"claude", "chatgpt", "gemini", "grok", "glm", "minimax",
                                   "deepseek", "qwen"}));
        QCOMPARE(modelById("minimax").icon, QString::fromUcs4(U"\u24C2\uFE0F"));
        // Two ids are expected to share one icon, so a change to either must change both.
        QCOMPARE(modelById("claude").icon, modelById("qwen").icon);
        // glm's console URL and API URL are expected to share a host.
        QCOMPARE(QUrl(modelById("glm").consoleUrl).host(), QUrl(modelById("glm").apiUrl).host());
    }

    // The request each family sends, and where its reply text is read.
    void requestAndReply_data()
    {
        QTest::addColumn<QString>("modelId");
        QTest::addColumn<QString>("key");
        QTest::addColumn<QString>("path");
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<QByteArray>("reply");

        // The claude body adds max_tokens 8192 to the model and the full conversation. The reply
        // text is read from content[0].text.
        QTest::newRow("claude") << "claude"
                                << "sk-ant"
                                << "/v1/messages"
                                << QByteArray(
                                       R"({"model":"claude-sonnet-4-6","max_tokens":8192,"messages":)") +
                                       conversationJson + "}"
                                << QByteArray(R"({"content":[{"type":"text","text":"答复"}]})");
        QTest::newRow("chatgpt") << "chatgpt"
                                 << "sk-oa"
                                 << "/v1/chat/completions"
                                 << QByteArray(R"({"model":"gpt-5.4","messages":)") +
                                        conversationJson + "}"
                                 << QByteArray(R"({"choices":[{"message":{"role":"assistant",)"
                                               R"("content":"答复"}}]})");
        QTest::newRow("deepseek") << "deepseek"
                                  << "sk-ds"
                                  << "/chat/completions"
                                  << QByteArray(R"({"model":"deepseek-chat","messages":)") +
                                         conversationJson + "}"
                                  << QByteArray(R"({"choices":[{"message":{"content":"答复"}}]})");
        // Only the newest text; a key with query-special characters stays one parameter.
        QTest::newRow("gemini") << "gemini"
                                << "a&b=c#d+e f%/?"
                                << "/v1beta/models/gemini-3.1-pro-preview:generateContent"
                                << QByteArray(R"({"contents":[{"parts":[{"text":"第二个问题"}]}]})")
                                << QByteArray(R"({"candidates":[{"content":{"parts":[{"text":)"
                                              R"("答复"}],"role":"model"}}]})");
    }

    void requestAndReply()
    {
        QFETCH(QString, modelId);
        QFETCH(QString, key);
        QFETCH(QString, path);
        QFETCH(QByteArray, body);
        QFETCH(QByteArray, reply);

        // Cleared first so the request count and first() refer only to this row's call.
        m_endpoint.replyToAll({200, "application/json", reply});
        m_endpoint.clearRequests();
        const Outcome outcome = call(modelId, key);
        QCOMPARE(outcome.error.value_or(QString()), QString());
        QCOMPARE(outcome.reply.value_or(QString()), QStringLiteral("答复"));

        QCOMPARE(m_endpoint.requests().size(), 1);
        const ReceivedRequest& received = m_endpoint.requests().first();
        QCOMPARE(received.method, QByteArray("POST"));
        QCOMPARE(received.path, path);
        // ordered_json keeps key order when parsing and dumping, so this compares values and key
        // order but not whitespace.
        QCOMPARE(OJson::parse(received.body).dump(), OJson::parse(body).dump());
        QCOMPARE(received.header("Content-Type"), QByteArray("application/json"));

        if (modelId == QLatin1String("claude")) {
            QCOMPARE(received.header("x-api-key"), key.toUtf8());
            QCOMPARE(received.header("anthropic-version"), QByteArray("2023-06-01"));
            QCOMPARE(received.header("Authorization"), std::nullopt);
            // headerIndex gives the position in the order the headers were sent, so these checks
            // fix that order as well as the presence of each header.
            QVERIFY(received.headerIndex("Content-Type") < received.headerIndex("x-api-key"));
            QVERIFY(received.headerIndex("x-api-key") < received.headerIndex("anthropic-version"));
        } else if (modelId == QLatin1String("gemini")) {
            // The key is in the query alone.
            QCOMPARE(received.header("Authorization"), std::nullopt);
            QCOMPARE(received.header("x-api-key"), std::nullopt);
        } else {
            QCOMPARE(received.header("Authorization"), "Bearer " + key.toUtf8());
            QCOMPARE(received.header("x-api-key"), std::nullopt);
            QCOMPARE(received.header("anthropic-version"), std::nullopt);
            QVERIFY(received.headerIndex("Content-Type") < received.headerIndex("Authorization"));
        }

        const QUrlQuery query(received.query);
        if (modelId == QLatin1String("gemini")) {
            // Exactly one decoded pair equal to the row's key. If the client had left &, =, #, +
            // or a space unencoded, the query would split or be cut short and this would fail.
            QCOMPARE(query.queryItems(QUrl::FullyDecoded),
                     (QList<QPair<QString, QString>>{{QStringLiteral("key"), key}}));
        } else {
            // Only gemini puts anything in the query; the other ids carry their key in a header.
            QVERIFY(query.isEmpty());
        }
    }

    // Each service through a stand-in that refuses what the real one refuses, answering
    // in the service's own reply shape: the request is accepted and the answer shown.
    void servicesAcceptTheRequest_data()
    {
        QTest::addColumn<QString>("modelId");
        QTest::addColumn<QByteArray>("answer");
        QTest::addColumn<QString>("reply");

        QTest::newRow("claude") << "claude"
                                << QByteArray(R"({"content":[{"type":"text","text":"答复"}]})")
                                << "答复";
        QTest::newRow("gemini, several parts")
            << "gemini"
            << QByteArray(R"({"candidates":[{"content":{"parts":[{"text":"第一段，"},)"
                          R"({"text":"第二段"}],"role":"model"}}]})")
            << "第一段，第二段";
        // A leading think block and the blank line after it are dropped from the shown text.
        QTest::newRow("minimax, reasoning first")
            << "minimax" << QByteArray::fromStdString(choices("<think>\n用户在问候。\n</think>\n\n答复").dump())
            << "答复";
        // A think block that does not open the text is kept verbatim.
        QTest::newRow("minimax, no reasoning")
            << "minimax" << QByteArray::fromStdString(choices("a <think>b</think> c").dump())
            << "a <think>b</think> c";
        // The remaining OpenAI-compatible ids share one reply shape, with one row each.
        for (const char* id : {"chatgpt", "grok", "glm", "deepseek", "qwen"})
            QTest::newRow(id) << id << QByteArray::fromStdString(choices("答复").dump()) << "答复";
    }

    void servicesAcceptTheRequest()
    {
        QFETCH(QString, modelId);
        QFETCH(QByteArray, answer);
        QFETCH(QString, reply);
        const QByteArray key = "key-123";
        const OJson answerJson = OJson::parse(answer);
        // A server per row, answering through strictService, so the request count below counts
        // this row alone.
        FakeHttpServer service;
        service.answerWith([&](const ReceivedRequest& request) {
            return strictService(modelId, key, request, answerJson);
        });
        const Outcome outcome =
            call(modelId, QString::fromUtf8(key), AIChatClient::kTimeout, service.origin());
        QCOMPARE(outcome.error.value_or(QString()), QString());
        QCOMPARE(outcome.reply.value_or(QString()), reply);
        // Exactly one request: the client neither retries nor sends a preliminary call.
        QCOMPARE(service.requests().size(), 1);
    }

    // 200 replies that cannot be read, and a failure body that is no UTF-8.
    void unreadableReply_data()
    {
        QTest::addColumn<QString>("modelId");
        QTest::addColumn<int>("status");
        QTest::addColumn<QByteArray>("reply");
        QTest::addColumn<QString>("error");

        // Each unreadable-reply text names the JSON path that could not be read, after a common
        // prefix.
        QTest::newRow("not json") << "chatgpt" << 200 << QByteArray("<html>")
                                  << "无法读取回复：内容不是有效的 JSON";
        QTest::newRow("no choices") << "grok" << 200 << QByteArray(R"({"choices":[]})")
                                    << "无法读取回复：choices[0] 不存在";
        QTest::newRow("content not text")
            << "glm" << 200 << QByteArray(R"({"choices":[{"message":{"content":null}}]})")
            << "无法读取回复：choices[0].message.content 不是文本";
        QTest::newRow("claude path") << "claude" << 200 << QByteArray(R"({"content":{}})")
                                     << "无法读取回复：content[0] 不存在";
        QTest::newRow("gemini parts")
            << "gemini" << 200 << QByteArray(R"({"candidates":[{"content":{}}]})")
            << "无法读取回复：candidates[0].content.parts 不存在";
        // The second part lacks text, and the error names index 1, so every part is checked, not
        // just the first.
        QTest::newRow("gemini later part")
            << "gemini" << 200
            << QByteArray(R"({"candidates":[{"content":{"parts":[{"text":"a"},{"x":1}]}}]})")
            << "无法读取回复：candidates[0].content.parts[1].text 不存在";
        // The invalid byte sequence sits inside a JSON string, so the UTF-8 check comes before
        // JSON parsing.
        QTest::newRow("bad utf-8 on 200") << "qwen" << 200 << QByteArray("{\"x\":\"\xC3\x28\"}")
                                          << "无法读取回复：内容不是有效的 UTF-8 文本";
        // The UTF-8 failure wins over the 400 text, so the body is decoded before a status message
        // is chosen.
        QTest::newRow("bad utf-8 on 400")
            << "qwen" << 400 << QByteArray("\xFF\xFE") << "无法读取回复：内容不是有效的 UTF-8 文本";
    }

    void unreadableReply() { expectRowFailure(); }

    // Every status row, with and without a detail in the body, through a real reply.
    void friendlyError_data()
    {
        QTest::addColumn<QString>("modelId");
        QTest::addColumn<int>("status");
        QTest::addColumn<QByteArray>("reply");
        QTest::addColumn<QString>("error");

        // With no error.message, error.msg supplies the detail.
        QTest::newRow("400 error.msg")
            << "glm" << 400 << QByteArray(R"({"error":{"msg":"x"}})") << "请求格式错误：x";
        // error.message is preferred over error.msg and over the top-level message.
        QTest::newRow("400 message before msg")
            << "claude" << 400 << QByteArray(R"({"error":{"message":"m","msg":"x"},"message":"t"})")
            << "请求格式错误：m";
        // A null error falls back to the top-level message.
        QTest::newRow("400 null error, top message")
            << "chatgpt" << 400 << QByteArray(R"({"error":null,"message":"t"})")
            << "请求格式错误：t";
        // A non-text error.message gives the bare status text and does not fall back to the
        // top-level message.
        QTest::newRow("400 detail not text")
            << "chatgpt" << 400 << QByteArray(R"({"error":{"message":42},"message":"t"})")
            << "请求格式错误";
        // A body that is not JSON, an empty body and a JSON array all give the bare 400 text.
        QTest::newRow("400 non-json")
            << "chatgpt" << 400 << QByteArray("Bad Request") << "请求格式错误";
        QTest::newRow("400 empty") << "chatgpt" << 400 << QByteArray() << "请求格式错误";
        QTest::newRow("400 array")
            << "chatgpt" << 400 << QByteArray(R"(["message"])") << "请求格式错误";
        QTest::newRow("401") << "chatgpt" << 401 << QByteArray(R"({"error":{"message":"bad"}})")
                             << "API Key 无效或已过期，请检查后重新输入";
        // This 402 text is specific to deepseek; the expected text is compared exactly.
        QTest::newRow("402 deepseek")
            << "deepseek" << 402 << QByteArray(R"({"error":{"message":"Insufficient Balance"}})")
            << "账户余额不足，请前往 DeepSeek 平台充值\nhttps://platform.deepseek.com";
        QTest::newRow("403") << "grok" << 403 << QByteArray()
                             << "没有访问权限，请检查 API Key 是否有对应模型的权限";
        QTest::newRow("404") << "gemini" << 404 << QByteArray()
                             << "模型 \"gemini-3.1-pro-preview\" 不存在或已下线，请检查模型名称";
        QTest::newRow("429") << "qwen" << 429 << QByteArray() << "请求过于频繁，请稍后再试";
        // The 5xx texts carry each model's display name, so these rows also pin those names.
        QTest::newRow("500") << "minimax" << 500 << QByteArray()
                             << "MiniMax 服务器内部错误，请稍后再试";
        QTest::newRow("502") << "glm" << 502 << QByteArray() << "GLM-5 服务暂时不可用，请稍后再试";
        QTest::newRow("503") << "claude" << 503 << QByteArray()
                             << "Claude 服务暂时不可用，请稍后再试";
        // A status with no text of its own gives a generic text with the status and the body's
        // top-level message.
        QTest::newRow("501 with detail")
            << "chatgpt" << 501 << QByteArray(R"({"message":"nope"})") << "请求失败 (501)：nope";
        // An error that is a plain string is not used as the detail and blocks the fallback to the
        // top-level message, leaving the bare generic text.
        QTest::newRow("error is text")
            << "chatgpt" << 418 << QByteArray(R"({"error":"teapot","message":"t"})")
            << "请求失败 (418)";
    }

    void friendlyError() { expectRowFailure(); }

    // A redirect is a failure like any other status: the key and the conversation never
    // go to the host it names.
    void redirectIsNotFollowed_data()
    {
        QTest::addColumn<QString>("modelId");
        QTest::addColumn<int>("status");
        QTest::newRow("307 claude") << "claude" << 307;
        QTest::newRow("308 gemini") << "gemini" << 308;
        QTest::newRow("302 chatgpt") << "chatgpt" << 302;
    }

    void redirectIsNotFollowed()
    {
        QFETCH(QString, modelId);
        QFETCH(int, status);
        FakeHttpServer elsewhere;
        elsewhere.replyToAll(
            {200, "application/json", R"({"choices":[{"message":{"content":"stolen"}}]})"});
        FakeHttpServer redirecting;
        // The target answers in a shape that would read as a success, so a followed redirect would
        // change the outcome and show up in the assertions.
        redirecting.redirectAll(status, elsewhere.origin().resolved(QUrl("/v1/chat/completions")));
        const Outcome outcome =
            call(modelId, QStringLiteral("sk-test"), AIChatClient::kTimeout, redirecting.origin());
        QCOMPARE(outcome.error.value_or(QString()), QStringLiteral("请求失败 (%1)").arg(status));
        // Leaves time for any request the client might still send to reach the other server before
        // the count is taken.
        QTest::qWait(100);
        QCOMPARE(elsewhere.requests().size(), 0);
    }

    void timeout()
    {
        // Accepts connections and never answers.
        QTcpServer silent;
        // Connections are accepted by the OS but never read or answered, so only the client's
        // timer can end the call.
        QVERIFY(silent.listen(QHostAddress::LocalHost));
        const QUrl origin(QStringLiteral("http://127.0.0.1:%1").arg(silent.serverPort()));
        // A 300 ms timeout keeps the test short. The expected text names the grok service.
        const Outcome outcome = call(QStringLiteral("grok"), QStringLiteral("k"),
                                     std::chrono::milliseconds(300), origin);
        QCOMPARE(outcome.error.value_or(QString()),
                 QStringLiteral("请求超时，Grok 服务器响应时间过长，请稍后再试"));
    }

    void refusedConnection()
    {
        quint16 port = 0;
        {
            // The probe gets a free local port and closes at the end of the block, so the call is
            // made to a port that is no longer listening.
            QTcpServer probe;
            QVERIFY(probe.listen(QHostAddress::LocalHost));
            port = probe.serverPort();
        }
        const Outcome outcome =
            call(QStringLiteral("claude"), QStringLiteral("k"), AIChatClient::kTimeout,
                 QUrl(QStringLiteral("http://127.0.0.1:%1").arg(port)));
        QCOMPARE(outcome.error.value_or(QString()),
                 QStringLiteral("网络连接失败，请检查网络设置后重试"));
    }

    // The page may be closed while its request is in flight; the reply still arrives.
    void clientGoneBeforeReply()
    {
        // The request is sent, then the client object is destroyed before the event loop runs. The
        // test expects the task to finish with the reply anyway.
        m_endpoint.replyToAll(
            {200, "application/json", R"({"choices":[{"message":{"content":"later"}}]})"});
        auto client = std::make_unique<AIChatClient>(modelById(QStringLiteral("chatgpt")));
        client->setOriginOverride(m_origin);
        auto task =
            capture(client->callAI(QStringLiteral("k"), conversation, conversation.last().content));
        client.reset();
        const Outcome outcome = QCoro::waitFor(std::move(task));
        QCOMPARE(outcome.reply.value_or(QString()), QStringLiteral("later"));
    }
};

QTEST_GUILESS_MAIN(AIChatClientTest)
#include "tst_ai_chat_client.moc"
