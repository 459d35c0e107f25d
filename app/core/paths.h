#pragma once

#include <QString>

// The application's own data folder, where "quorra.db" and "ai_chat.db" live.
// QUORRA_DATA_DIR overrides it (tests and headless clients give each user a folder).
// The folder is created when missing.
QString appDataDir();

// appDataDir() joined with a file name.
QString appDataFile(const QString& name);

// A folder of the user's own under the cache location (mode 0700, created when
// missing), for files of private content such as recordings and opened attachments:
// never the shared temporary directory.
QString privateCacheDir(const QString& name);
