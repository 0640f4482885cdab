// Ctrl-C in zelkctl on Windows: a console control handler, which the system runs on a
// thread of its own, requests the stop; a second Ctrl-C is left to the default
// handler, which ends the program.
#include "CliInterrupt.h"

#include <atomic>

#include <windows.h>

namespace cli {

namespace {

std::atomic<std::stop_source*> g_watch{nullptr};

BOOL WINAPI OnControl(DWORD event)
{
    if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT)
        return FALSE;
    std::stop_source* watch = g_watch.exchange(nullptr);
    if (!watch)
        return FALSE;
    watch->request_stop();
    return TRUE;
}

} // namespace

InterruptWatch::InterruptWatch()
{
    g_watch.store(&m_stop);
    ::SetConsoleCtrlHandler(OnControl, TRUE);
}

InterruptWatch::~InterruptWatch()
{
    ::SetConsoleCtrlHandler(OnControl, FALSE);
    g_watch.store(nullptr);
}

} // namespace cli
