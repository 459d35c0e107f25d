#pragma once

#include <QString>

// Addresses of the messaging server. The host comes from QUORRA_SERVER_HOST
// (default 127.0.0.1); the port is 8888, which QUORRA_SERVER_PORT may override for
// tests. The environment is read on every call.
class AppConstants {
public:
    AppConstants() = delete;

    static QString wsUrl();       // ws://host:port/ws
    static QString apiUrl();      // http://host:port/api
    static QString fileBaseUrl(); // http://host:port
};
