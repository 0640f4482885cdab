// Private folders on Linux: lstat and an O_NOFOLLOW open of the folder itself, so
// the checks and the mode change act on the folder found, never on a link's target.
#include "common/PrivateFolder.h"

#include "common/CException.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <pwd.h>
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

QString UserName(uid_t uid)
{
    passwd entry{};
    passwd* found = nullptr;
    char buffer[4096];
    if (::getpwuid_r(uid, &entry, buffer, sizeof buffer, &found) == 0 && found && found->pw_name)
        return QStringLiteral("%1 (uid %2)").arg(QString::fromLocal8Bit(found->pw_name)).arg(uid);
    return QStringLiteral("uid %1").arg(uid);
}

[[noreturn]] void Refuse(const QString& path, const QString& why)
{
    throw CException(QStringLiteral("Cannot use the folder %1: %2").arg(Named(path), why), ErrorKind::OutputUnwritable);
}

// Whether the folder is, as it stands, a private folder of this user's.
bool IsPrivate(const QString& path)
{
    struct stat info = {};
    return ::lstat(QFile::encodeName(path).constData(), &info) == 0 && S_ISDIR(info.st_mode)
           && info.st_uid == ::geteuid() && (info.st_mode & 077) == 0;
}

QString StateHome()
{
    const QString state = qEnvironmentVariable("XDG_STATE_HOME");
    if (!state.isEmpty() && QDir::isAbsolutePath(state))
        return QDir::cleanPath(state);
    return QDir::homePath() + QStringLiteral("/.local/state");
}

} // namespace

void EnsurePrivateFolder(const QString& path)
{
    if (path.isEmpty() || QDir::isRelativePath(path))
        Refuse(path, QStringLiteral("it is not an absolute path."));
    const QString folder = QDir::cleanPath(path);
    const QByteArray native = QFile::encodeName(folder);
    const QString parent = QFileInfo(folder).absolutePath();
    if (!QDir().mkpath(parent))
        throw CException(QStringLiteral("Cannot make the folder %1: %2.").arg(Named(parent), SystemReason(errno)),
                         ErrorKind::OutputUnwritable);
    if (::mkdir(native.constData(), 0700) != 0 && errno != EEXIST)
        throw CException(QStringLiteral("Cannot make the folder %1: %2.").arg(Named(folder), SystemReason(errno)),
                         ErrorKind::OutputUnwritable);

    struct stat info = {};
    if (::lstat(native.constData(), &info) != 0)
        Refuse(folder, SystemReason(errno) + QLatin1Char('.'));
    if (S_ISLNK(info.st_mode))
        Refuse(folder, QStringLiteral("it is a symbolic link, not a folder of your own; files are kept only in a "
                                      "folder nobody else can change. Remove the link, then try again."));
    if (!S_ISDIR(info.st_mode))
        Refuse(folder, QStringLiteral("it is not a folder. Remove it, then try again."));

    // The checks and the mode change on the folder itself, whatever the path does meanwhile.
    const int fd = ::open(native.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        Refuse(folder, SystemReason(errno) + QLatin1Char('.'));
    struct stat opened = {};
    const bool statted = ::fstat(fd, &opened) == 0;
    const int statError = errno;
    if (statted && opened.st_uid != ::geteuid()) {
        ::close(fd);
        Refuse(folder, QStringLiteral("it belongs to %1, not to you (%2); another user may have made it to catch your "
                                      "files. Have it removed, then try again.")
                           .arg(UserName(opened.st_uid), UserName(::geteuid())));
    }
    const bool narrowed = !statted || (opened.st_mode & 077) == 0 || ::fchmod(fd, 0700) == 0;
    const int chmodError = errno;
    ::close(fd);
    if (!statted)
        Refuse(folder, SystemReason(statError) + QLatin1Char('.'));
    if (!narrowed)
        Refuse(
            folder,
            QStringLiteral("others may use it, and it cannot be made yours alone: %1.").arg(SystemReason(chmodError)));
}

QString PrivateStateFolder(const QString& program)
{
    const QString folder = StateHome() + QLatin1Char('/') + program;
    EnsurePrivateFolder(folder);
    return folder;
}

QString UsableRuntimeDirectory()
{
    const QString runtime = qEnvironmentVariable("XDG_RUNTIME_DIR");
    if (runtime.isEmpty() || QDir::isRelativePath(runtime))
        return {};
    const QString folder = QDir::cleanPath(runtime);
    return IsPrivate(folder) ? folder : QString();
}

QString PrivateRuntimeFolder()
{
    QString base = UsableRuntimeDirectory();
    if (base.isEmpty()) {
        // The folder the login manager gives this user, when a shell (su, sudo) did
        // not pass XDG_RUNTIME_DIR on.
        const QString session = QStringLiteral("/run/user/%1").arg(::geteuid());
        if (IsPrivate(session))
            base = session;
    }
    const QString folder =
        base.isEmpty() ? StateHome() + QStringLiteral("/korva-zelk/runtime") : base + QStringLiteral("/korva-zelk");
    EnsurePrivateFolder(folder);
    return folder;
}

void WriteNewPrivateFile(const QString& path, const QByteArray& bytes)
{
    const QByteArray native = QFile::encodeName(path);
    auto failed = [&](int error) {
        return CException(QStringLiteral("Cannot write %1: %2.").arg(Named(path), SystemReason(error)),
                          ErrorKind::OutputUnwritable);
    };
    const int fd = ::open(native.constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, 0600);
    if (fd < 0)
        throw failed(errno);
    int error = 0;
    for (qsizetype done = 0; done < bytes.size() && error == 0;) {
        const ssize_t n = ::write(fd, bytes.constData() + done, size_t(bytes.size() - done));
        if (n < 0 && errno != EINTR)
            error = errno;
        else if (n > 0)
            done += n;
    }
    if (error == 0 && ::fsync(fd) != 0)
        error = errno;
    if (::close(fd) != 0 && error == 0)
        error = errno;
    if (error != 0) {
        ::unlink(native.constData());
        throw failed(error);
    }
}

QByteArray ReadPrivateFile(const QString& path, qint64 maxBytes)
{
    const int fd =
        ::open(QFile::encodeName(path).constData(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0)
        return {};
    QByteArray bytes;
    struct stat info = {};
    if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode)) {
        const qint64 size = qint64(info.st_size);
        const qint64 start = size > maxBytes ? size - maxBytes : 0;
        bytes.resize(qsizetype(size - start));
        qsizetype got = 0;
        while (got < bytes.size()) {
            const ssize_t n = ::pread(fd, bytes.data() + got, size_t(bytes.size() - got), off_t(start + got));
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                break;
            got += n;
        }
        bytes.truncate(got);
    }
    ::close(fd);
    return bytes;
}
