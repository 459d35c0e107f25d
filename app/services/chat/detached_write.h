#pragma once

// Runs a local store write that the caller does not wait for: like any write started
// without waiting, its failure is observed by nobody and must not disturb the caller.

#include <exception>

template <class F> void detachedWrite(F&& write) noexcept
{
    try {
        write();
    } catch (const std::exception&) {
    }
}
