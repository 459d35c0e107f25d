#include "services/account_data.h"

#include "core/logging.h"
#include "core/paths.h"
#include "services/ai/ai_database.h"
#include "services/database_service.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

namespace {

// The files every account shared before each had its own, with SQLite's side files.
const char* const kSharedFiles[] = {"quorra.db", "ai_chat.db"};
const char* const kSideSuffixes[] = {"", "-wal", "-shm", "-journal"};

// Moves the device's shared files into `folder`, where the account has none yet.
void takeOverSharedFiles(const QString& folder)
{
    for (const char* name : kSharedFiles) {
        const QString shared = appDataFile(QLatin1String(name));
        const QString own = QDir(folder).filePath(QLatin1String(name));
        if (!QFile::exists(shared) || QFile::exists(own))
            continue;
        for (const char* suffix : kSideSuffixes) {
            const QString from = shared + QLatin1String(suffix);
            if (QFile::exists(from) && !QFile::rename(from, own + QLatin1String(suffix)))
                qCWarning(lcDb).noquote()
                    << QStringLiteral("[DB] Could not move %1 into the account's folder").arg(from);
        }
        qCDebug(lcDb).noquote() << QStringLiteral("[DB] %1 taken over by the account at %2")
                                       .arg(QLatin1String(name), folder);
    }
}

} // namespace

void openAccountData(const QString& userId)
{
    closeAccountData();
    // Before the first account folder exists the device kept one file for everybody:
    // the first account to log in after the change takes it; later accounts never do.
    const bool first = !QFileInfo::exists(appDataFile(QStringLiteral("accounts")));
    const QString folder = accountDataDir(userId);
    if (first)
        takeOverSharedFiles(folder);
    setOpenAccount(userId);
}

void closeAccountData()
{
    DatabaseService::closeSharedHandle();
    AIDatabase::closeShared();
    setOpenAccount(std::nullopt);
}
