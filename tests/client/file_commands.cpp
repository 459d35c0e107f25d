// Commands for files, the avatar and groups over the messaging server's HTTP API.

#include "client_host.h"
#include "services/chat_service.h"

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

COMMAND(update_avatar)
("update-avatar", [](ClientHost& host, Json args) -> QCoro::Task<Json> {
    co_return Json(co_await host.chat().updateAvatar(argString(args, "url")));
});

} // namespace
