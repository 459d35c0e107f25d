#pragma once

// Runs quorra-server on a free loopback port with its own data folder for the life
// of a test, and points the client (QUORRA_SERVER_HOST/PORT) at it.

#include <QProcess>
#include <QString>
#include <QTemporaryDir>

class TestServer {
public:
    TestServer();
    ~TestServer();

    // Starts the server and waits until it accepts connections. Sets
    // QUORRA_SERVER_HOST and QUORRA_SERVER_PORT in this process's environment.
    bool start();
    // Kills the process (no clean shutdown) and waits for it to end.
    void kill();
    // Starts again on the same port and data folder.
    bool restart();

    // The data folder for the following starts in place of a temporary one.
    void setDataDir(const QString& path) { m_dataDirOverride = path; }
    quint16 port() const { return m_port; }
    QString dataDir() const
    {
        return m_dataDirOverride.isEmpty() ? m_dataDir.path() : m_dataDirOverride;
    }
    QString baseUrl() const;   // http://127.0.0.1:<port>
    QString output() const;    // everything the server printed so far
    bool isRunning() const;
    qint64 processId() const { return m_process.processId(); }

    static quint16 freePort();
    static QString serverBinary();

private:
    bool launch();

    QTemporaryDir m_dataDir;
    QString m_dataDirOverride;
    QProcess m_process;
    quint16 m_port = 0;
    mutable QByteArray m_output;
};
