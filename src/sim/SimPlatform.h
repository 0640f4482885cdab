#pragma once

#include <QString>

class QAbstractEventDispatcher;
class QCoreApplication;

// What the simulator's process does differently on each platform, one back-end per
// platform (SimPlatformPosix.cpp, SimPlatformWindows.cpp), chosen at build time.
namespace SimPlatform {

// The event loop's dispatcher, set before the application is made; nullptr for Qt's
// own. Linux: epoll (SimEventDispatcher). Windows: Qt's, which watches sockets with
// WSAAsyncSelect.
QAbstractEventDispatcher* MakeEventDispatcher();

// --exit-with-parent: the simulator ends when the process that started it ends.
// Returns false when that process has ended already (the simulator then ends at once).
// Linux: the parent-death signal. Windows: nothing (the starting process ends the
// simulator, e.g. by closing a job object it put it in).
bool ExitWithParent();

// The stop signal quits the application: SIGTERM and SIGINT on Linux; Ctrl+C,
// Ctrl+Break and the console's closing on Windows. false when it cannot be set up.
bool HandleStopSignals(QCoreApplication& app);
// The stop signals' names, for the help text.
QString StopSignalNames();
// Called once the simulator has written its last record and is about to end (on
// Windows a console that is being closed waits for it).
void Stopped();

} // namespace SimPlatform
