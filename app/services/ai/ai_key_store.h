#pragma once

// The user's API key for each AI service, kept in the preference store under
// "ai_key_" + service id (a secret key: the store keeps it in the keychain).

#include <QCoro/QCoroTask>
#include <QString>
#include <optional>

class AIKeyStore {
public:
    // Completes once the store has written the key; throws when it could not. True when
    // the key outlives this run, false when the store could only keep it in memory (no
    // keychain reachable).
    static QCoro::Task<bool> saveKey(QString modelId, QString key);
    // The stored key, or nothing when none was saved for that service.
    static QCoro::Task<std::optional<QString>> getKey(QString modelId);
};
