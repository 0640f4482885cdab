// A file replaced whole on Windows: the new file beside the target, flushed, then
// moved over it with MoveFileExW (replacing, written through).
#include "common/ReplacementFile.h"
#include "common/WindowsApi.h"

#include <QDir>
#include <QFileInfo>
#include <QRandomGenerator>

#include <cerrno>
#include <cstring>
#include <utility>

#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>

#include <windows.h>

bool CReplacementFile::Open()
{
    Cancel();
    m_error.clear();
    m_written = 0;
    m_target = m_path;
    const QFileInfo target(m_target);
    if (target.isDir())
        return Fail(EISDIR);
    if (target.exists() && !target.isWritable())
        return Fail(EACCES);

    // A name of its own beside the target: the move stays within one volume.
    for (int attempt = 0; attempt < 100; ++attempt) {
        const QString name = QStringLiteral(".%1.%2.new")
                                 .arg(target.fileName())
                                 .arg(QRandomGenerator::global()->generate() & 0xFFFFFF, 6, 16, QLatin1Char('0'));
        m_temporary = target.dir().filePath(name);
        m_fd = ::_wopen(WindowsPath(m_temporary).c_str(), _O_WRONLY | _O_CREAT | _O_EXCL | _O_BINARY | _O_NOINHERIT,
                        _S_IREAD | _S_IWRITE);
        if (m_fd >= 0 || errno != EEXIST)
            break;
    }
    if (m_fd < 0) {
        const int error = errno;
        m_temporary.clear();
        return Fail(error);
    }
    m_mode = -1;
    return true;
}

bool CReplacementFile::Write(QByteArrayView bytes)
{
    if (m_fd < 0)
        return Fail(EBADF);
    const char* data = bytes.data();
    qsizetype size = bytes.size();
    while (size > 0) {
        const unsigned int piece = unsigned(std::min<qsizetype>(size, 1 << 30));
        const int n = ::_write(m_fd, data, piece);
        if (n < 0)
            return Fail(errno);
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
    int error = ::_commit(m_fd) != 0 ? errno : 0;
    if (::_close(m_fd) != 0 && error == 0)
        error = errno;
    m_fd = -1;
    if (error != 0) {
        Cancel();
        return Fail(error);
    }
    if (!::MoveFileExW(WindowsPath(m_temporary).c_str(), WindowsPath(m_target).c_str(),
                       MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
        m_error = WindowsErrorText(::GetLastError());
        Cancel();
        return false;
    }
    m_temporary.clear();
    return true;
}

void CReplacementFile::Cancel()
{
    if (m_fd >= 0)
        ::_close(m_fd);
    m_fd = -1;
    if (!m_temporary.isEmpty())
        ::_wunlink(WindowsPath(m_temporary).c_str());
    m_temporary.clear();
}
