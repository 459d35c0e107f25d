/*
 * Keeps preferences in a QHash, and each coroutine completes at once. A missing key yields
 * nullopt, setString overwrites an existing value, and removing an absent key still answers true.
 * values() exposes the map so it can be checked.
 */
#pragma once

// A preference store that keeps everything in memory: for tests and headless runs.

#include "preference_store.h"

#include <QHash>

class MemoryPreferenceStore : public PreferenceStore {
public:
    QCoro::Task<std::optional<QString>> getString(QString key) override
    {
        const auto it = m_values.constFind(key);
        co_return it == m_values.cend() ? std::nullopt : std::optional<QString>(*it);
    }

    QCoro::Task<bool> setString(QString key, QString value) override
    {
        m_values.insert(key, value);
        co_return true;
    }

    QCoro::Task<bool> remove(QString key) override
    {
        m_values.remove(key);
        co_return true;
    }

    const QHash<QString, QString>& values() const { return m_values; }

private:
    QHash<QString, QString> m_values;
};
