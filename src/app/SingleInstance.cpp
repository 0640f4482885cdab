#include "SingleInstance.h"

#include "common/CException.h"
#include "common/PrivateFolder.h"

#include <QFile>
#include <QFileInfo>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace {

// Whether a lock file that names no owner is still locked by the process writing it
// (a lock holder keeps the file open under flock() for as long as it holds it).
// Returns false when the file cannot be opened at all.
bool OpenFileIsFree(const QString& path, bool& opened)
{
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
    opened = fd >= 0;
    if (!opened)
        return false;
    const bool free = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
    ::close(fd);
    return free;
}

} // namespace

QString SingleInstanceLock::DefaultPath()
{
    // XDG_RUNTIME_DIR when it is this user's alone; otherwise the private runtime
    // folder, never a fallback in /tmp that another user could have made first.
    QString folder = UsableRuntimeDirectory();
    if (folder.isEmpty()) {
        try {
            folder = PrivateRuntimeFolder();
        } catch (const CException&) {
            return {};
        }
    }
    return folder + QStringLiteral("/ZelkUpdaterMutex.lock");
}

QString SingleInstanceLock::DefaultFolder()
{
    const QString path = DefaultPath();
    return path.isEmpty() ? QString() : QFileInfo(path).absolutePath();
}

SingleInstanceLock::SingleInstanceLock(QString path) : m_path(std::move(path)) {}

SingleInstanceLock::Result SingleInstanceLock::Acquire()
{
    if (m_path.isEmpty())
        return Result::Failed;
    m_lock = std::make_unique<QLockFile>(m_path);
    // Held for the program's whole life: the lock is stale only when its owner is gone,
    // never because of its age.
    m_lock->setStaleLockTime(0);
    if (m_lock->tryLock(0))
        return Result::Acquired;
    if (m_lock->error() != QLockFile::LockFailedError)
        return Result::Failed;
    qint64 pid = 0;
    QString host, application;
    if (m_lock->getLockInfo(&pid, &host, &application))
        return Result::HeldByAnother;
    // A lock file without a readable owner: empty or cut short by a crash, or being
    // written by another instance just now.
    bool opened = false;
    if (!OpenFileIsFree(m_path, opened))
        return opened ? Result::HeldByAnother : Result::Failed;
    if (m_lock->removeStaleLockFile() && m_lock->tryLock(0))
        return Result::Acquired;
    return Result::Failed;
}

void SingleInstanceLock::Release()
{
    if (m_lock)
        m_lock->unlock();
}
