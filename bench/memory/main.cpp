// Memory benchmark: zelkctl's peak memory (its maximum resident set) for a batch
// update of 12 simulated devices from a ZIP package with one 200 MiB entry, next to
// the same update of one device and of a package with a small entry (what zelkctl
// needs anyway), all in one run; and for "embedded add" of the same package. The
// goal: the batch stays under 1.5 times the entry, whatever the number of devices.
//
// A batch sends 200 MiB to each device in 512-byte chunks, which takes minutes; the
// peak comes when every device is sending the entry, so each update is interrupted
// (Ctrl-C, which cancels the jobs) a few seconds after the last device started it.
//
//   bench_memory [--entry-mib N] [--devices N] [--zelkctl PATH]
// (--zelkctl: another build's zelkctl, to compare)

#include "SimProcess.h"
#include "BenchOptions.h"
#include "ZipBuilder.h"

#include <QCoreApplication>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QStringList>
#include <QTemporaryDir>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;


void WriteFile(const QString& path, const QByteArray& bytes)
{
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size()) {
        std::fprintf(stderr, "cannot write %s\n", qPrintable(path));
        std::exit(1);
    }
}

struct Run
{
    double peakMiB = 0;
    int status = -1;
    int started = 0; // devices that began sending the watched entry
};

// Runs zelkctl; with a watched entry, reads its JSON events and interrupts it once
// `devices` devices have begun sending that entry and `afterMs` more have passed.
std::string g_zelkctl = ZELKCTL_PATH;

Run RunZelkctl(const std::vector<std::string>& args, const QString& watched = {}, int devices = 0, int afterMs = 0)
{
    std::vector<std::string> all{g_zelkctl};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : all)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    int pipe[2];
    if (::pipe2(pipe, O_CLOEXEC) != 0)
        std::exit(1);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, pipe[1], STDOUT_FILENO);
    pid_t pid = -1;
    if (::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) {
        std::fprintf(stderr, "cannot start %s\n", g_zelkctl.c_str());
        std::exit(1);
    }
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipe[1]);

    Run run;
    std::string pending;
    Clock::time_point allStarted{};
    bool interrupted = false;
    for (;;) {
        pollfd p{pipe[0], POLLIN, 0};
        const int ready = ::poll(&p, 1, 100);
        if (ready > 0) {
            char buffer[65536];
            const ssize_t n = ::read(pipe[0], buffer, sizeof buffer);
            if (n <= 0)
                break;
            pending.append(buffer, size_t(n));
            for (std::size_t end; (end = pending.find('\n')) != std::string::npos; pending.erase(0, end + 1)) {
                const QJsonObject event = QJsonDocument::fromJson(QByteArray(pending.data(), qsizetype(end))).object();
                if (event.value("event").toString() == "file" && event.value("name").toString() == watched
                    && ++run.started == devices)
                    allStarted = Clock::now();
            }
        }
        if (!interrupted && run.started == devices && devices > 0
            && Clock::now() - allStarted > std::chrono::milliseconds(afterMs)) {
            ::kill(pid, SIGINT);
            interrupted = true;
        }
    }
    ::close(pipe[0]);
    int status = 0;
    rusage usage{};
    ::wait4(pid, &status, 0, &usage);
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    run.peakMiB = double(usage.ru_maxrss) / 1024.0;
    return run;
}


} // namespace

int main(int argc, char* argv[])
{
    QCoreApplication app(argc, argv);
    const QStringList args = QCoreApplication::arguments();
    const int entryMiB = std::max(1, Option(args, "--entry-mib", 200));
    const int devices = std::max(1, Option(args, "--devices", 12));
    if (const qsizetype i = args.indexOf(QStringLiteral("--zelkctl")); i >= 0)
        g_zelkctl = args.value(i + 1).toStdString();

    QTemporaryDir dir;
    const QString big = dir.filePath("big-package.zip");
    const QString small = dir.filePath("small-package.zip");
    // The packages are made by a child of its own: a program started from here counts
    // this process's peak memory as its own (the peak carries over into a program
    // started from a copy of this process), so this one must stay small.
    const pid_t maker = ::fork();
    if (maker == 0) {
        {
            const QByteArray entry(qsizetype(entryMiB) << 20, 'z'); // stored: its bytes do not matter
            WriteFile(big, BuildZip({{"web/readme.txt", "a small entry first"}, {"data.bin", entry}}));
        }
        WriteFile(small,
                  BuildZip({{"web/readme.txt", "a small entry first"}, {"data.bin", QByteArray(64 * 1024, 'z')}}));
        ::_exit(0);
    }
    int made = -1;
    if (maker < 0 || ::waitpid(maker, &made, 0) != maker || !WIFEXITED(made) || WEXITSTATUS(made) != 0) {
        std::fprintf(stderr, "cannot make the packages\n");
        return 1;
    }

    SimProcess sim(devices, {QStringLiteral("--no-discovery")}, false);
    auto update = [&](int count, const QString& package) {
        std::vector<std::string> a{"update", "--json", "--parallel", std::to_string(count)};
        for (int n = 1; n <= count; ++n)
            a.push_back(sim.Address(n).toStdString());
        a.push_back(package.toStdString());
        return a;
    };
    // Interrupted 3 s after the last device began the entry; the small package runs out.
    const Run fixed = RunZelkctl(update(devices, small));
    const Run one = RunZelkctl(update(1, big), "data.bin", 1, 3000);
    const Run batch = RunZelkctl(update(devices, big), "data.bin", devices, 3000);

    const QString exe = dir.filePath("zelkctl-copy");
    QFile::copy(QString::fromStdString(g_zelkctl), exe);
    const Run add =
        RunZelkctl({"embedded", "add", big.toStdString(), "--name", "big-package.zip", "--exe", exe.toStdString()});

    const double entry = entryMiB;
    std::printf("%s: peak memory (maximum resident set), one run each, side by side\n", g_zelkctl.c_str());
    std::printf("package: %d MiB entry stored, plus a small one; %d simulated devices on loopback\n\n", entryMiB,
                devices);
    std::printf("%-44s %10s %14s\n", "run", "peak MiB", "peak / entry");
    std::printf("%-44s %10.1f %14s\n", "update, small package, all devices", fixed.peakMiB, "-");
    std::printf("%-44s %10.1f %14.2f\n", "update, 1 device (interrupted in the entry)", one.peakMiB,
                one.peakMiB / entry);
    std::printf("%-44s %10.1f %14.2f   (goal: < 1.5)\n",
                qPrintable(QStringLiteral("update, %1 devices (interrupted in the entry)").arg(devices)), batch.peakMiB,
                batch.peakMiB / entry);
    std::printf("%-44s %10.1f %14.2f\n", "embedded add of the package", add.peakMiB, add.peakMiB / entry);
    std::printf("\n%d of %d devices were sending the entry when the batch was interrupted; exit statuses: "
                "%d %d %d %d\n",
                batch.started, devices, fixed.status, one.status, batch.status, add.status);
    rusage self{};
    ::getrusage(RUSAGE_SELF, &self);
    std::printf("(this program's own peak, which the figures above cannot go below: %.1f MiB)\n",
                double(self.ru_maxrss) / 1024.0);
    return 0;
}
