#include "common/OutputFile.h"

#include "common/CException.h"
#include "common/ReplacementFile.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

QString Named(const QString& path)
{
    return QStringLiteral("\"%1\"").arg(QDir::toNativeSeparators(path));
}

QString SystemReason(int error)
{
    return QString::fromLocal8Bit(std::strerror(error));
}

bool SameFile(const struct stat& a, const QString& path)
{
    struct stat b = {};
    return ::stat(QFile::encodeName(path).constData(), &b) == 0 && a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Writes all bytes to fd; returns 0 or the error number.
int WriteAll(int fd, const char* data, qsizetype size)
{
    while (size > 0) {
        const ssize_t n = ::write(fd, data, static_cast<size_t>(size));
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return errno;
        }
        data += n;
        size -= n;
    }
    return 0;
}

// Whether what lies at the path may be written in place (it is not a regular file):
// the path itself, or a symbolic link this user or the system made (/dev/stdout).
// A link someone else planted is not followed: the output replaces it.
bool MayWriteThrough(const QByteArray& native)
{
    struct stat link = {};
    if (::lstat(native.constData(), &link) != 0 || !S_ISLNK(link.st_mode))
        return true;
    return link.st_uid == ::geteuid() || link.st_uid == 0;
}

} // namespace

bool IsStandardOutput(const QString& path)
{
    return path == QLatin1String("-");
}

void CheckOutputPath(const QString& option, const QString& path, const QStringList& readFiles)
{
    struct stat target = {};
    if (IsStandardOutput(path) || ::stat(QFile::encodeName(path).constData(), &target) != 0)
        return;
    // The running program by its open image, whatever path it was started by.
    if (SameFile(target, QStringLiteral("/proc/self/exe")) || SameFile(target, QCoreApplication::applicationFilePath()))
        throw CException(
            QStringLiteral("%1 %2 is this program itself; choose another output file").arg(option, Named(path)),
            ErrorKind::BadInput);
    for (const QString& read : readFiles)
        if (SameFile(target, read))
            throw CException(QStringLiteral("%1 %2 is the program the packages are read from; choose another "
                                            "output file")
                                 .arg(option, Named(path)),
                             ErrorKind::BadInput);
}

void WriteOutputFile(const QString& where, const QString& path, const QByteArray& bytes)
{
    auto failed = [&](const QString& reason) {
        return CException(QStringLiteral("%1: Cannot write %2: %3.").arg(where, Named(path), reason),
                          ErrorKind::OutputUnwritable);
    };

    if (IsStandardOutput(path)) {
        // After whatever stdout has buffered.
        std::fflush(stdout);
        if (const int error = WriteAll(STDOUT_FILENO, bytes.constData(), bytes.size()))
            throw CException(QStringLiteral("%1: Cannot write to standard output: %2.").arg(where, SystemReason(error)),
                             ErrorKind::OutputUnwritable);
        return;
    }

    const QByteArray native = QFile::encodeName(path);
    struct stat target = {};
    if (::stat(native.constData(), &target) == 0 && !S_ISREG(target.st_mode) && MayWriteThrough(native)) {
        // A FIFO or a device is written in place, never replaced; a folder is refused
        // by the open. Nothing is created here.
        const int fd = ::open(native.constData(), O_WRONLY | O_CLOEXEC | O_NOCTTY);
        if (fd < 0)
            throw failed(SystemReason(errno));
        struct stat opened = {};
        if (::fstat(fd, &opened) == 0 && S_ISREG(opened.st_mode)) {
            // It became a regular file meanwhile: that is replaced whole, as below.
            ::close(fd);
        } else {
            const int error = WriteAll(fd, bytes.constData(), bytes.size());
            const int closed = ::close(fd) == 0 ? 0 : errno;
            if (error || closed)
                throw failed(SystemReason(error ? error : closed));
            return;
        }
    }

    CReplacementFile file(path);
    if (!file.Open() || !file.Write(bytes) || !file.Commit())
        throw failed(file.ErrorString());
}

std::unique_ptr<QFile> OpenOutputStream(const QString& where, const QString& path)
{
    const QByteArray native = QFile::encodeName(path);
    auto failed = [&](int error) {
        return CException(QStringLiteral("%1: Cannot write %2: %3.").arg(where, Named(path), SystemReason(error)),
                          ErrorKind::OutputUnwritable);
    };
    int fd = -1;
    struct stat target = {};
    struct stat link = {};
    const bool isLink = ::lstat(native.constData(), &link) == 0 && S_ISLNK(link.st_mode);
    if (::stat(native.constData(), &target) == 0 && !S_ISREG(target.st_mode) && MayWriteThrough(native)) {
        fd = ::open(native.constData(), O_WRONLY | O_CLOEXEC | O_NOCTTY);
    } else {
        // A link is replaced by the file itself; the file is then made anew, never
        // through a link that appears meanwhile.
        if (isLink && ::unlink(native.constData()) != 0)
            throw failed(errno);
        fd = ::open(native.constData(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, 0666);
    }
    if (fd < 0)
        throw failed(errno);
    auto file = std::make_unique<QFile>();
    if (!file->open(fd, QIODevice::WriteOnly, QFileDevice::AutoCloseHandle)) {
        ::close(fd);
        throw failed(EBADF);
    }
    return file;
}
