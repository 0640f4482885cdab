#include "common/WindowsApi.h"

#include <windows.h>

QString WindowsErrorText(unsigned long error)
{
    wchar_t* text = nullptr;
    const DWORD n =
        ::FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                         nullptr, DWORD(error), 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
    QString result = n > 0 ? QString::fromWCharArray(text, int(n)).trimmed() : QString();
    if (text)
        ::LocalFree(text);
    while (result.endsWith(QLatin1Char('.')))
        result.chop(1);
    return result.isEmpty() ? QStringLiteral("system error %1").arg(error) : result;
}

std::wstring WindowsPath(const QString& path)
{
    QString native = path;
    return native.replace(QLatin1Char('/'), QLatin1Char('\\')).toStdWString();
}
