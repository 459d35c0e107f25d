// Commands for files, the avatar and groups over the messaging server's HTTP API.

#include "client_host.h"
#include "services/chat_service.h"
#include "services/transfers/transfers.h"

#include <QPointer>

namespace {

#define COMMAND(name) static CommandRegistration reg_##name

// Uploads a file from this client's disk; answers the upload reply or null.
COMMAND(upload)
("upload", [](ClientHost& host, Json args) -> QCoro::Task<Json> {
    const auto reply = co_await host.chat().uploadFile(
        argString(args, "path"), argString(args, "name"), argOptString(args, "peer"));
    co_return reply ? *reply : Json(nullptr);
});

// Downloads and opens a file; answers {"base64": bytes} or null.
COMMAND(download)
("download", [](ClientHost& host, Json args) -> QCoro::Task<Json> {
    const auto bytes =
        co_await host.chat().downloadDecryptedFile(argString(args, "url"), argString(args, "peer"));
    if (!bytes)
        co_return Json(nullptr);
    co_return Json{{"base64", bytes->toBase64().toStdString()}};
});

// Sends a file as a message through the transfers ("kind": "file", "image" or
// "voice"); answers {"state": "done"|"failed"|"cancelled", "progress": reports seen}.
COMMAND(send_file)
("send-file", [](ClientHost& host, Json args) -> QCoro::Task<Json> {
    const QString kind = argOptString(args, "kind").value_or(QStringLiteral("file"));
    QPointer<Transfer> transfer =
        host.chat().transfers()->sendFile(argString(args, "to"), argString(args, "path"),
                                          messageTypeFromName(kind).value_or(MessageType::file));
    if (!transfer)
        throw CommandError("refused");
    int reports = 0;
    QObject::connect(transfer, &Transfer::progressed, transfer, [&reports] { ++reports; });
    co_await transfer->finishedTask();
    const Transfer::State state = transfer ? transfer->state() : Transfer::State::cancelled;
    co_return Json{{"state", state == Transfer::State::done     ? "done"
                             : state == Transfer::State::failed ? "failed"
                                                                : "cancelled"},
                   {"progress", reports}};
});

// Fetches a file of the server (opened for "peer" when sealed) into "folder" under
// "name"; answers {"path": where it was kept} or null.
COMMAND(fetch_file)
("fetch-file", [](ClientHost& host, Json args) -> QCoro::Task<Json> {
    QPointer<Transfer> transfer = host.chat().transfers()->fetch(
        argString(args, "url"), argString(args, "peer"),
        DownloadTarget::newFileIn(argString(args, "folder"), argString(args, "name")), true);
    co_await transfer->finishedTask();
    if (!transfer || transfer->state() != Transfer::State::done)
        co_return Json(nullptr);
    co_return Json{{"path", toS(transfer->path())}};
});

COMMAND(update_avatar)
("update-avatar", [](ClientHost& host, Json args) -> QCoro::Task<Json> {
    co_return Json(co_await host.chat().updateAvatar(argString(args, "url")));
});

} // namespace
