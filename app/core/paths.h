#pragma once

#include <QString>

#include <optional>

// The application's own data folder. QUORRA_DATA_DIR overrides it (tests and headless
// clients give each user a folder). The folder is created when missing and is the
// user's alone (mode 0700): it holds decrypted history.
QString appDataDir();

// appDataDir() joined with a file name: the device's shared location of "quorra.db"
// and "ai_chat.db", used while no account is open.
QString appDataFile(const QString& name);

// The folder of one account's own files, "accounts/<id>" in the data folder (mode
// 0700, created when missing). An id that is not a plain name is hashed, so that an id
// from the server never chooses another folder.
QString accountDataDir(const QString& userId);

// The account whose folder accountDataFile() names: set at login, cleared at logout.
// UI thread only.
void setOpenAccount(const std::optional<QString>& userId);
std::optional<QString> openAccount();

// A file of the open account: in its folder while one is open, else appDataFile(name).
QString accountDataFile(const QString& name);

// Makes `path` a file only its owner can read and write before a database opens it:
// created empty with mode 0600 when missing (never through a symbolic link), and an
// existing file and SQLite's side files ("-wal", "-shm", "-journal") set to 0600.
void makeFilePrivate(const QString& path);

// A folder of the user's own under the cache location (mode 0700, created when
// missing), for files of private content such as recordings and opened attachments:
// never the shared temporary directory.
QString privateCacheDir(const QString& name);
