#pragma once

// Client processes in one-to-one calls, for the call tests and benchmarks.

#include "test_client.h"

#include <functional>
#include <memory>
#include <string>

// Accepts a "call-state" value whose state is CallState.<state>.
inline std::function<bool(const TestClient::Json&)> inCallState(const char* state)
{
    const std::string s = std::string("CallState.") + state;
    return [s](const TestClient::Json& v) { return v["state"] == s; };
}

// Starts `client` as the user `name` (password "pw"), registered and connected, its call
// engine set up by "call-init" with `callInit`. The user's id, or "" when it did not start.
inline std::string joinForCalls(std::unique_ptr<TestClient>& client, const char* name,
                                TestClient::Json callInit = TestClient::Json::object())
{
    client = std::make_unique<TestClient>(QString::fromLatin1(name));
    if (!client->start())
        return {};
    const std::string id =
        client->value("register", {{"username", name}, {"password", "pw"}})["user_id"];
    if (!client->waitUntil("state", {},
                           [](const TestClient::Json& s) { return s["connected"] == true; }))
        return {};
    client->value("call-init", std::move(callInit));
    return id;
}
