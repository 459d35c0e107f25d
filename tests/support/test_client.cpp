/*
 * Launches the client program as a child process with its own temporary data folder and the
 * offscreen Qt platform, writes one JSON command per line to its stdin, and turns each line it
 * prints on stdout into an event appended to m_events. All waiting goes through pump, which keeps
 * reading output until a condition over the collected events holds, the deadline passes or the
 * process ends. call tags each command with a rising id and looks for the result event carrying
 * that id; value, waitUntil, waitForEvent and waitForLog are built on call or pump. start must
 * succeed before commands are sent, since it waits for the program's "ready" event.
 */
#include "test_client.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QEventLoop>
#include <QProcessEnvironment>
#include <QTest>
#include <QThread>
#include <QTimer>

TestClient::TestClient(QString name) : m_name(std::move(name))
{
    // Output is parsed whenever the signal fires, so events keep accumulating while a test runs
    // its own event loop, not only inside pump.
    QObject::connect(&m_process, &QProcess::readyReadStandardOutput, &m_process,
                     [this] { readOutput(); });
    QObject::connect(&m_process, &QProcess::readyReadStandardError, &m_process,
                     [this] { m_stderr += m_process.readAllStandardError(); });
}

TestClient::~TestClient()
{
    // stop asks the program to end by closing its stdin and kills it only if it has not finished
    // within 5 s.
    stop();
}

QString TestClient::clientBinary()
{
    // The environment variable wins over the path built from QUORRA_BUILD_DIR.
    const QString fromEnv = qEnvironmentVariable("QUORRA_TEST_CLIENT_BIN");
    if (!fromEnv.isEmpty())
        return fromEnv;
    return qEnvironmentVariable("QUORRA_BUILD_DIR") +
           QStringLiteral("/tests/client/quorra-test-client");
}

bool TestClient::start(double timeScale, const QStringList& extraArgs)
{
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("QUORRA_DATA_DIR"), m_dataDir.path());
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    // Applied after the defaults, so setEnvironment can replace even QUORRA_DATA_DIR or
    // QT_QPA_PLATFORM; an empty value removes the variable from the child's environment.
    for (auto it = m_env.cbegin(); it != m_env.cend(); ++it) {
        if (it.value().isEmpty())
            env.remove(it.key());
        else
            env.insert(it.key(), it.value());
    }
    m_process.setProcessEnvironment(env);
    QStringList args = extraArguments;
    // A scale of exactly 1.0 passes no flag, leaving the program's own default.
    if (timeScale != 1.0)
        args << QStringLiteral("--time-scale") << QString::number(timeScale);
    args << extraArgs;
    m_process.start(clientBinary(), args);
    if (!m_process.waitForStarted(10000))
        return false;
    // True only once a "ready" event arrives within 20 s; if the program exits first, pump stops
    // early and this returns false.
    return waitForEvent([](const Json& e) { return e.value("event", "") == "ready"; }, 20000);
}

void TestClient::stop()
{
    if (m_process.state() == QProcess::NotRunning)
        return;
    m_process.closeWriteChannel();
    if (!m_process.waitForFinished(5000)) {
        m_process.kill();
        m_process.waitForFinished(5000);
    }
}

void TestClient::kill()
{
    if (m_process.state() == QProcess::NotRunning)
        return;
    m_process.kill();
    m_process.waitForFinished(5000);
    // Drains what the program printed before dying so its last lines still land in events().
    readOutput();
}

void TestClient::readOutput()
{
    // A partial line stays in m_buffer until its newline arrives: chunks {"a" and then :1}\n yield
    // a single event.
    m_buffer += m_process.readAllStandardOutput();
    qsizetype newline;
    while ((newline = m_buffer.indexOf('\n')) >= 0) {
        const QByteArray line = m_buffer.left(newline);
        m_buffer.remove(0, newline + 1);
        // Blank lines are skipped; a line that is not JSON becomes a "garbage" event holding its
        // text, so nothing is lost and no exception escapes.
        if (line.trimmed().isEmpty())
            continue;
        try {
            m_events.push_back(Json::parse(line.toStdString()));
        } catch (const std::exception&) {
            m_events.push_back(Json{{"event", "garbage"}, {"text", line.toStdString()}});
        }
    }
}

bool TestClient::pump(const std::function<bool()>& done, int timeoutMs)
{
    const QDeadlineTimer deadline(timeoutMs);
    while (!done()) {
        // On time-out or process exit, one last read runs and done() decides, so a result printed
        // just before exit still counts.
        if (deadline.hasExpired() || m_process.state() == QProcess::NotRunning) {
            readOutput();
            return done();
        }
        // A local loop quit by new stdout or by a 20 ms timer, so this process's events and timers
        // run the whole time.
        if (waitInEventLoop) {
            QEventLoop loop;
            QObject::connect(&m_process, &QProcess::readyReadStandardOutput, &loop,
                             &QEventLoop::quit);
            QTimer::singleShot(20, &loop, &QEventLoop::quit);
            loop.exec();
            readOutput();
            continue;
        }
        // Otherwise blocks up to 20 ms for output, then handles pending events for at most 5 ms.
        m_process.waitForReadyRead(20);
        readOutput();
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    }
    return true;
}

TestClient::Json TestClient::call(const QString& cmd, Json args, int timeoutMs)
{
    const int id = m_nextId++;
    Json command = Json::object();
    command["id"] = id;
    command["cmd"] = cmd.toStdString();
    for (auto& [k, v] : args.items()) {
        // The caller's args cannot overwrite the id or the command name.
        if (k != "id" && k != "cmd") // the envelope's own keys
            command[k] = v;
    }
    // Only events received after the write are searched for the result.
    const std::size_t from = m_events.size();
    m_process.write(QByteArray::fromStdString(command.dump() + "\n"));
    Json result;
    const bool got = pump(
        [&] {
            for (std::size_t i = from; i < m_events.size(); ++i) {
                const Json& e = m_events[i];
                // A result event without an id yields null and never matches.
                if (e.value("event", "") == "result" && e.value("id", Json()) == id) {
                    result = e;
                    return true;
                }
            }
            return false;
        },
        timeoutMs);
    if (!got)
        return Json{{"ok", false}, {"error", "timeout"}};
    return result;
}

TestClient::Json TestClient::value(const QString& cmd, Json args, int timeoutMs)
{
    const Json result = call(cmd, std::move(args), timeoutMs);
    // A missing "ok" counts as failure; the failure is recorded and a null Json is returned to the
    // caller.
    if (!result.value("ok", false)) {
        QTest::qFail(qPrintable(QStringLiteral("%1: %2 failed: %3")
                                    .arg(m_name, cmd, QString::fromStdString(result.dump()))),
                     __FILE__, __LINE__);
        return Json();
    }
    return result.value("value", Json());
}

bool TestClient::waitUntil(const QString& cmd, Json args,
                           const std::function<bool(const Json&)>& pred, int timeoutMs)
{
    const QDeadlineTimer deadline(timeoutMs);
    while (true) {
        // Each attempt gets the remaining time but at least 1000 ms, so with 300 ms left the last
        // call may still wait a full second and the whole wait can exceed timeoutMs.
        const Json result = call(cmd, args, std::max<qint64>(1000, deadline.remainingTime()));
        if (result.value("ok", false) && pred(result.value("value", Json())))
            return true;
        // Checked after the attempt, so at least one call is made even when timeoutMs is 0.
        if (deadline.hasExpired())
            return false;
        // A 50 ms pause that keeps reading the program's output.
        pump([] { return false; }, 50);
    }
}

bool TestClient::waitForEvent(const std::function<bool(const Json&)>& pred, int timeoutMs,
                              std::size_t from)
{
    return pump(
        [&] {
            // Passing events().size() taken before an action restricts the search to events that
            // action caused.
            for (std::size_t i = from; i < m_events.size(); ++i) {
                if (pred(m_events[i]))
                    return true;
            }
            return false;
        },
        timeoutMs);
}

bool TestClient::waitForLog(const QString& line, int timeoutMs, std::size_t from)
{
    const std::string text = line.toStdString();
    return waitForEvent(
        [&](const Json& e) { return e.value("event", "") == "log" && e.value("line", "") == text; },
        timeoutMs, from);
}

QStringList TestClient::logLines() const
{
    QStringList out;
    for (const Json& e : m_events) {
        if (e.value("event", "") == "log")
            out << QString::fromStdString(e.value("line", ""));
    }
    return out;
}
