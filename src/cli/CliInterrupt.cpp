#include "CliInterrupt.h"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <unistd.h>

namespace cli {

namespace {

// The write end of the running watch's pipe. The signal handler may only write to
// it; the watch's thread makes the stop request.
volatile std::sig_atomic_t g_interruptPipe = -1;

void OnInterrupt(int)
{
    const int saved = errno;
    const char byte = 'i';
    if (g_interruptPipe >= 0) {
        [[maybe_unused]] const auto n = ::write(g_interruptPipe, &byte, 1);
    }
    errno = saved;
}

struct sigaction g_previous;

} // namespace

InterruptWatch::InterruptWatch()
{
    if (::pipe2(m_pipe, O_CLOEXEC) != 0)
        return; // Ctrl-C keeps its default: it ends the program
    g_interruptPipe = m_pipe[1];
    struct sigaction action = {};
    action.sa_handler = OnInterrupt;
    // The first Ctrl-C is ours; the next one gets the default again.
    action.sa_flags = SA_RESETHAND | SA_RESTART;
    sigemptyset(&action.sa_mask);
    ::sigaction(SIGINT, &action, &g_previous);
    m_thread = std::thread([this] {
        char byte = 0;
        for (;;) {
            const ssize_t n = ::read(m_pipe[0], &byte, 1);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0 || byte == 'q')
                return;
            m_stop.request_stop();
        }
    });
}

InterruptWatch::~InterruptWatch()
{
    if (m_pipe[1] < 0)
        return;
    ::sigaction(SIGINT, &g_previous, nullptr);
    g_interruptPipe = -1;
    const char quit = 'q';
    [[maybe_unused]] const auto n = ::write(m_pipe[1], &quit, 1);
    m_thread.join();
    ::close(m_pipe[0]);
    ::close(m_pipe[1]);
}

} // namespace cli
