#include "diagnostics.h"

#include <cstdio>

namespace diag {

namespace {
bool g_verbose = false;
}

void setVerbose(bool on)
{
    g_verbose = on;
}

bool verbose()
{
    return g_verbose;
}

void line(const QString& text)
{
    const QByteArray bytes = text.toUtf8();
    std::fprintf(stderr, "%s\n", bytes.constData());
    std::fflush(stderr);
}

void detail(const QString& text)
{
    if (g_verbose)
        line(text);
}

} // namespace diag
