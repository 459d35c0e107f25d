#pragma once

// One program per data folder. The first start holds a lock file in the folder and
// listens on a local socket named after the folder; a later start on the same folder
// asks the running program to bring its window forward and exits, so two programs never
// write one database or share one server session.

#include <QLockFile>
#include <QObject>
#include <QString>
#include <memory>

class QLocalServer;

class SingleInstance : public QObject {
    Q_OBJECT
public:
    explicit SingleInstance(const QString& dataDir, QObject* parent = nullptr);
    ~SingleInstance() override;

    // True when this start is the first on the folder: it holds the folder from now on.
    bool isPrimary() const { return m_primary; }
    // From a later start: asks the running program to raise its window. True when the
    // request was delivered.
    bool activateRunning(int timeoutMs = 3000) const;

    // The local socket of the program running on `dataDir`, in the user's runtime folder.
    static QString serverName(const QString& dataDir);

signals:
    // A later start on the same folder asked for the window.
    void activationRequested();

private:
    QString m_serverName;
    std::unique_ptr<QLockFile> m_lock;
    QLocalServer* m_server = nullptr;
    bool m_primary = false;
};
