#pragma once

// What both account-service tests start from: a fresh in-memory preference store and a
// service whose restore has finished.

#include "core/session.h"
#include "services/auth_service.h"

#include <QSignalSpy>
#include <QString>
#include <memory>
#include <optional>
#include <plugins/memory_preference_store.h>
#include <plugins/plugin_registry.h>

// An optional text in comparable form.
inline QString opt(const std::optional<QString>& value)
{
    return value.value_or(QStringLiteral("<absent>"));
}

// Registers an empty store as the preference plugin and forgets the session's user.
inline std::shared_ptr<MemoryPreferenceStore> freshPreferences()
{
    auto store = std::make_shared<MemoryPreferenceStore>();
    PluginRegistry::instance().registerPlugin<PreferenceStore>(QStringLiteral("shared_preferences"),
                                                               store);
    sessionUserId.reset();
    return store;
}

// A service whose restore has finished, so changed() counts only what comes after.
inline std::unique_ptr<AuthService> restoredService()
{
    auto service = std::make_unique<AuthService>();
    QSignalSpy restored(service.get(), &AuthService::changed);
    if (!restored.wait(5000))
        qFatal("restore did not notify");
    return service;
}
