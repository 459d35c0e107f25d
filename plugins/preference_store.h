#pragma once

// Key-value store of strings. Plain keys live in the settings file; secret keys
// ("token", "e2e_private_key", "remembered_pass", "ai_key_*") live in the system
// keychain and never touch the settings file.

#include <QCoro/QCoroTask>
#include <QString>

#include <optional>

class PreferenceStore {
public:
    virtual ~PreferenceStore() = default;

    virtual QCoro::Task<std::optional<QString>> getString(QString key) = 0;
    virtual QCoro::Task<bool> setString(QString key, QString value) = 0;
    virtual QCoro::Task<bool> remove(QString key) = 0;

    // Whether a secret written now outlives this run. False once a store that keeps
    // secrets in the system keychain has had to fall back to memory.
    virtual bool secretsPersist() const { return true; }

    static bool isSecretKey(const QString& key)
    {
        return key == QLatin1String("token") || key == QLatin1String("e2e_private_key") ||
               key == QLatin1String("remembered_pass") || key.startsWith(QLatin1String("ai_key_"));
    }
};
