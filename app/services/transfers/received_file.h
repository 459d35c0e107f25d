#pragma once

// A file being received: written to a private (0600) file that has no name while it
// fills (O_TMPFILE where the file system has it, else a hidden temporary name removed
// again on failure), and given its name only once it is complete. So nothing half
// written is ever at the name, not even when the program dies on the way.

#include <QString>

class ReceivedFile {
public:
    // Opens the nameless file in `folder`; throws std::runtime_error.
    explicit ReceivedFile(const QString& folder);
    ~ReceivedFile(); // drops whatever was not kept
    ReceivedFile(const ReceivedFile&) = delete;
    ReceivedFile& operator=(const ReceivedFile&) = delete;

    // Appends n bytes; throws std::runtime_error.
    void write(const char* data, qsizetype n);
    qint64 size() const { return m_size; }

    // Flushes the content to disk and gives it the first free name of
    // numberedSavePath's sequence for `displayName` in the folder (never replacing
    // anything, a symbolic link included); answers the path. Throws.
    QString keepAsNew(const QString& displayName);
    // Flushes the content to disk and puts it at `path` (in the folder), replacing
    // what is there (a symbolic link at the name is replaced, never followed). Throws.
    void keepReplacing(const QString& path);

private:
    void sync();
    void linkAt(const QString& path); // throws; errno EEXIST kept for the caller
    void drop();

    QString m_folder;
    QString m_tempPath; // named fallback only
    int m_fd = -1;
    qint64 m_size = 0;
    bool m_kept = false;
};
