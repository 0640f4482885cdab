/*
 * Answers a single ioctl request, TIOCGWINSZ, so code written for the Linux call can ask for the
 * terminal size unchanged.
 */
#pragma once
// zelkctl on Windows: the terminal's size, which Linux gives through TIOCGWINSZ, from
// the console's window.
#include <io.h>

#include <windows.h>

#define TIOCGWINSZ 0x5413

struct winsize
{
    unsigned short ws_row;
    unsigned short ws_col;
    unsigned short ws_xpixel;
    unsigned short ws_ypixel;
};

inline int ioctl(int fd, unsigned long request, winsize* size)
{
    CONSOLE_SCREEN_BUFFER_INFO info{};
    HANDLE console = reinterpret_cast<HANDLE>(::_get_osfhandle(fd));
    // Any other request, or a handle that is no console, fails and leaves size untouched.
    if (request != TIOCGWINSZ || console == INVALID_HANDLE_VALUE || !::GetConsoleScreenBufferInfo(console, &info))
        return -1;
    // Both edges are inclusive: Left 0 and Right 119 make 120 columns.
    size->ws_col = static_cast<unsigned short>(info.srWindow.Right - info.srWindow.Left + 1);
    size->ws_row = static_cast<unsigned short>(info.srWindow.Bottom - info.srWindow.Top + 1);
    size->ws_xpixel = size->ws_ypixel = 0;
    return 0;
}
