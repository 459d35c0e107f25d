#pragma once

// The client side of the messaging server's HTTP API: one method per call, each
// building its address, headers and body, and handing back the raw outcome. Only
// status 200 counts as success; interpreting the body is up to the caller. No call
// sets a time-out or retries, and none follows a redirect (a 3xx is a failed status).
//
// Each service owns its own ApiClient (and with it one QNetworkAccessManager), on the
// thread the service lives on.

#include <QByteArray>
#include <QCoro/QCoroTask>
#include <QMap>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QUrl>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>

class QNetworkAccessManager;
class QNetworkRequest;

// Request headers, name to value.
using HttpHeaders = QMap<QString, QString>;

struct HttpResult {
    // The HTTP status, 0 when no HTTP reply arrived.
    int status = 0;
    QByteArray body;
    // Set when the exchange failed below HTTP (refused, reset, host not found, ...).
    std::optional<QString> transportError;

    bool isSuccess() const { return !transportError && status == 200; }
    // Throws when no HTTP reply arrived, so callers trap it like any failed step.
    void throwOnTransportError() const
    {
        if (transportError)
            throw std::runtime_error(transportError->toStdString());
    }
};

class ApiClient : public QObject {
    Q_OBJECT
public:
    explicit ApiClient(QObject* parent = nullptr);
    ~ApiClient() override;

    // apiUrl followed by path, e.g. endpoint("/login").
    static QUrl endpoint(const QString& path);
    // fileBaseUrl followed by a server-relative file path.
    static QUrl fileUrl(const QString& path);
    // Whether fileUrl(path) stays on the messaging server: a path from a received
    // message must not move a download to another host ("@host/x" appended to the
    // server address would do exactly that).
    static bool isServerFilePath(const QString& path);
    // The address of a file named by outside text (an avatar, a picture): fileUrl(path)
    // as text when the path passes isServerFilePath, empty otherwise (and for an empty
    // path), which the pictures show as "no picture".
    static QString serverFileAddress(const QString& path);
    // The address of the user look-up; the value is escaped as a query component.
    static QUrl userLookupUrl(const QString& key, const QString& value);

    // Decodes a reply body that must be a JSON object; throws nlohmann::json::exception
    // (or std::runtime_error for a non-object, or one nested too deeply) otherwise.
    static nlohmann::ordered_json parseObject(const QByteArray& body);
    // Throws std::runtime_error when the JSON text nests deeper than frames may: the
    // parser would recurse once per level.
    static void requireShallowJson(const QByteArray& body);
    // The Content-Disposition header of an upload's file part.
    static QByteArray fileDisposition(const QString& fileName);

    // The messaging server's calls.
    QCoro::Task<HttpResult> login(QString username, QString password);
    QCoro::Task<HttpResult> uploadPublicKey(QString token, QString publicKey);
    QCoro::Task<HttpResult> registerUser(QString username, QString password, QString publicKey);
    QCoro::Task<HttpResult> findUserById(QString id, HttpHeaders headers);
    QCoro::Task<HttpResult> findUserByName(QString username, HttpHeaders headers);
    QCoro::Task<HttpResult> createGroup(QString name, QStringList memberIds, HttpHeaders headers);
    QCoro::Task<HttpResult> leaveGroup(QString groupId, HttpHeaders headers);
    QCoro::Task<HttpResult> updateAvatar(QString token, QString avatarUrl);
    // Multipart upload with one part "file" of type application/octet-stream.
    // The body of a non-200 reply is not read. Prefer Transfers, which streams.
    QCoro::Task<HttpResult> uploadFile(QString token, QString fileName, QByteArray content);
    QCoro::Task<HttpResult> downloadFile(QString token, QString path);

    // Generic exchange: verb, address, headers and an optional body.
    QCoro::Task<HttpResult> send(QByteArray verb, QUrl url, HttpHeaders headers,
                                 QByteArray body = {});

private:
    QCoro::Task<HttpResult> sendJson(QByteArray verb, QUrl url, HttpHeaders headers,
                                     nlohmann::ordered_json body);

    QNetworkAccessManager* m_manager;
};
