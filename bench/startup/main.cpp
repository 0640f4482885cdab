// zelk-loader's start-up: the time from starting the process to its main window being
// mapped on the display, and its resident memory half a second later, for the program as
// built and for a copy carrying 20 embedded packages (the Open menu is filled from them
// at start). Runs itself under xvfb-run when there is no display. Each start gets a
// fresh per-user runtime folder, so the single-instance lock never meets an earlier run.
//
//   bench_startup [--against PROGRAM]   PROGRAM (another build of zelk-loader, say the
//                                       last release's) measured in the same runs


#include "BenchDisplay.h"
#include "embedding/CFirmwareEmbedding.h"

#include <QCoreApplication>
#include <QFile>
#include <QRandomGenerator>
#include <QTemporaryDir>

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <poll.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
const char* const Title = "KORVA Zelk Loader / Updater";
// Odd, so that the median is a measured value: the fifth of nine.
constexpr int Runs = 9;
constexpr int Packages = 20;
// A multiple of 4, because the packages are filled in 32-bit words. Twenty of them add 2.5 MiB to
// the copy.
constexpr qsizetype PackageSize = 128 * 1024;

struct Sample
{
    // Negative when the window did not appear in time. The memory is then not read and stays 0.
    double seconds = 0;
    double residentMiB = 0;
};

// The kernel gives VmRSS in kB, so 61440 becomes 60 MiB. The result is -1 when there is no such
// line, as for a process that has already ended.
double ResidentMiB(pid_t pid)
{
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmRSS:", 0) == 0)
            return std::strtod(line.c_str() + 6, nullptr) / 1024.0;
    return -1;
}

// Tries the plain WM_NAME string first, then the same property in whatever encoding it was set.
// The title has to match exactly, so other windows the program maps are not taken for the main
// one.
bool HasTitle(Display* display, Window window)
{
    char* name = nullptr;
    bool match = false;
    if (XFetchName(display, window, &name) && name) {
        match = std::strcmp(name, Title) == 0;
        XFree(name);
    }
    if (!match) {
        XTextProperty text;
        if (XGetWMName(display, window, &text) && text.value) {
            match = std::strcmp(reinterpret_cast<const char*>(text.value), Title) == 0;
            XFree(text.value);
        }
    }
    return match;
}

// Starts the program and waits for its main window to be mapped.
Sample StartOnce(Display* display, const QString& program)
{
    // Lives until the return, by which time the program has been waited for, so the folder is not
    // removed under a running process.
    QTemporaryDir runtime;
    QFile::setPermissions(runtime.path(), QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    const QByteArray runtimeDir = runtime.path().toLocal8Bit();
    const QByteArray path = program.toLocal8Bit();

    Window root = DefaultRootWindow(display);
    // Reports windows mapped directly under the root. It is selected before the start so that no
    // map event is missed; XSync makes sure the server has acted on it, and the loop then throws
    // away events left from the previous start.
    XSelectInput(display, root, SubstructureNotifyMask);
    XSync(display, False);
    while (XPending(display)) {
        XEvent stale;
        XNextEvent(display, &stale);
    }

    // Taken before the fork, so the time includes creating the process and loading the program.
    const auto start = Clock::now();
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::setenv("XDG_RUNTIME_DIR", runtimeDir.constData(), 1);
        ::unsetenv("QT_QPA_PLATFORM");
        // Keeps the program's own output out of the results table. If the exec fails, the child
        // exits with 127, no window appears and the wait below runs to its 20 s limit.
        const int devnull = ::open("/dev/null", O_WRONLY);
        ::dup2(devnull, 1);
        ::dup2(devnull, 2);
        ::execl(path.constData(), path.constData(), static_cast<char*>(nullptr));
        ::_exit(127);
    }

    Sample sample;
    const int fd = ConnectionNumber(display);
    bool shown = false;
    while (!shown && Clock::now() - start < std::chrono::seconds(20)) {
        // Empties Xlib's queue before polling: events Xlib has already read from the socket would
        // not wake the poll. The 5 ms only bound the wait, since a new event ends it at once.
        while (XPending(display)) {
            XEvent event;
            XNextEvent(display, &event);
            if (event.type == MapNotify && HasTitle(display, event.xmap.window)) {
                sample.seconds = std::chrono::duration<double>(Clock::now() - start).count();
                shown = true;
            }
        }
        if (!shown) {
            pollfd p{fd, POLLIN, 0};
            ::poll(&p, 1, 5);
        }
    }
    if (shown) {
        ::usleep(500 * 1000);
        // The child has not been waited for yet, so the pid still belongs to it even if it has
        // ended.
        sample.residentMiB = ResidentMiB(pid);
    } else {
        sample.seconds = -1;
    }
    ::kill(pid, SIGTERM);
    // Allows 300 waits of 10 ms, about 3 s, for a normal exit after SIGTERM.
    int status = 0;
    for (int i = 0; i < 300 && ::waitpid(pid, &status, WNOHANG) == 0; ++i)
        ::usleep(10000);
    // Gives 0 only while the child still runs. If the loop has already collected it, waitpid
    // returns -1 and the kill is skipped.
    if (::waitpid(pid, &status, WNOHANG) == 0) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
    }
    return sample;
}

// Sorts its own copy, so the caller's values keep their order. Needs at least one value.
double Median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

} // namespace

int main(int argc, char** argv)
{
    NeedDisplay("bench_startup", argc, argv);
    QCoreApplication app(argc, argv);

    // The copy with 20 packages of 128 KiB, about the size of a real firmware package.
    QTemporaryDir dir;
    // The packages go into this copy, so the program as built stays unchanged for its own runs.
    const QString withPackages = dir.filePath(QStringLiteral("zelk-loader"));
    QFile::copy(QStringLiteral(ZELK_LOADER_PATH), withPackages);
    {
        // The block ends the store before the copy is first started; Linux refuses to execute a
        // file that is still open for writing.
        CFirmwareEmbedding store(withPackages);
        for (int i = 0; i < Packages; ++i) {
            const QString source = dir.filePath(QStringLiteral("package%1.zip").arg(i));
            QFile file(source);
            file.open(QIODevice::WriteOnly);
            // Left uninitialised because the next line overwrites all of it with random words,
            // 32768 for 128 KiB. Random bytes hardly compress, so a package keeps its full size.
            QByteArray bytes(PackageSize, Qt::Uninitialized);
            QRandomGenerator::global()->fillRange(reinterpret_cast<quint32*>(bytes.data()), bytes.size() / 4);
            file.write(bytes);
            // Closing writes out what is still buffered, so the file is complete before its path
            // is handed to the store.
            file.close();
            store.AddPackage(source, QStringLiteral("Zelk Firmware 3.%1.0.zip").arg(i));
        }
    }

    Display* display = XOpenDisplay(nullptr);
    if (!display) {
        std::fprintf(stderr, "bench_startup: cannot open the display\n");
        return 1;
    }
    const QStringList args = app.arguments();
    const qsizetype against = args.indexOf(QStringLiteral("--against"));
    const QString other = against >= 0 ? args.value(against + 1) : QString();
    // Without --against, or with no value after it, the third program is empty and is left out of
    // the runs and the table.
    const int variants = other.isEmpty() ? 2 : 3;
    const QString programs[3] = {QStringLiteral(ZELK_LOADER_PATH), withPackages, other};
    std::vector<double> seconds[3], memory[3];
    StartOnce(display, programs[0]); // warms the file cache and the font cache
    if (!other.isEmpty())
        StartOnce(display, other);
    for (int run = 0; run < Runs; ++run) {
        // Each round starts every variant once, so a slow spell of the machine falls on all of
        // them rather than on one.
        for (int variant = 0; variant < variants; ++variant) {
            const Sample s = StartOnce(display, programs[variant]);
            // One missing window ends the benchmark, as its -1 would otherwise enter the medians
            // and the best time.
            if (s.seconds < 0) {
                std::fprintf(stderr, "bench_startup: the window did not appear\n");
                return 1;
            }
            seconds[variant].push_back(s.seconds);
            memory[variant].push_back(s.residentMiB);
        }
    }
    XCloseDisplay(display);

    std::printf("zelk-loader start-up under Xvfb, %d runs each, alternating (goals: < 0.5 s, < 80 MiB)\n", Runs);
    std::printf("%-28s %12s %12s %14s\n", "program", "median s", "best s", "resident MiB");
    const char* names[3] = {"as built", "20 embedded packages", "--against"};
    for (int v = 0; v < variants; ++v)
        std::printf("%-28s %12.3f %12.3f %14.1f\n", names[v], Median(seconds[v]),
                    *std::min_element(seconds[v].begin(), seconds[v].end()), Median(memory[v]));
    // Ratios of medians: 0.45 s against 0.30 s prints 1.50, the copy with packages taking half as
    // long again.
    std::printf("ratio 20 packages / as built: time %.2f, memory %.2f\n", Median(seconds[1]) / Median(seconds[0]),
                Median(memory[1]) / Median(memory[0]));
    if (!other.isEmpty())
        std::printf("ratio as built / --against: time %.2f, memory %.2f\n", Median(seconds[0]) / Median(seconds[2]),
                    Median(memory[0]) / Median(memory[2]));
    // The goals are only printed in the heading; the exit status does not depend on them.
    return 0;
}
