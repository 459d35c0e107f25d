#pragma once

// Writing files whose names come from other people (a peer's file name) without letting
// the name choose where the file lands or what it replaces.

#include <QByteArray>
#include <QString>

// The peer's file name made safe to use inside a folder: only its last path component
// ("/" and "\" both separate), control and format characters replaced (a right-to-left
// override would show "invoice\u202Efdp.desktop" as a PDF), leading dots replaced so it
// cannot become a hidden file (".bashrc"), and "", "." or ".." replaced by a fixed name.
QString safeFileName(const QString& peerGivenName);

// `name` without its format characters (direction overrides and isolates, zero-width
// characters: Unicode category Cf), the form in which a peer's file name is drawn so
// that what is shown is the order the characters are stored in.
QString withoutFormatCharacters(const QString& name);

// A path in `folder` for `displayName` that names nothing yet: the name itself, else
// base + "(n)" + extension for n = 1, 2, 3, ... where the extension starts at the last
// "." unless that dot is the first character (".env" becomes ".env(1)"). A dangling
// symbolic link counts as taken.
QString uniqueSavePath(const QString& folder, const QString& displayName);

// Whether anything, a dangling symbolic link included, is at `path`. An unreadable
// folder counts as free: writing there then fails with its own error.
bool pathTaken(const QString& path);

// Creates a new file in `folder` under the first free name of uniqueSavePath's
// sequence and writes `bytes` into it; returns its path. The file is created
// exclusively, so neither a file nor a symbolic link that appears at the name
// meanwhile is followed or replaced. Throws std::runtime_error on failure (a partly
// written file is removed).
QString saveNewFile(const QString& folder, const QString& displayName, const QByteArray& bytes);

// Writes `bytes` as the whole content of `path` with mode 0600, replacing what is
// there: through a new file in the same folder renamed over the name, so a symbolic
// link planted at `path` is replaced, never followed. Throws std::runtime_error.
void replaceFilePrivately(const QString& path, const QByteArray& bytes);
