/*
 * Runs the simulator as a child process of the test. The constructors choose or take a first
 * address and pass it to TryStart, which spawns the program with its standard output on a pipe and
 * waits there for a JSON line with the event "ready". The pid, the pipe and the address are stored
 * only after that line, so a failed attempt leaves nothing for Stop to clean up. Status 3 makes
 * the constructor with random ranges try another one; other failures throw. The destructor calls
 * Stop, which ends the child and reaps it.
 */
#include "SimProcess.h"

#include <QFile>
#include <QHostAddress>
#include <QJsonDocument>
#include <QThread>

#include <chrono>
#include <random>
#include <spawn.h>
#include <stdexcept>
#include <string>
#include <vector>

#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

// Waits for the child to end within timeoutMs; returns its exit status, or -2.
int WaitExit(pid_t pid, int timeoutMs)
{
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        int status = 0;
        const pid_t r = ::waitpid(pid, &status, WNOHANG);
        // An end by a signal is reported as a shell does it: SIGKILL (9) gives 137. The negative
        // results stay apart from these: -1 when waitpid fails, -2 when the child still runs at
        // the deadline.
        if (r == pid)
            return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        if (r < 0)
            return -1;
        if (Clock::now() > deadline)
            return -2;
        ::usleep(2000);
    }
}

} // namespace

SimProcess::SimProcess(int devices, const QStringList& extraArgs, bool record) : m_devices(devices), m_record(record)
{
    if (!m_dir.isValid())
        throw std::runtime_error("SimProcess: no temporary folder");
    std::random_device seed;
    // The pid is mixed in so that test programs running side by side draw different ranges even if
    // random_device gave them the same seed.
    std::mt19937 rng(seed() ^ std::uint32_t(::getpid()));
    for (int attempt = 0; attempt < 20; ++attempt) {
        // 127.a.b.1 with a from 1 to 254: clear of 127.0.0.x, which others use.
        const quint32 a = 1 + rng() % 254, b = rng() % 256;
        // In host byte order: a = 5 and b = 9 give 0x7F050901, which is 127.5.9.1.
        const quint32 first = (127u << 24) | (a << 16) | (b << 8) | 1u;
        const int status = TryStart(first, extraArgs);
        if (status == 0)
            return;
        // Only a range that could not be bound is worth another draw; any other failure would just
        // repeat itself.
        if (status != 3)
            throw std::runtime_error("SimProcess: zelk-sim did not start (status " + std::to_string(status) + ")");
    }
    throw std::runtime_error("SimProcess: no free address range for zelk-sim");
}

SimProcess::SimProcess(const QString& firstAddress, int devices, const QStringList& extraArgs)
    : SimProcess(QStringList(), firstAddress, devices, extraArgs)
{}

SimProcess::SimProcess(const QStringList& launcher, const QString& firstAddress, int devices,
                       const QStringList& extraArgs)
    : m_launcher(launcher), m_devices(devices), m_record(true)
{
    if (!m_dir.isValid())
        throw std::runtime_error("SimProcess: no temporary folder");
    const QHostAddress first(firstAddress);
    const int status = TryStart(first.toIPv4Address(), extraArgs);
    if (status != 0)
        throw std::runtime_error("SimProcess: zelk-sim did not start (status " + std::to_string(status) + ")");
}

QString SimProcess::ExecutablePath()
{
    return QStringLiteral(ZELK_SIM_PATH);
}

SimProcess::~SimProcess()
{
    Stop();
}

int SimProcess::TryStart(quint32 first, const QStringList& extraArgs)
{
    std::vector<std::string> args;
    for (const QString& word : m_launcher)
        args.push_back(word.toStdString());
    // With a launcher its first word becomes argv[0] and the simulator's path is one of its
    // arguments; without one the path itself is argv[0].
    args.insert(args.end(), {ZELK_SIM_PATH, "--devices", std::to_string(m_devices), "--first-address",
                             QHostAddress(first).toString().toStdString(), "--exit-with-parent"});
    if (m_record) {
        args.push_back("--record");
        args.push_back(RecordPath().toStdString());
    }
    for (const QString& a : extraArgs)
        args.push_back(a.toStdString());
    // argv points into the strings of args, so args must not change from here until the spawn.
    std::vector<char*> argv;
    for (auto& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);

    int pipe[2];
    // Close-on-exec keeps both ends out of other programs started meanwhile. The dup2 action gives
    // the child a standard output without that flag.
    if (::pipe2(pipe, O_CLOEXEC) != 0)
        throw std::runtime_error("SimProcess: pipe failed");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipe[1], STDOUT_FILENO);
    pid_t pid = -1;
    const int rc = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    // The write end is closed here in the parent, too: as long as it were open, the child's death
    // would not show as the end of the output and a failed start would take the full 20 s.
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipe[1]);
    if (rc != 0) {
        ::close(pipe[0]);
        throw std::runtime_error("SimProcess: cannot start " + args.front());
    }

    // Wait for the ready line (or the end of the output, when it fails).
    std::string line;
    const auto deadline = Clock::now() + std::chrono::seconds(20);
    bool ready = false;
    while (!ready && Clock::now() < deadline) {
        pollfd p{pipe[0], POLLIN, 0};
        // Waiting in slices of 100 ms lets the loop look at its deadline; an interrupted poll also
        // just goes round again.
        if (::poll(&p, 1, 100) <= 0)
            continue;
        char buffer[4096];
        const ssize_t n = ::read(pipe[0], buffer, sizeof buffer);
        if (n <= 0)
            break;
        line.append(buffer, std::size_t(n));
        const auto newline = line.find('\n');
        if (newline != std::string::npos) {
            // Only the first line counts. Anything other than the ready event there is a failed
            // start.
            const auto doc = QJsonDocument::fromJson(QByteArray(line.data(), qsizetype(newline)));
            ready = doc.object().value(QStringLiteral("event")).toString() == QLatin1String("ready");
            break;
        }
    }
    if (!ready) {
        ::close(pipe[0]);
        ::kill(pid, SIGKILL);
        // A child that has already exited keeps its own status, such as 3, in spite of the
        // SIGKILL; one that was still running gives 137. Waiting also reaps it.
        const int status = WaitExit(pid, 5000);
        // To the callers 0 means ready, so a program that exited with 0 without saying so is
        // turned into -1.
        return status == 0 ? -1 : status;
    }
    m_pid = pid;
    // The read end stays open while the simulator runs; with no reader left, its next write to
    // standard output would raise SIGPIPE.
    m_stdout = pipe[0];
    m_first = first;
    return 0;
}

int SimProcess::Stop()
{
    // The test matters beyond a second call: kill with a pid of -1 would signal every process this
    // user may signal. A later call skips the block and returns the stored status.
    if (m_pid > 0) {
        ::kill(m_pid, SIGTERM);
        m_exitCode = WaitExit(m_pid, 5000);
        // SIGTERM had no effect within 5 s. The second wait only reaps the child; its 137 is
        // dropped in favour of -1.
        if (m_exitCode == -2) {
            ::kill(m_pid, SIGKILL);
            WaitExit(m_pid, 5000);
            m_exitCode = -1;
        }
        m_pid = -1;
    }
    if (m_stdout >= 0) {
        ::close(m_stdout);
        m_stdout = -1;
    }
    return m_exitCode;
}
