#pragma once

// What the Windows platform files share (built for Windows only).

#include <QString>

#include <string>

// The system's own text for an error code (GetLastError, WSAGetLastError), without
// its closing full stop, since the messages add their own; "system error N" when
// the system has no text for it.
QString WindowsErrorText(unsigned long error);

// A path as the wide-character functions take it: UTF-16, with backslashes.
std::wstring WindowsPath(const QString& path);
