#pragma once

// Drives one quorra-test-client process (one user with its own data folder and
// preference store): sends JSON commands on its stdin and collects the JSON events it
// prints. See tests/client/client_host.h for the protocol.

#include <QHash>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>
#include <functional>
#include <nlohmann/json.hpp>
#include <vector>

class TestClient {
public:
    using Json = nlohmann::ordered_json;

    explicit TestClient(QString name = QStringLiteral("client"));
    ~TestClient();
    TestClient(const TestClient&) = delete;
    TestClient& operator=(const TestClient&) = delete;

    // Starts the program against the server named by QUORRA_SERVER_HOST/PORT in this
    // process's environment. timeScale < 1 runs the session's timers faster; extraArgs
    // go to the program (e.g. "--gui") after extraArguments.
    bool start(double timeScale = 1.0, const QStringList& extraArgs = {});
    // For the following starts: extra program arguments (e.g. "--keychain-prefs") and
    // environment values; an empty value removes the variable.
    QStringList extraArguments;
    void setEnvironment(const QString& name, const QString& value) { m_env[name] = value; }
    void stop();
    // Waiting for the program keeps this process's event loop running throughout,
    // instead of blocking up to 20 ms at a time on its output: for measurements of a
    // page in this process, whose event loop must not be held up by the waiting.
    bool waitInEventLoop = false;
    // Ends the process at once (SIGKILL): nothing of it runs any more.
    void kill();

    // Sends a command and waits for its result event: {"ok":..., "value"|"error":...}.
    // A time-out answers {"ok": false, "error": "timeout"}.
    Json call(const QString& cmd, Json args = Json::object(), int timeoutMs = 15000);
    // call(...)["value"], failing the current test when the command failed.
    Json value(const QString& cmd, Json args = Json::object(), int timeoutMs = 15000);

    // Repeats a command until pred accepts its value.
    bool waitUntil(const QString& cmd, Json args, const std::function<bool(const Json&)>& pred,
                   int timeoutMs = 10000);
    // Waits for an event (among all received since start, or since index from).
    bool waitForEvent(const std::function<bool(const Json&)>& pred, int timeoutMs = 10000,
                      std::size_t from = 0);
    bool waitForLog(const QString& line, int timeoutMs = 10000, std::size_t from = 0);

    const std::vector<Json>& events() const { return m_events; }
    QStringList logLines() const;
    QString dataDir() const { return m_dataDir.path(); }
    QString name() const { return m_name; }
    QString stderrText() const { return QString::fromUtf8(m_stderr); }
    qint64 processId() const { return m_process.processId(); }

    static QString clientBinary();

private:
    void readOutput();
    bool pump(const std::function<bool()>& done, int timeoutMs);

    QString m_name;
    QTemporaryDir m_dataDir;
    QProcess m_process;
    QHash<QString, QString> m_env;
    QByteArray m_buffer;
    QByteArray m_stderr;
    std::vector<Json> m_events;
    int m_nextId = 1;
};
