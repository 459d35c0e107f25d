#include "ai_key_store.h"

#include <plugins/plugin_registry.h>
#include <plugins/preference_store.h>
#include <stdexcept>

namespace {

QString keyName(const QString& modelId)
{
    return QStringLiteral("ai_key_") + modelId;
}

PreferenceStore& store()
{
    auto* prefs = plugin<PreferenceStore>();
    if (!prefs)
        throw std::runtime_error("no preference store registered");
    return *prefs;
}

} // namespace

QCoro::Task<bool> AIKeyStore::saveKey(QString modelId, QString key)
{
    // A key that silently failed to reach the keychain would only show up later as
    // the key dialog coming back, so say so now.
    PreferenceStore& prefs = store();
    // A named value: GCC 12 destroys the temporaries of an awaited if-condition twice.
    const bool stored = co_await prefs.setString(keyName(modelId), key);
    if (!stored)
        throw std::runtime_error("the API key could not be stored");
    co_return prefs.secretsPersist();
}

QCoro::Task<std::optional<QString>> AIKeyStore::getKey(QString modelId)
{
    co_return co_await store().getString(keyName(modelId));
}
