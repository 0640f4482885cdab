// Device locks on Linux: flock() on a file per device. Each Acquire opens the file
// anew, so two locks of one process exclude each other too, and the system drops a
// lock when its process ends, whatever ends it. Lock files are never removed: a file
// removed while another process waits on it would let two jobs hold "the" lock.
#include "commission/DeviceLock.h"

#include "common/CException.h"

#include <QFile>

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

std::unique_ptr<CDeviceLock> CDeviceLock::Acquire(const QString& address, const QString& holder)
{
    const QString path = LockPath(address);
    const int fd =
        ::open(QFile::encodeName(path).constData(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, 0600);
    if (fd < 0)
        throw CException(QStringLiteral("Cannot use the lock file \"%1\" of the Zelk at %2: %3.")
                             .arg(path, address, QString::fromLocal8Bit(std::strerror(errno))),
                         ErrorKind::OutputUnwritable);
    for (;;) {
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0)
            break;
        if (errno == EINTR)
            continue;
        const int error = errno;
        // What the holder wrote into the lock file; empty when it cannot be read.
        char note[256];
        const ssize_t n = ::pread(fd, note, sizeof note - 1, 0);
        const QString holding = n > 0 ? HolderOf(QByteArray(note, qsizetype(n))) : QString();
        ::close(fd);
        if (error == EWOULDBLOCK)
            throw CException(DeviceBusyText(address, holding), ErrorKind::DeviceBusy);
        throw CException(QStringLiteral("Cannot lock \"%1\" for the Zelk at %2: %3.")
                             .arg(path, address, QString::fromLocal8Bit(std::strerror(error))),
                         ErrorKind::OutputUnwritable);
    }
    // Who holds it, for the message another job shows; best effort.
    const QByteArray text = HolderNote(holder);
    if (::ftruncate(fd, 0) == 0 && ::pwrite(fd, text.constData(), size_t(text.size()), 0) < 0) {
        // The lock holds without its note.
    }
    return std::unique_ptr<CDeviceLock>(new CDeviceLock(address, qintptr(fd)));
}

CDeviceLock::~CDeviceLock()
{
    // Closing the file gives the lock up.
    ::close(int(m_handle));
}
