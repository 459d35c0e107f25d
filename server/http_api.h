/*
 * Declares a Qt HTTP server whose handlers each build a Reply, a status with a JSON body, which
 * the static send writes through a responder. It holds references, not copies, to storage,
 * accounts, the file store and the relay hub, so each must outlive it. Handlers after the account
 * calls take the caller's id as a string.
 */
#pragma once

// The HTTP API under /api and the download of stored files under /files.

#include "accounts.h"
#include "json_forms.h"

#include <QAbstractHttpServer>
#include <QHttpServerResponder>
#include <optional>
#include <string>

class FileStore;
class RelayHub;
class Storage;

class HttpApi : public QAbstractHttpServer {
    Q_OBJECT
public:
    HttpApi(Storage& storage, Accounts& accounts, FileStore& files, RelayHub& hub,
            QObject* parent = nullptr);

    struct Reply {
        // Ok unless a handler sets another code.
        QHttpServerResponder::StatusCode status = QHttpServerResponder::StatusCode::Ok;
        Json body;
    };

protected:
    bool handleRequest(const QHttpServerRequest& request, QTcpSocket* socket) override;
    void missingHandler(const QHttpServerRequest& request, QTcpSocket* socket) override;

private:
    // The flag comes back through the reference, beside the Reply that is always returned.
    Reply route(const QHttpServerRequest& request, bool& handled);
    void serveFile(const QHttpServerRequest& request, QTcpSocket* socket, const QString& name);

    static void send(QHttpServerResponder& responder, const Reply& reply);
    // Login and registration answer once the password has been hashed.
    void accountCall(const QHttpServerRequest& request, QTcpSocket* socket);
    static Reply loginReply(const Accounts::Result& result);
    static Reply registrationReply(const Accounts::Result& result);
    // Takes the whole request rather than a parsed body, as upload does.
    Reply findUser(const QHttpServerRequest& request, const std::string& caller);
    Reply setPublicKey(const Json& body, const std::string& caller);
    Reply createGroup(const Json& body, const std::string& caller);
    Reply leaveGroup(const Json& body, const std::string& caller);
    Reply setAvatar(const Json& body, const std::string& caller);
    Reply upload(const QHttpServerRequest& request, const std::string& caller);

    std::optional<std::string> caller(const QHttpServerRequest& request);

    Storage& m_storage;
    Accounts& m_accounts;
    FileStore& m_files;
    RelayHub& m_hub;
    SlidingCount m_uploads;
};
