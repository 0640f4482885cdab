// The one-instance-per-logon check on Windows: the named mutex "ZelkUpdaterMutex",
// created initially owned and held by its first creator for the program's whole life.
// A second creator gets a handle to the same mutex with ERROR_ALREADY_EXISTS.
#include "SingleInstance.h"

#include <windows.h>

QString SingleInstanceLock::DefaultPath()
{
    return QStringLiteral("ZelkUpdaterMutex");
}

QString SingleInstanceLock::DefaultFolder()
{
    return {};
}

SingleInstanceLock::SingleInstanceLock(QString path) : m_path(std::move(path)) {}

SingleInstanceLock::Result SingleInstanceLock::Acquire()
{
    if (m_path.isEmpty())
        return Result::Failed;
    const std::wstring name = m_path.toStdWString();
    HANDLE handle = ::CreateMutexW(nullptr, TRUE, name.c_str());
    const DWORD error = ::GetLastError();
    if (!handle)
        return Result::Failed;
    m_mutex = std::shared_ptr<void>(handle, [](void* h) { ::CloseHandle(h); });
    return error == ERROR_ALREADY_EXISTS ? Result::HeldByAnother : Result::Acquired;
}

void SingleInstanceLock::Release()
{
    m_mutex.reset();
}
