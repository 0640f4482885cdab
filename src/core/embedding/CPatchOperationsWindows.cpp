// The patch sequence's copy, deletion, move and process start on Windows. A running .exe can
// be renamed but not overwritten, so the move never falls back to copying.
#include <windows.h>
// The Win32 names would rename the operations below.
#undef CopyFile
#undef MoveFile
#undef DeleteFile

#include "CPatchOperations.h"

#include "common/CException.h"
#include "common/WindowsApi.h"

#include <string>

namespace {

CException Failure(const QString& what, const QString& reason)
{
    return CException(QStringLiteral("CPatchOperations: %1: %2").arg(what, reason));
}

QString LastErrorText()
{
    return WindowsErrorText(::GetLastError());
}

// One argument as the C runtime splits a command line: quoted when it holds white
// space or a quote, with the backslashes before a quote (and at the end) doubled.
std::wstring QuotedArgument(const std::wstring& argument)
{
    if (!argument.empty() && argument.find_first_of(L" \t\n\v\"") == std::wstring::npos)
        return argument;
    std::wstring quoted = L"\"";
    std::size_t backslashes = 0;
    for (wchar_t c : argument) {
        if (c == L'\\') {
            ++backslashes;
            continue;
        }
        if (c == L'"')
            backslashes = backslashes * 2 + 1;
        quoted.append(backslashes, L'\\');
        backslashes = 0;
        quoted.push_back(c);
    }
    quoted.append(backslashes * 2, L'\\');
    quoted.push_back(L'"');
    return quoted;
}

} // namespace

void CPatchOperations::CopyFile(const QString& from, const QString& to)
{
    if (!::CopyFileW(WindowsPath(from).c_str(), WindowsPath(to).c_str(), FALSE))
        throw Failure(QStringLiteral("%1 to %2").arg(from, to), LastErrorText());
}

void CPatchOperations::DeleteFile(const QString& path)
{
    // A program that has just handed over to its patched copy may still be ending,
    // and Windows keeps a running program's file from being deleted: while the file
    // is in use the deletion is tried again for a few seconds, then given up.
    const std::wstring native = WindowsPath(path);
    for (int attempt = 0; attempt < 50; ++attempt) {
        if (::DeleteFileW(native.c_str()))
            return;
        const DWORD error = ::GetLastError();
        if (error != ERROR_ACCESS_DENIED && error != ERROR_SHARING_VIOLATION)
            return;
        ::Sleep(100);
    }
}

void CPatchOperations::MoveFile(const QString& from, const QString& to)
{
    if (!::MoveFileExW(WindowsPath(from).c_str(), WindowsPath(to).c_str(), 0))
        throw Failure(QStringLiteral("%1 to %2").arg(from, to), LastErrorText());
}

void CPatchOperations::StartProcess(const QString& program, const QStringList& arguments)
{
    // The program is named on its own (no search along PATH); the command line is
    // only its arguments' text, never given to a shell.
    const std::wstring application = WindowsPath(program);
    std::wstring commandLine = QuotedArgument(application);
    for (const QString& argument : arguments)
        commandLine += L' ' + QuotedArgument(argument.toStdWString());
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process{};
    if (!::CreateProcessW(application.c_str(), commandLine.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                          &startup, &process))
        throw Failure(program, LastErrorText());
    ::CloseHandle(process.hThread);
    ::CloseHandle(process.hProcess);
}
