#pragma once

// For the benchmarks that run client processes through quorra-server on loopback with
// test media (calls, conferences). The including target defines QUORRA_SERVER_PATH and
// QUORRA_CLIENT_PATH as the builds it was made with.

#include "test_client.h"
#include "test_server.h"

#include <QStringList>
#include <cstdio>
#include <cstdlib>

// The argument after `name` on the command line, or `fallback` when there is none.
inline QString optionValue(const QStringList& args, const char* name, const QString& fallback = {})
{
    const int at = int(args.indexOf(QString::fromLatin1(name)));
    return at > 0 && at + 1 < args.size() ? args[at + 1] : fallback;
}

// A command's value; the benchmark stops when the command fails.
inline TestClient::Json need(TestClient& client, const char* cmd,
                             TestClient::Json args = TestClient::Json::object())
{
    const TestClient::Json r = client.call(QString::fromLatin1(cmd), std::move(args), 30000);
    if (!r.value("ok", false)) {
        std::fprintf(stderr, "%s failed: %s\n", cmd, r.dump().c_str());
        std::exit(1);
    }
    return r["value"];
}

// Starts the server for clients with test media, loopback-only ICE and 640x480 test
// cameras. QUORRA_SERVER_BIN and QUORRA_TEST_CLIENT_BIN, when set, choose other builds
// (e.g. an older one). False, said on stderr, when the server did not start.
inline bool startMediaServer(TestServer& server)
{
    if (qEnvironmentVariableIsEmpty("QUORRA_SERVER_BIN"))
        qputenv("QUORRA_SERVER_BIN", QUORRA_SERVER_PATH);
    if (qEnvironmentVariableIsEmpty("QUORRA_TEST_CLIENT_BIN"))
        qputenv("QUORRA_TEST_CLIENT_BIN", QUORRA_CLIENT_PATH);
    qputenv("QUORRA_MEDIA", "test");
    qputenv("QUORRA_ICE", "loopback");
    qputenv("QUORRA_TEST_VIDEO_SIZE", "640x480");
    if (!server.start()) {
        std::fprintf(stderr, "server did not start\n");
        return false;
    }
    return true;
}
