#pragma once

// The desktop preference store: plain keys in QSettings, secret keys (see
// PreferenceStore::isSecretKey) in the system keychain through QtKeychain under the
// service name "quorra". Secrets never touch the settings file: when no keychain
// service can be reached, the store says so once and keeps secrets in memory for
// the rest of the run (the user logs in again next time).
//
// Use it from the thread that runs the Qt event loop.

#include <QSettings>
#include <memory>
#include <optional>
#include <plugins/preference_store.h>

class SettingsPreferenceStore : public PreferenceStore {
public:
    // Without a file, QSettings' default location for organisation "Quorra" and
    // application "quorra"; with one, an INI file at that path (tests).
    explicit SettingsPreferenceStore(std::optional<QString> settingsFile = std::nullopt);
    ~SettingsPreferenceStore() override;

    QCoro::Task<std::optional<QString>> getString(QString key) override;
    QCoro::Task<bool> setString(QString key, QString value) override;
    QCoro::Task<bool> remove(QString key) override;
    bool secretsPersist() const override;

    static QString keychainService() { return QStringLiteral("quorra"); }

private:
    std::unique_ptr<QSettings> m_settings;
};
