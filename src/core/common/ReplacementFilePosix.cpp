#include "common/ReplacementFile.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>

#include <cerrno>
#include <cstring>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

QByteArray Native(const QString& path)
{
    return QFile::encodeName(path);
}

} // namespace

bool CReplacementFile::Open()
{
    Cancel();
    m_error.clear();
    m_written = 0;
    // The path itself is replaced: a symbolic link there is not followed (whoever put
    // it there chose its target), so the new file takes the link's place.
    m_target = m_path;
    const QFileInfo target(m_target);

    struct stat old = {};
    const bool exists = ::lstat(Native(m_target).constData(), &old) == 0;
    const bool replacing = exists && !S_ISLNK(old.st_mode);
    if (replacing && S_ISDIR(old.st_mode))
        return Fail(EISDIR);
    // The file must be writable where the system says so, as when writing it in place.
    if (replacing && ::access(Native(m_target).constData(), W_OK) != 0)
        return Fail(errno);

    // A name of its own beside the target: the rename stays within one file system.
    for (int attempt = 0; attempt < 100; ++attempt) {
        const QString name = QStringLiteral(".%1.%2.new")
                                 .arg(target.fileName())
                                 .arg(QRandomGenerator::global()->generate() & 0xFFFFFF, 6, 16, QLatin1Char('0'));
        m_temporary = target.dir().filePath(name);
        // Created as any new file is (the process's umask applies), never through a link.
        m_fd = ::open(Native(m_temporary).constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
        if (m_fd >= 0 || errno != EEXIST)
            break;
    }
    if (m_fd < 0) {
        const int error = errno;
        m_temporary.clear();
        return Fail(error);
    }
    m_mode = replacing ? static_cast<int>(old.st_mode & 07777) : -1;
    if (replacing && ::fchown(m_fd, old.st_uid, old.st_gid) != 0
        && ::fchown(m_fd, static_cast<uid_t>(-1), old.st_gid) != 0) {
        // Not allowed to give the file away: it stays the writer's own.
    }
    return true;
}

bool CReplacementFile::Write(QByteArrayView bytes)
{
    if (m_fd < 0)
        return Fail(EBADF);
    const char* data = bytes.data();
    qsizetype size = bytes.size();
    while (size > 0) {
        const ssize_t n = ::write(m_fd, data, static_cast<size_t>(size));
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return Fail(errno);
        }
        data += n;
        size -= n;
        m_written += n;
    }
    return true;
}

bool CReplacementFile::Commit()
{
    if (m_fd < 0)
        return Fail(EBADF);
    // The mode last: writing clears the set-user and set-group bits.
    int error = m_mode >= 0 && ::fchmod(m_fd, static_cast<mode_t>(m_mode)) != 0 ? errno : 0;
    if (error == 0 && ::fsync(m_fd) != 0)
        error = errno;
    if (::close(m_fd) != 0 && error == 0)
        error = errno;
    m_fd = -1;
    if (error == 0 && ::rename(Native(m_temporary).constData(), Native(m_target).constData()) != 0)
        error = errno;
    if (error != 0) {
        Cancel();
        return Fail(error);
    }
    m_temporary.clear();
    return true;
}

void CReplacementFile::Cancel()
{
    if (m_fd >= 0)
        ::close(m_fd);
    m_fd = -1;
    if (!m_temporary.isEmpty())
        ::unlink(Native(m_temporary).constData());
    m_temporary.clear();
}
