// Device locks on Windows: LockFileEx on a file per device. Each Acquire opens the
// file anew, and a byte-range lock belongs to the handle that took it, so two locks
// of one process exclude each other too; the system drops the lock when the handle
// is closed, which it does for every handle of a process that ends, whatever ends
// it. The lock covers one byte far past the end of the file, so the holder's note at
// its start stays readable to the job that is refused. Lock files are never removed:
// a file removed while another process waits on it would let two jobs hold "the"
// lock.
#include "commission/DeviceLock.h"

#include "common/CException.h"
#include "common/WindowsApi.h"

#include <QDir>

#include <windows.h>

namespace {

// The byte that is locked: past any note, so reading the note never meets the lock.
constexpr DWORD LockedByteHigh = 0x40000000;

// Reads up to size bytes at the file's start; the count read.
DWORD ReadAtStart(HANDLE file, char* data, DWORD size)
{
    OVERLAPPED at{};
    DWORD n = 0;
    return ::ReadFile(file, data, size, &n, &at) ? n : 0;
}

} // namespace

std::unique_ptr<CDeviceLock> CDeviceLock::Acquire(const QString& address, const QString& holder)
{
    const QString path = LockPath(address);
    const QString shown = QDir::toNativeSeparators(path);
    // The private folder is this user's alone; a link in it is opened as itself,
    // never followed.
    HANDLE file = ::CreateFileW(shown.toStdWString().c_str(), GENERIC_READ | GENERIC_WRITE,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
                                FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        throw CException(QStringLiteral("Cannot use the lock file \"%1\" of the Zelk at %2: %3.")
                             .arg(shown, address, WindowsErrorText(::GetLastError())),
                         ErrorKind::OutputUnwritable);
    OVERLAPPED byte{};
    byte.OffsetHigh = LockedByteHigh;
    if (!::LockFileEx(file, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &byte)) {
        const DWORD error = ::GetLastError();
        char note[256];
        const DWORD n = ReadAtStart(file, note, sizeof note - 1);
        const QString holding = n > 0 ? HolderOf(QByteArray(note, qsizetype(n))) : QString();
        ::CloseHandle(file);
        if (error == ERROR_LOCK_VIOLATION || error == ERROR_IO_PENDING)
            throw CException(DeviceBusyText(address, holding), ErrorKind::DeviceBusy);
        throw CException(
            QStringLiteral("Cannot lock \"%1\" for the Zelk at %2: %3.").arg(shown, address, WindowsErrorText(error)),
            ErrorKind::OutputUnwritable);
    }
    // Who holds it, for the message another job shows; best effort: the lock holds
    // without its note.
    const QByteArray text = HolderNote(holder);
    DWORD written = 0;
    OVERLAPPED start{};
    if (::SetFilePointer(file, 0, nullptr, FILE_BEGIN) == 0 && ::SetEndOfFile(file))
        ::WriteFile(file, text.constData(), DWORD(text.size()), &written, &start);
    return std::unique_ptr<CDeviceLock>(new CDeviceLock(address, reinterpret_cast<qintptr>(file)));
}

CDeviceLock::~CDeviceLock()
{
    // Closing the file gives the lock up.
    ::CloseHandle(reinterpret_cast<HANDLE>(m_handle));
}
