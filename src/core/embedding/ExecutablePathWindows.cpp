#include "ExecutablePath.h"

#include <vector>

#include <windows.h>

QString RunningExecutablePath()
{
    // The module's own path, grown until it fits (paths may be longer than MAX_PATH).
    std::vector<wchar_t> path(MAX_PATH);
    for (;;) {
        const DWORD n = ::GetModuleFileNameW(nullptr, path.data(), DWORD(path.size()));
        if (n == 0)
            return {};
        if (n < path.size())
            return QString::fromWCharArray(path.data(), int(n)).replace(QLatin1Char('\\'), QLatin1Char('/'));
        if (path.size() >= 32768)
            return {};
        path.resize(path.size() * 2);
    }
}
