#pragma once

// Diagnostic lines go to stderr. Nothing secret (passwords, tokens, request
// bodies, WebSocket addresses with their token) is ever written here.

#include <QString>

namespace diag {

void setVerbose(bool on);
bool verbose();
// Always written.
void line(const QString& text);
// Written only with --verbose.
void detail(const QString& text);

} // namespace diag
