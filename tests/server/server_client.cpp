/*
 * Blocking test clients for a running server. HttpClient sends requests against a base URL and
 * waits for each reply to finish before returning its status and body. WsClient keeps one
 * WebSocket open and stores each received line as parsed JSON in m_frames. Tests remove the oldest
 * frame of a type with take, which keeps the event loop running until one arrives, or copy frames
 * with pending. Call open first: it waits for the connection and takes the server's handshake
 * frames.
 */
#include "server_client.h"

#include <QHttpMultiPart>
#include <QNetworkReply>
#include <QSignalSpy>
#include <QTest>

HttpResult HttpClient::wait(QNetworkReply* reply)
{
    QSignalSpy finished(reply, &QNetworkReply::finished);
    // Waiting only while the reply is unfinished avoids waiting for a signal that has already
    // fired. After the 60 second limit the reply is read as it stands, so its status is 0 when no
    // HTTP status arrived.
    if (!reply->isFinished())
        finished.wait(60000);
    HttpResult result;
    result.status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    result.body = reply->readAll();
    reply->deleteLater();
    return result;
}

HttpResult HttpClient::send(const QByteArray& method, const QString& path, const QByteArray& body,
                            const QString& token, const QByteArray& contentType)
{
    QNetworkRequest request(QUrl(m_base + path));
    request.setRawHeader("Content-Type", contentType);
    if (!token.isEmpty())
        request.setRawHeader("Authorization", "Bearer " + token.toUtf8());
    return wait(m_manager.sendCustomRequest(request, method, body));
}

HttpResult HttpClient::sendJson(const QByteArray& method, const QString& path, const Json& body,
                                const QString& token)
{
    return send(method, path, QByteArray::fromStdString(body.dump()), token);
}

HttpResult HttpClient::upload(const QString& fileName, const QByteArray& data, const QString& token)
{
    auto* multiPart = new QHttpMultiPart(QHttpMultiPart::FormDataType);
    QHttpPart part;
    part.setHeader(QNetworkRequest::ContentTypeHeader, QStringLiteral("application/octet-stream"));
    part.setHeader(QNetworkRequest::ContentDispositionHeader,
                   QStringLiteral("form-data; name=\"file\"; filename=\"%1\"").arg(fileName));
    part.setBody(data);
    multiPart->append(part);
    QNetworkRequest request(QUrl(m_base + QStringLiteral("/api/upload")));
    request.setRawHeader("Authorization", "Bearer " + token.toUtf8());
    QNetworkReply* reply = m_manager.post(request, multiPart);
    // The multipart is parented to the reply, so it is freed with the reply after wait calls
    // deleteLater.
    multiPart->setParent(reply);
    return wait(reply);
}

Json HttpClient::registerUser(const QString& name, const QString& password)
{
    const HttpResult result =
        sendJson("POST", QStringLiteral("/api/register"),
                 Json{{"username", name.toStdString()}, {"password", password.toStdString()}});
    // Any status other than 200 yields a null Json rather than the error body.
    return result.status == 200 ? result.json() : Json();
}

WsClient::WsClient(QObject* parent) : QObject(parent)
{
    connect(&socket, &QWebSocket::textMessageReceived, this, [this](const QString& message) {
        // One message may hold several newline-separated frames. A line that fails to parse is
        // stored as a discarded value, which take and pending skip because it is not an object.
        for (const QString& line : message.split(QLatin1Char('\n'), Qt::SkipEmptyParts))
            m_frames.append(Json::parse(line.toStdString(), nullptr, false));
    });
}

bool WsClient::open(quint16 port, const QString& token, bool acking)
{
    QSignalSpy connected(&socket, &QWebSocket::connected);
    QSignalSpy disconnected(&socket, &QWebSocket::disconnected);
    socket.open(QUrl(QStringLiteral("ws://127.0.0.1:%1/ws?token=%2").arg(port).arg(token)));
    const QDeadlineTimer deadline(5000);
    // Polls in 10 ms steps so that queued events run. The loop stops at the first disconnect, for
    // example after a refused token, or after 5 seconds.
    while (connected.isEmpty() && disconnected.isEmpty() && !deadline.hasExpired())
        QTest::qWait(10);
    if (connected.isEmpty() || !take("hello").has_value())
        return false;
    if (acking) {
        send(Json{{"type", "hello"}, {"payload", {{"acks", true}, {"receipts", true}}}});
        // Answered after the hello: the session is an acknowledging one from here on,
        // whatever other connections send next.
        send(Json{{"type", "ping"}});
        if (!take("pong").has_value())
            return false;
    }
    // When open returns true, the handshake frames have been taken and later frames stay queued.
    return take("groups-list").has_value();
}

void WsClient::ack(int64_t seq)
{
    send(Json{{"type", "ack"}, {"seq", seq}});
}

void WsClient::send(const Json& frame)
{
    sendText(QString::fromStdString(frame.dump()));
}

void WsClient::sendText(const QString& text)
{
    socket.sendTextMessage(text);
}

void WsClient::close()
{
    QSignalSpy disconnected(&socket, &QWebSocket::disconnected);
    socket.close();
    // Waits only if close left the socket connected; otherwise the disconnected signal may already
    // have fired.
    if (socket.state() != QAbstractSocket::UnconnectedState)
        disconnected.wait(5000);
}

bool WsClient::isConnected() const
{
    return socket.state() == QAbstractSocket::ConnectedState;
}

std::optional<Json> WsClient::take(const std::string& type, int timeoutMs)
{
    QDeadlineTimer deadline(timeoutMs);
    for (;;) {
        // Scanning from the front takes the oldest match first, so frames of one type come out in
        // the order they arrived.
        for (qsizetype i = 0; i < m_frames.size(); ++i) {
            if (m_frames[i].is_object() && m_frames[i].value("type", "") == type)
                return m_frames.takeAt(i);
        }
        // The deadline is checked after a scan, so a timeout of 0 still returns a frame that has
        // already been received.
        if (deadline.hasExpired())
            return std::nullopt;
        QTest::qWait(10);
    }
}

QList<Json> WsClient::pending(const std::string& type) const
{
    QList<Json> result;
    // Copies the frames without removing them, so a later take still returns them.
    for (const Json& frame : m_frames)
        if (frame.is_object() && frame.value("type", "") == type)
            result.append(frame);
    return result;
}
