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

// The n-th name for `displayName` in `folder` when the earlier ones are taken:
// `displayName` itself for n = 0, else base + "(n)" + extension, where the extension
// starts at the last "." unless that dot is the first character (".env" gives
// ".env(1)").
QString numberedSavePath(const QString& folder, const QString& displayName, int n);

// A random hidden name ".tmp-..." in `folder` for a file that is renamed or linked
// into place (or removed) once written.
QString hiddenTemporaryPath(const QString& folder);
