// quorra-server: the local messaging server. HTTP API, file downloads and the
// WebSocket session share one port.

#include "accounts.h"
#include "bounds.h"
#include "diagnostics.h"
#include "file_store.h"
#include "http_api.h"
#include "relay_hub.h"
#include "request_gate.h"
#include "storage.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDir>
#include <QDirIterator>
#include <QHostAddress>
#include <exception>
#include <memory>
#include <sys/stat.h>

namespace {

// Owner read and write only (0600); folders also get the owner's execute bit (0700) so the owner
// can still enter and list them.
constexpr QFileDevice::Permissions kOwnerFile = QFileDevice::ReadOwner | QFileDevice::WriteOwner;
constexpr QFileDevice::Permissions kOwnerFolder = kOwnerFile | QFileDevice::ExeOwner;

// The data folder holds password hashes, tokens and everyone's uploads: its folders
// become the owner's alone (0700) and its files owner-only (0600), also where an
// earlier start left them readable by others.
void makePrivate(const QDir& dataDir)
{
    // The iterator yields only what lies inside the folder, so the folder itself is set here
    // first.
    QFile::setPermissions(dataDir.absolutePath(), kOwnerFolder);
    // Symbolic links are skipped, so a link inside the data folder never changes the permissions
    // of whatever it points to elsewhere; Hidden and System take in dot files and special entries,
    // and NoDotAndDotDot keeps the walk from setting "." again or touching "..".
    QDirIterator it(dataDir.absolutePath(), QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot |
                                                QDir::NoSymLinks | QDir::System,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        it.next();
        const QFileInfo info = it.fileInfo();
        QFile::setPermissions(info.filePath(), info.isDir() ? kOwnerFolder : kOwnerFile);
    }
}

} // namespace

int main(int argc, char** argv)
{
    // Everything the server creates (database, journal, uploads, folders) is the
    // owner's alone.
    ::umask(077);
    // The application object comes before the parser, which reads its arguments and may print help
    // and exit.
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("quorra-server"));

    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral("Quorra messaging server"));
    parser.addHelpOption();
    // The default host is the loopback address, so only this machine can connect unless --host
    // names another.
    const QCommandLineOption hostOption(QStringLiteral("host"),
                                        QStringLiteral("Address to listen on."),
                                        QStringLiteral("address"), QStringLiteral("127.0.0.1"));
    const QCommandLineOption portOption(QStringLiteral("port"),
                                        QStringLiteral("Port to listen on."),
                                        QStringLiteral("port"), QStringLiteral("8888"));
    const QCommandLineOption dataOption(
        QStringLiteral("data-dir"), QStringLiteral("Folder for the database and files."),
        QStringLiteral("folder"), QStringLiteral("quorra-server-data"));
    const QCommandLineOption verboseOption(QStringLiteral("verbose"),
                                           QStringLiteral("Log every request and session."));
    parser.addOptions({hostOption, portOption, dataOption, verboseOption});
    parser.process(app);

    diag::install(parser.isSet(verboseOption));
    bool portOk = false;
    // toUInt fails on text that is not a plain unsigned number, leaving portOk false; the upper
    // bound matters because the later quint16 cast would wrap, turning 70000 into 4464.
    const uint port = parser.value(portOption).toUInt(&portOk);
    const QHostAddress host(parser.value(hostOption));
    // QHostAddress is null for text that is not an IP address. Bad arguments end with 2, failures
    // while starting with 1.
    if (!portOk || port > 65535 || host.isNull()) {
        qCCritical(lcServer).noquote() << QStringLiteral("Invalid --host or --port");
        return 2;
    }
    const QDir dataDir(parser.value(dataOption));
    // mkpath also succeeds when the folder already exists.
    if (!QDir().mkpath(dataDir.absolutePath())) {
        qCCritical(lcServer).noquote()
            << QStringLiteral("Cannot create the data folder %1").arg(dataDir.absolutePath());
        return 1;
    }
    // Runs before the database is opened, so files left readable by an earlier start are closed
    // off before anything is read from them.
    makePrivate(dataDir);

    std::unique_ptr<Storage> storage;
    // Opening failures reach here as exceptions and end the process with 1.
    try {
        storage =
            std::make_unique<Storage>(dataDir.filePath(QStringLiteral("server.db")).toStdString());
    } catch (const std::exception& error) {
        qCCritical(lcServer).noquote()
            << QStringLiteral("Cannot open the database: %1").arg(error.what());
        return 1;
    }
    // Construction order follows dependency: the hub needs storage and accounts, the API needs the
    // hub, and attach hands the API to the hub as the server whose new WebSocket connections it
    // takes up.
    Accounts accounts(*storage);
    FileStore files(dataDir.filePath(QStringLiteral("files")));
    RelayHub hub(*storage, accounts);
    HttpApi api(*storage, accounts, files, hub);
    hub.attach(&api);

    // Parented to the API, which deletes it. A body is allowed up to the largest upload plus its
    // multipart envelope; the token check turns any exception into a refusal, and it holds
    // accounts by reference, which lives until exec returns.
    auto* gate = new RequestGate(
        bounds::kMaxUploadBytes + bounds::kUploadEnvelopeBytes,
        [&accounts](const QString& token) {
            try {
                return accounts.userForToken(token.toStdString()).has_value();
            } catch (const std::exception&) {
                return false;
            }
        },
        &api);
    // The API is bound to the gate only once listening has succeeded.
    if (!gate->listen(host, quint16(port))) {
        qCCritical(lcServer).noquote() << QStringLiteral("Cannot listen on %1:%2: %3")
                                              .arg(host.toString())
                                              .arg(port)
                                              .arg(gate->errorString());
        return 1;
    }
    api.bind(gate);
    qCInfo(lcServer).noquote()
        << QStringLiteral("quorra-server listening on %1:%2").arg(host.toString()).arg(port);
    // Runs the event loop; its result is the process's exit code.
    return app.exec();
}
