// Device locks on Linux: flock() on a file per device. Each Acquire opens the file
// anew, so two locks of one process exclude each other too, and the system drops a
// lock when its process ends, whatever ends it. Lock files are never removed: a file
// removed while another process waits on it would let two jobs hold "the" lock.
#include "commission/DeviceLock.h"

#include "common/CException.h"
#include "common/Ipv4Address.h"
#include "common/PrivateFolder.h"

#include <QCoreApplication>
#include <QFile>
#include <QHostAddress>

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace {

// What the holder wrote into the lock file; empty when it cannot be read.
QString HolderOf(int fd)
{
    char text[256];
    const ssize_t n = ::pread(fd, text, sizeof text - 1, 0);
    if (n <= 0)
        return {};
    return QString::fromUtf8(text, qsizetype(n)).trimmed().left(160);
}

// The address as one file name: the dotted quad it stands for, whatever its form.
QString LockName(const QString& address)
{
    if (const auto value = ParseIPv4Address(address))
        return QStringLiteral("device-%1.lock").arg(QHostAddress(*value).toString());
    // Not an address the jobs accept; still one name per text, without separators.
    return QStringLiteral("device-%1.lock").arg(QString::fromLatin1(address.toUtf8().toHex()));
}

} // namespace

QString DeviceBusyText(const QString& address, const QString& holder)
{
    return QStringLiteral("Another job on this PC is working on the Zelk at %1%2; its exchanges would mix with this "
                          "one's. Wait until it has ended, then try again.")
        .arg(address, holder.isEmpty() ? QString() : QStringLiteral(" (%1)").arg(holder));
}

QString CDeviceLock::LockPath(const QString& address)
{
    return PrivateRuntimeFolder() + QLatin1Char('/') + LockName(address);
}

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
        const QString holding = HolderOf(fd);
        ::close(fd);
        if (error == EWOULDBLOCK)
            throw CException(DeviceBusyText(address, holding), ErrorKind::DeviceBusy);
        throw CException(QStringLiteral("Cannot lock \"%1\" for the Zelk at %2: %3.")
                             .arg(path, address, QString::fromLocal8Bit(std::strerror(error))),
                         ErrorKind::OutputUnwritable);
    }
    // Who holds it, for the message another job shows; best effort.
    const QByteArray text = QStringLiteral("%1, process %2\n")
                                .arg(holder.isEmpty() ? QCoreApplication::applicationName() : holder)
                                .arg(QCoreApplication::applicationPid())
                                .toUtf8();
    if (::ftruncate(fd, 0) == 0 && ::pwrite(fd, text.constData(), size_t(text.size()), 0) < 0) {
        // The lock holds without its note.
    }
    return std::unique_ptr<CDeviceLock>(new CDeviceLock(address, fd));
}

CDeviceLock::CDeviceLock(QString address, int handle) : m_address(std::move(address)), m_handle(handle) {}

CDeviceLock::~CDeviceLock()
{
    // Closing the file gives the lock up.
    ::close(m_handle);
}
