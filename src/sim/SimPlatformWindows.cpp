#include "SimPlatform.h"

#include <QCoreApplication>
#include <QMetaObject>

#include <windows.h>

namespace {

HANDLE g_stopped = nullptr; // set once the simulator has written its last record

BOOL WINAPI OnConsoleEvent(DWORD type)
{
    // On a thread of the system's: the quit is handed to the main thread's loop.
    if (QCoreApplication* app = QCoreApplication::instance())
        QMetaObject::invokeMethod(
            app, [] { QCoreApplication::quit(); }, Qt::QueuedConnection);
    // The system ends the process as soon as this returns from a console's closing, a
    // log-off or a shut-down: the simulator is given a few seconds to end in order.
    if (type == CTRL_CLOSE_EVENT || type == CTRL_LOGOFF_EVENT || type == CTRL_SHUTDOWN_EVENT)
        ::WaitForSingleObject(g_stopped, 4000);
    return TRUE;
}

} // namespace

namespace SimPlatform {

QAbstractEventDispatcher* MakeEventDispatcher()
{
    return nullptr;
}

bool ExitWithParent()
{
    return true;
}

bool HandleStopSignals(QCoreApplication&)
{
    g_stopped = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
    return g_stopped && ::SetConsoleCtrlHandler(OnConsoleEvent, TRUE);
}

QString StopSignalNames()
{
    return QStringLiteral("Ctrl+C, Ctrl+Break or the console's closing");
}

void Stopped()
{
    if (g_stopped)
        ::SetEvent(g_stopped);
}

} // namespace SimPlatform
