/*
 * Keeps a received file unnamed until it is complete. The constructor opens an O_TMPFILE
 * descriptor in the folder, or a hidden O_EXCL file when the kernel or file system refuses that.
 * write() appends, and keepAsNew or keepReplacing fsyncs and then links the descriptor under a
 * final name, after which drop() closes it and removes any hidden name. The destructor also calls
 * drop(), so a file that was never kept disappears.
 */
#include "services/transfers/received_file.h"

#include "core/safe_files.h"

#include <QFile>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Marks a link target that already exists, so the keep loops can move on to another name instead
// of failing.
class LinkTaken : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

[[noreturn]] void fail(const QString& path, int error)
{
    throw std::runtime_error(
        (path + QStringLiteral(": ") + QString::fromLocal8Bit(strerror(error))).toStdString());
}

QByteArray native(const QString& path)
{
    return QFile::encodeName(path);
}

} // namespace

ReceivedFile::ReceivedFile(const QString& folder) : m_folder(folder)
{
    m_fd = ::open(native(folder).constData(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (m_fd >= 0)
        return;
    // These errors mean O_TMPFILE is not supported here, so the hidden-name fallback is used; any
    // other error is real and thrown.
    if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL)
        fail(folder, errno);
    // No nameless files here: a hidden name, removed again unless kept.
    for (int attempt = 0; m_fd < 0; ++attempt) {
        // Each attempt takes a fresh hidden name; an existing name is retried, 18 tries in all,
        // and any other error is thrown.
        m_tempPath = hiddenTemporaryPath(folder);
        m_fd = ::open(native(m_tempPath).constData(),
                      O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (m_fd < 0 && (errno != EEXIST || attempt > 16))
            fail(folder, errno);
    }
}

ReceivedFile::~ReceivedFile()
{
    drop();
}

void ReceivedFile::drop()
{
    if (m_fd >= 0)
        ::close(m_fd);
    m_fd = -1;
    if (!m_tempPath.isEmpty())
        ::unlink(native(m_tempPath).constData());
    m_tempPath.clear();
}

void ReceivedFile::write(const char* data, qsizetype n)
{
    while (n > 0) {
        // write() may take fewer bytes than asked, so the loop advances past what was written and
        // retries when a signal interrupts it.
        const ssize_t written = ::write(m_fd, data, size_t(n));
        if (written < 0) {
            if (errno == EINTR)
                continue;
            fail(m_folder, errno);
        }
        data += written;
        n -= written;
        m_size += written;
    }
}

void ReceivedFile::sync()
{
    if (::fsync(m_fd) != 0)
        fail(m_folder, errno);
}

void ReceivedFile::linkAt(const QString& path)
{
    int result = 0;
    if (m_tempPath.isEmpty()) {
        // A nameless file has no path, so it is linked through its /proc entry; AT_SYMLINK_FOLLOW
        // makes linkat link the open file that magic link refers to, not the link itself.
        const QByteArray self = "/proc/self/fd/" + QByteArray::number(m_fd);
        result = ::linkat(AT_FDCWD, self.constData(), AT_FDCWD, native(path).constData(),
                          AT_SYMLINK_FOLLOW);
    } else {
        result = ::link(native(m_tempPath).constData(), native(path).constData());
    }
    if (result != 0) {
        if (errno == EEXIST)
            throw LinkTaken(path.toStdString());
        fail(path, errno);
    }
}

QString ReceivedFile::keepAsNew(const QString& displayName)
{
    // The content reaches the disk before any name points at it.
    sync();
    for (int n = 0;; ++n) {
        const QString path = numberedSavePath(m_folder, displayName, n);
        try {
            // A link never replaces anything: a name in use is passed over.
            linkAt(path);
        } catch (const LinkTaken&) {
            continue;
        }
        drop();
        m_kept = true;
        return path;
    }
}

void ReceivedFile::keepReplacing(const QString& path)
{
    sync();
    for (int attempt = 0;; ++attempt) {
        // link() refuses to replace, so the content first gets a free hidden name; rename() then
        // moves it over `path` in one step, replacing a symbolic link itself rather than its
        // target.
        const QString temporary = hiddenTemporaryPath(m_folder);
        try {
            linkAt(temporary);
        } catch (const LinkTaken&) {
            if (attempt > 16)
                throw;
            continue;
        }
        if (::rename(native(temporary).constData(), native(path).constData()) != 0) {
            const int error = errno;
            ::unlink(native(temporary).constData());
            fail(path, error);
        }
        break;
    }
    drop();
    m_kept = true;
}
