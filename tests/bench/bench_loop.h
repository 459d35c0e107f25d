#pragma once

// Waiting in the benchmarks' own event loop, and JSON requests to the local server.

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <functional>
#include <nlohmann/json.hpp>

// Runs the event loop until `done` holds or `timeoutMs` pass, `sliceMs` at a time.
inline void waitUntil(const std::function<bool()>& done, int timeoutMs, int sliceMs = 10)
{
    QElapsedTimer t;
    t.start();
    while (!done() && t.elapsed() < timeoutMs)
        QCoreApplication::processEvents(QEventLoop::AllEvents, sliceMs);
}

// POSTs `body` as JSON and answers the reply's JSON (discarded when it is none).
inline nlohmann::ordered_json post(QNetworkAccessManager& nam, const QString& url,
                                   const nlohmann::ordered_json& body)
{
    QNetworkRequest request{QUrl(url)};
    request.setHeader(QNetworkRequest::ContentTypeHeader, "application/json");
    QNetworkReply* reply = nam.post(request, QByteArray::fromStdString(body.dump()));
    waitUntil([&] { return reply->isFinished(); }, 10000);
    const QByteArray data = reply->readAll();
    reply->deleteLater();
    return nlohmann::ordered_json::parse(data.toStdString(), nullptr, false);
}
