#pragma once

// The headless client behind quorra-test-client. It reads one JSON command per line on
// stdin ({"id": n, "cmd": "send", ...}) and prints one JSON event per line on stdout:
//   {"event":"result","id":n,"ok":true,"value":...} or {...,"ok":false,"error":"..."}
//   {"event":"log","line":"[WS] ..."}             every diagnostic line
//   {"event":"signal","stream":"call","frame":{...}} every frame of the three streams
// "id" and "cmd" are the envelope; a command's own arguments use other keys.
// Commands live in a table; each source file registers its own with
// CommandRegistration, e.g.
//   static CommandRegistration reg("state", [](ClientHost& host, Json args) -> QCoro::Task<Json>
//   {...});

#include <QCoro/QCoroTask>
#include <QObject>
#include <QString>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>

using Json = nlohmann::ordered_json;

class AuthService;
class ChatService;
class ApiClient;

// Thrown by a command to answer {"ok": false, "error": message}.
class CommandError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class ClientHost;
using CommandHandler = std::function<QCoro::Task<Json>(ClientHost&, Json args)>;

struct CommandRegistration {
    CommandRegistration(const std::string& name, CommandHandler handler);
};

class ClientHost : public QObject {
    Q_OBJECT
public:
    ClientHost(double timeScale, QObject* parent = nullptr);
    ~ClientHost() override;

    AuthService& auth() { return *m_auth; }
    ChatService& chat() { return *m_chat; }
    ApiClient& api() { return *m_api; }

    // Prints one event line.
    static void emitEvent(const Json& event);

    // Handles one command line.
    void handleLine(const QString& line);

    static std::map<std::string, CommandHandler>& commands();

private:
    QCoro::Task<void> run(Json command);

    AuthService* m_auth;
    ChatService* m_chat;
    ApiClient* m_api;
};

// Argument readers: a missing or mistyped argument throws CommandError.
QString argString(const Json& args, const char* key);
std::optional<QString> argOptString(const Json& args, const char* key);
QString toQ(const std::string& s);
std::string toS(const QString& s);
