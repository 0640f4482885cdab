/*
 * Turns SIGTERM and SIGINT into an ordinary quit of the event loop: the handler writes a byte into
 * a socket pair, and a notifier on its other end calls quit() from the loop.
 */
#include "SimPlatform.h"

#include "SimEventDispatcher.h"

#include <QCoreApplication>
#include <QSocketNotifier>

#include <csignal>
#include <sys/socket.h>
#include <unistd.h>

#ifdef Q_OS_LINUX
#include <sys/prctl.h>
#endif

namespace {

int g_signalPipe[2] = {-1, -1};

void OnSignal(int)
{
    // write() is async-signal-safe; Qt calls are not allowed in a handler.
    const char byte = 1;
    [[maybe_unused]] const auto n = ::write(g_signalPipe[1], &byte, 1);
}

} // namespace

namespace SimPlatform {

QAbstractEventDispatcher* MakeEventDispatcher()
{
    return new SimEventDispatcher;
}

bool ExitWithParent()
{
#ifdef Q_OS_LINUX
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    // A parent that ended before prctl() sends no signal.
    if (::getppid() == 1)
        return false;
#endif
    return true;
}

bool HandleStopSignals(QCoreApplication& app)
{
    // Made before the handlers are installed, since OnSignal writes to it.
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, g_signalPipe) != 0)
        return false;
    auto* signalNotifier = new QSocketNotifier(g_signalPipe[0], QSocketNotifier::Read, &app);
    QObject::connect(signalNotifier, &QSocketNotifier::activated, &app, [] { QCoreApplication::quit(); });
    struct sigaction action = {};
    action.sa_handler = OnSignal;
    sigemptyset(&action.sa_mask);
    ::sigaction(SIGTERM, &action, nullptr);
    ::sigaction(SIGINT, &action, nullptr);
    ::signal(SIGPIPE, SIG_IGN);
    return true;
}

QString StopSignalNames()
{
    return QStringLiteral("SIGTERM or SIGINT");
}

void Stopped() {}

} // namespace SimPlatform
