#pragma once

// Small synchronous helpers for talking to a running quorra-server in tests.

#include <QByteArray>
#include <QList>
#include <QNetworkAccessManager>
#include <QObject>
#include <QString>
#include <QWebSocket>
#include <functional>
#include <nlohmann/json.hpp>

using Json = nlohmann::ordered_json;

struct HttpResult {
    int status = 0;
    QByteArray body;
    Json json() const { return Json::parse(body.toStdString(), nullptr, false); }
};

class HttpClient {
public:
    explicit HttpClient(QString baseUrl) : m_base(std::move(baseUrl)) {}

    HttpResult send(const QByteArray& method, const QString& path, const QByteArray& body = {},
                    const QString& token = {},
                    const QByteArray& contentType = QByteArrayLiteral("application/json"));
    HttpResult sendJson(const QByteArray& method, const QString& path, const Json& body,
                        const QString& token = {});
    HttpResult upload(const QString& fileName, const QByteArray& data, const QString& token);

    // Registers a user and returns {"user_id", "username", "token"}.
    Json registerUser(const QString& name, const QString& password = QStringLiteral("secret"));

private:
    HttpResult wait(class QNetworkReply* reply);

    QString m_base;
    QNetworkAccessManager m_manager;
};

// One WebSocket session; every received line is kept as a parsed frame.
class WsClient : public QObject {
    Q_OBJECT
public:
    explicit WsClient(QObject* parent = nullptr);

    // With `acking`, answers the server's hello as a client that acknowledges what it
    // stores and wants receipts.
    bool open(quint16 port, const QString& token, bool acking = false);
    // {"type":"ack","seq":seq}
    void ack(int64_t seq);
    void send(const Json& frame);
    void sendText(const QString& text);
    void close();
    bool isConnected() const;

    // Waits for the next frame of `type` not yet taken, and takes it.
    std::optional<Json> take(const std::string& type, int timeoutMs = 5000);
    // Frames of `type` received so far and not taken.
    QList<Json> pending(const std::string& type) const;
    QList<Json> frames() const { return m_frames; }
    void clear() { m_frames.clear(); }

    QWebSocket socket;

private:
    QList<Json> m_frames;
};
