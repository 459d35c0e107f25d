/*
 * Each key is routed by PreferenceStore::isSecretKey. Plain keys live in QSettings and are synced
 * to disk on every change; secret keys go through a QtKeychain job awaited as a coroutine. The
 * first keychain failure other than a missing entry sets a process-wide flag. From then on, every
 * secret operation of the run, in any store instance, uses an in-memory hash, and secretsPersist
 * reports false. Secrets written to the keychain before the switch stay there, but later reads see
 * only the in-memory values.
 */
#include "settings_preference_store.h"

#include <QCoro/QCoroSignal>
#include <QDebug>
#include <QHash>
#include <QTimer>
#include <qt6keychain/keychain.h>

namespace {

// Secrets held for this run when the keychain cannot be reached. Process-wide, so
// every store instance of the run sees the same values and the notice is written
// once.
struct MemorySecrets {
    bool active = false;
    QHash<QString, QString> values;
};

// A function-local static, built on first use and shared by all store instances.
MemorySecrets& memorySecrets()
{
    static MemorySecrets secrets;
    return secrets;
}

void fallBackToMemory(const QString& reason)
{
    auto& secrets = memorySecrets();
    if (secrets.active)
        return;
    secrets.active = true;
    // Newlines are flattened so the notice stays on one log line.
    QString oneLine = reason;
    oneLine.replace(QLatin1Char('\n'), QLatin1Char(' '));
    qDebug().noquote() << QStringLiteral("[Prefs] No keychain service reachable (%1); secrets "
                                         "are kept in memory for this run only")
                              .arg(oneLine);
}

template <class JobType> std::unique_ptr<JobType> makeJob(const QString& key)
{
    auto job = std::make_unique<JobType>(SettingsPreferenceStore::keychainService());
    // With auto-delete off, the unique_ptr owns the job and keeps it alive after finished(), so
    // error(), errorString() and textData() can still be read.
    job->setAutoDelete(false);
    // Never let QtKeychain write a secret to a plain file as a fallback.
    job->setInsecureFallback(false);
    job->setKey(key);
    return job;
}

// Runs the job and waits for it. The start is queued so the wait is connected to
// finished() before the job can possibly emit it.
QCoro::Task<QKeychain::Error> runJob(QKeychain::Job* job)
{
    QTimer::singleShot(0, job, &QKeychain::Job::start);
    co_await qCoro(job, &QKeychain::Job::finished);
    co_return job->error();
}

} // namespace

SettingsPreferenceStore::SettingsPreferenceStore(std::optional<QString> settingsFile)
    : m_settings(settingsFile ? std::make_unique<QSettings>(*settingsFile, QSettings::IniFormat)
                              : std::make_unique<QSettings>(QStringLiteral("Quorra"),
                                                            QStringLiteral("quorra")))
{
}

SettingsPreferenceStore::~SettingsPreferenceStore() = default;

QCoro::Task<std::optional<QString>> SettingsPreferenceStore::getString(QString key)
{
    if (!isSecretKey(key)) {
        const QVariant value = m_settings->value(key);
        co_return value.isValid() ? std::optional<QString>(value.toString()) : std::nullopt;
    }
    if (!memorySecrets().active) {
        const auto job = makeJob<QKeychain::ReadPasswordJob>(key);
        const QKeychain::Error error = co_await runJob(job.get());
        if (error == QKeychain::NoError)
            co_return job->textData();
        // A missing entry is an ordinary absence, not an unreachable keychain, so it returns
        // nullopt without switching to memory.
        if (error == QKeychain::EntryNotFound)
            co_return std::nullopt;
        // Any other error switches to memory and falls through. The hash is still empty at that
        // moment, so this first call answers nullopt.
        fallBackToMemory(job->errorString());
    }
    const auto& values = memorySecrets().values;
    const auto it = values.constFind(key);
    co_return it == values.cend() ? std::nullopt : std::optional<QString>(*it);
}

QCoro::Task<bool> SettingsPreferenceStore::setString(QString key, QString value)
{
    if (!isSecretKey(key)) {
        m_settings->setValue(key, value);
        m_settings->sync();
        // Success is QSettings' status after sync, so a file that cannot be written returns false.
        co_return m_settings->status() == QSettings::NoError;
    }
    if (!memorySecrets().active) {
        const auto job = makeJob<QKeychain::WritePasswordJob>(key);
        job->setTextData(value);
        if (co_await runJob(job.get()) == QKeychain::NoError)
            co_return true;
        fallBackToMemory(job->errorString());
    }
    // In memory mode a write always reports success, though the value is gone when the process
    // ends.
    memorySecrets().values.insert(key, value);
    co_return true;
}

QCoro::Task<bool> SettingsPreferenceStore::remove(QString key)
{
    if (!isSecretKey(key)) {
        m_settings->remove(key);
        m_settings->sync();
        co_return m_settings->status() == QSettings::NoError;
    }
    if (!memorySecrets().active) {
        const auto job = makeJob<QKeychain::DeletePasswordJob>(key);
        const QKeychain::Error error = co_await runJob(job.get());
        // Deleting an entry that is absent counts as success.
        if (error == QKeychain::NoError || error == QKeychain::EntryNotFound)
            co_return true;
        fallBackToMemory(job->errorString());
    }
    memorySecrets().values.remove(key);
    co_return true;
}

bool SettingsPreferenceStore::secretsPersist() const
{
    return !memorySecrets().active;
}
