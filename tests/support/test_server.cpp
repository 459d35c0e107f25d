/*
 * Runs the server binary on a loopback port chosen by freePort, passing host, port and data folder
 * as arguments, and treats it as up once a TCP connection to that port succeeds. start picks the
 * port and exports it for clients started afterwards; restart reuses both after kill. Merged
 * output is collected into m_output when killed or read.
 */
#include "test_server.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QTcpServer>
#include <QTcpSocket>
#include <QThread>

TestServer::TestServer()
{
    // One channel keeps stdout and stderr in the order printed for output().
    m_process.setProcessChannelMode(QProcess::MergedChannels);
}

TestServer::~TestServer()
{
    kill();
}

QString TestServer::serverBinary()
{
    const QString fromEnv = qEnvironmentVariable("QUORRA_SERVER_BIN");
    return fromEnv.isEmpty() ? QStringLiteral("quorra-server") : fromEnv;
}

quint16 TestServer::freePort()
{
    QTcpServer probe;
    // Port 0 lets the system choose; the listener closes when probe goes out of scope, freeing the
    // port for the server.
    probe.listen(QHostAddress::LocalHost, 0);
    return probe.serverPort();
}

bool TestServer::start()
{
    m_port = freePort();
    // Set before launch so client processes started later inherit them.
    qputenv("QUORRA_SERVER_HOST", "127.0.0.1");
    qputenv("QUORRA_SERVER_PORT", QByteArray::number(m_port));
    return launch();
}

bool TestServer::restart()
{
    kill();
    return launch();
}

bool TestServer::launch()
{
    m_process.start(serverBinary(), {QStringLiteral("--host"), QStringLiteral("127.0.0.1"),
                                     QStringLiteral("--port"), QString::number(m_port),
                                     QStringLiteral("--data-dir"), dataDir()});
    if (!m_process.waitForStarted(5000))
        return false;
    const QDeadlineTimer deadline(10000);
    while (!deadline.hasExpired()) {
        QTcpSocket socket;
        socket.connectToHost(QHostAddress::LocalHost, m_port);
        if (socket.waitForConnected(200))
            return true;
        // A server that exits during start-up fails at once instead of waiting out 10 s.
        if (m_process.state() == QProcess::NotRunning)
            return false;
        QCoreApplication::processEvents();
        QThread::msleep(50);
    }
    return false;
}

void TestServer::kill()
{
    if (m_process.state() == QProcess::NotRunning)
        return;
    m_process.kill();
    m_process.waitForFinished(5000);
    m_output += m_process.readAll();
}

bool TestServer::isRunning() const
{
    return m_process.state() == QProcess::Running;
}

QString TestServer::baseUrl() const
{
    return QStringLiteral("http://127.0.0.1:%1").arg(m_port);
}

QString TestServer::output() const
{
    // readAll empties the process buffer, so each read is appended to keep everything across
    // calls.
    m_output += const_cast<QProcess&>(m_process).readAll();
    return QString::fromUtf8(m_output);
}
