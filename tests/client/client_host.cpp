/*
 * Runs the headless client's command loop: handleLine parses one stdin line as JSON, run looks up
 * its "cmd" in the table that CommandRegistration objects fill during static initialisation,
 * awaits the handler and prints a result line carrying the request's id. The constructor creates
 * the auth, chat and api services as children of the host, keeps the chat session in step with the
 * account, and forwards the chat service's three signal streams and its storage failures as event
 * lines. Every line of output goes through emitEvent.
 */
#include "client_host.h"

#include "services/api_client.h"
#include "services/auth_service.h"
#include "services/chat_service.h"

#include <QPointer>
#include <cstdio>

std::map<std::string, CommandHandler>& ClientHost::commands()
{
    // A function-local static is constructed on first use, so registrations running in other
    // files' static initialisers find the table ready whatever the order of initialisation.
    static std::map<std::string, CommandHandler> table;
    return table;
}

CommandRegistration::CommandRegistration(const std::string& name, CommandHandler handler)
{
    // A second registration under the same name replaces the first.
    ClientHost::commands()[name] = std::move(handler);
}

QString toQ(const std::string& s)
{
    return QString::fromStdString(s);
}

std::string toS(const QString& s)
{
    return s.toStdString();
}

QString argString(const Json& args, const char* key)
{
    const auto it = args.find(key);
    if (it == args.end() || !it->is_string())
        throw CommandError(std::string("argument \"") + key + "\" must be a string");
    return toQ(it->get<std::string>());
}

std::optional<QString> argOptString(const Json& args, const char* key)
{
    const auto it = args.find(key);
    // An absent or null key gives nullopt; a present value that is not a string still throws
    // through argString.
    if (it == args.end() || it->is_null())
        return std::nullopt;
    return argString(args, key);
}

ClientHost::ClientHost(double timeScale, QObject* parent) : QObject(parent)
{
    m_auth = new AuthService(this);
    m_chat =
        new ChatService(timeScale == 1.0 ? ChatTimings{} : ChatTimings::scaled(timeScale), this);
    m_api = new ApiClient(this);

    // The root's wiring: every change of the account service reaches the session.
    QObject::connect(m_auth, &AuthService::changed, this, [this] { m_chat->updateAuth(m_auth); });
    // Called once directly, so the session has the current account before any change signal
    // arrives.
    m_chat->updateAuth(m_auth);

    const auto forward = [](const char* stream) {
        return [stream](const Json& frame) {
            emitEvent(Json{{"event", "signal"}, {"stream", stream}, {"frame", frame}});
        };
    };
    // Queued, so each signal line is printed from the event loop after the emitting code has
    // returned.
    QObject::connect(m_chat, &ChatService::webrtcSignals, this, forward("webrtc"),
                     Qt::QueuedConnection);
    QObject::connect(m_chat, &ChatService::callSignals, this, forward("call"),
                     Qt::QueuedConnection);
    QObject::connect(m_chat, &ChatService::confSignals, this, forward("conf"),
                     Qt::QueuedConnection);
    QObject::connect(m_chat, &ChatService::storageFailed, this,
                     [] { emitEvent(Json{{"event", "storage-failed"}}); });
}

ClientHost::~ClientHost() = default;

void ClientHost::emitEvent(const Json& event)
{
    const std::string line =
        event.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n";
    std::fwrite(line.data(), 1, line.size(), stdout);
    // Flushed so a reader on a pipe sees each line at once.
    std::fflush(stdout);
}

void ClientHost::handleLine(const QString& line)
{
    // Blank lines are skipped without any answer.
    if (line.trimmed().isEmpty())
        return;
    Json command;
    try {
        command = Json::parse(line.toStdString());
    } catch (const std::exception& e) {
        // The id is null because the line could not be parsed to find one.
        emitEvent(Json{{"event", "result"}, {"id", nullptr}, {"ok", false}, {"error", e.what()}});
        return;
    }
    // The task is not awaited, so handleLine returns at the command's first suspension and later
    // lines may be handled before it answers; results can arrive out of order and are paired by
    // id.
    run(std::move(command));
}

QCoro::Task<void> ClientHost::run(Json command)
{
    const Json id = command.value("id", Json());
    // A missing "cmd" gives an empty name, answered as "unknown command ".
    const std::string name = command.value("cmd", std::string());
    const auto it = commands().find(name);
    if (it == commands().end()) {
        emitEvent(Json{
            {"event", "result"}, {"id", id}, {"ok", false}, {"error", "unknown command " + name}});
        co_return;
    }
    Json value;
    std::string error;
    bool ok = true;
    // Any std::exception from the handler, including CommandError and JSON type errors from
    // argument reads, becomes an ok:false result.
    try {
        value = co_await it->second(*this, command);
    } catch (const std::exception& e) {
        ok = false;
        error = e.what();
    }
    if (ok)
        emitEvent(Json{{"event", "result"}, {"id", id}, {"ok", true}, {"value", value}});
    else
        emitEvent(Json{{"event", "result"}, {"id", id}, {"ok", false}, {"error", error}});
}
