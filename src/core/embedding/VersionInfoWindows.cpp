// The program's version text on Windows: the FileVersion string of the executable's
// VERSIONINFO resource, under the first entry of its translation table.
#include "VersionInfo.h"

#include "ExecutablePath.h"
#include "common/WindowsApi.h"

#include <vector>

#include <windows.h>

QString GetFileVersionText(const QString& path)
{
    const std::wstring file = WindowsPath(path);
    DWORD ignored = 0;
    const DWORD size = ::GetFileVersionInfoSizeW(file.c_str(), &ignored);
    if (size == 0)
        return {};
    std::vector<unsigned char> block(size);
    if (!::GetFileVersionInfoW(file.c_str(), 0, size, block.data()))
        return {};
    void* translations = nullptr;
    UINT length = 0;
    if (!::VerQueryValueW(block.data(), L"\\VarFileInfo\\Translation", &translations, &length) || !translations
        || length < 4)
        return {};
    const auto* pair = static_cast<const WORD*>(translations);
    const QString lookup = QString::asprintf("\\StringFileInfo\\%04X%04X\\FileVersion", pair[0], pair[1]);
    void* value = nullptr;
    length = 0;
    if (!::VerQueryValueW(block.data(), lookup.toStdWString().c_str(), &value, &length) || !value)
        return {};
    // The value's length counts characters; the text ends at its terminating zero.
    const auto* text = static_cast<const wchar_t*>(value);
    UINT n = 0;
    while (n < length && text[n] != L'\0')
        ++n;
    return QString::fromWCharArray(text, int(n));
}

QString GetProgramVersion()
{
    return GetFileVersionText(RunningExecutablePath());
}
