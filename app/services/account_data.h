#pragma once

// The local files of one account: its message database and its AI conversations, in
// a folder of its own, so that the next account to log in on the device sees none of
// them. AuthService opens them when a login, registration or restored login succeeds
// and closes them at logout.

#include <QString>

// Closes the open account's files, if any, and makes `userId`'s the ones the
// databases open. The first account opened on a device that kept one shared file for
// everybody takes that file over, so a one-person device keeps its history.
void openAccountData(const QString& userId);

// Closes the databases of the open account; nothing of it is opened again until the
// next openAccountData.
void closeAccountData();
