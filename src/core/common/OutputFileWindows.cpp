// Output files on Windows: the same rules as on Linux, with files compared by their
// volume and file index, and standard output switched to binary before bytes go out.
// A reparse point (a symbolic link, a junction) at the path is replaced, never
// written through.
#include "common/OutputFile.h"

#include "common/CException.h"
#include "common/ReplacementFile.h"
#include "embedding/ExecutablePath.h"
#include "common/WindowsApi.h"

#include <QDir>
#include <QFileInfo>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <fcntl.h>
#include <io.h>

#include <windows.h>

namespace {

QString Named(const QString& path)
{
    return QStringLiteral("\"%1\"").arg(QDir::toNativeSeparators(path));
}

QString SystemReason(int error)
{
    return QString::fromLocal8Bit(std::strerror(error));
}

struct FileIdentity
{
    DWORD Volume = 0;
    DWORD IndexHigh = 0;
    DWORD IndexLow = 0;
    bool operator==(const FileIdentity&) const = default;
};

bool IdentityOf(const QString& path, FileIdentity& id)
{
    if (path.isEmpty())
        return false;
    HANDLE h = ::CreateFileW(QDir::toNativeSeparators(path).toStdWString().c_str(), 0,
                             FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                             FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (h == INVALID_HANDLE_VALUE)
        return false;
    BY_HANDLE_FILE_INFORMATION info{};
    const bool ok = ::GetFileInformationByHandle(h, &info) != 0;
    ::CloseHandle(h);
    if (ok)
        id = FileIdentity{info.dwVolumeSerialNumber, info.nFileIndexHigh, info.nFileIndexLow};
    return ok;
}

bool SameFile(const FileIdentity& a, const QString& path)
{
    FileIdentity b;
    return IdentityOf(path, b) && a == b;
}

int WriteAll(int fd, const char* data, qsizetype size)
{
    while (size > 0) {
        const int n = ::_write(fd, data, unsigned(std::min<qsizetype>(size, 1 << 30)));
        if (n < 0)
            return errno;
        data += n;
        size -= n;
    }
    return 0;
}

} // namespace

bool IsStandardOutput(const QString& path)
{
    return path == QLatin1String("-");
}

void CheckOutputPath(const QString& option, const QString& path, const QStringList& readFiles)
{
    FileIdentity target;
    if (IsStandardOutput(path) || !IdentityOf(path, target))
        return;
    if (SameFile(target, RunningExecutablePath()))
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
        std::fflush(stdout);
        // The bytes as they are: no line ends translated.
        ::_setmode(::_fileno(stdout), _O_BINARY);
        const int error = WriteAll(::_fileno(stdout), bytes.constData(), bytes.size());
        ::_setmode(::_fileno(stdout), _O_TEXT);
        if (error)
            throw CException(QStringLiteral("%1: Cannot write to standard output: %2.").arg(where, SystemReason(error)),
                             ErrorKind::OutputUnwritable);
        return;
    }

    const QFileInfo info(path);
    if (info.exists() && !info.isFile() && !info.isDir() && !info.isSymLink()) {
        // A device is written in place, never replaced.
        const int fd = ::_wopen(QDir::toNativeSeparators(path).toStdWString().c_str(), _O_WRONLY | _O_BINARY);
        if (fd < 0)
            throw failed(SystemReason(errno));
        const int error = WriteAll(fd, bytes.constData(), bytes.size());
        const int closed = ::_close(fd) == 0 ? 0 : errno;
        if (error || closed)
            throw failed(SystemReason(error ? error : closed));
        return;
    }

    CReplacementFile file(path);
    if (!file.Open() || !file.Write(bytes) || !file.Commit())
        throw failed(file.ErrorString());
}

std::unique_ptr<QFile> OpenOutputStream(const QString& where, const QString& path)
{
    const std::wstring native = QDir::toNativeSeparators(path).toStdWString();
    auto failed = [&](DWORD error) {
        return CException(QStringLiteral("%1: Cannot write %2: %3.").arg(where, Named(path), WindowsErrorText(error)),
                          ErrorKind::OutputUnwritable);
    };
    const QFileInfo info(path);
    const DWORD attributes = ::GetFileAttributesW(native.c_str());
    HANDLE h = INVALID_HANDLE_VALUE;
    if (info.exists() && !info.isFile() && !info.isDir() && !info.isSymLink()) {
        // A device (NUL, a console) is written in place.
        h = ::CreateFileW(native.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                          FILE_ATTRIBUTE_NORMAL, nullptr);
    } else {
        // A link (a symbolic link, a junction) is replaced by the file itself; the file
        // is then made or emptied as itself, never through a link that appears meanwhile.
        if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
            const BOOL removed = (attributes & FILE_ATTRIBUTE_DIRECTORY) ? ::RemoveDirectoryW(native.c_str())
                                                                         : ::DeleteFileW(native.c_str());
            if (!removed)
                throw failed(::GetLastError());
        }
        h = ::CreateFileW(native.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_ALWAYS,
                          FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    }
    if (h == INVALID_HANDLE_VALUE)
        throw failed(::GetLastError());
    const int fd = ::_open_osfhandle(reinterpret_cast<intptr_t>(h), _O_WRONLY | _O_BINARY);
    if (fd < 0) {
        ::CloseHandle(h);
        throw failed(ERROR_INVALID_HANDLE);
    }
    auto file = std::make_unique<QFile>();
    if (!file->open(fd, QIODevice::WriteOnly, QFileDevice::AutoCloseHandle)) {
        ::_close(fd);
        throw failed(ERROR_INVALID_HANDLE);
    }
    return file;
}
