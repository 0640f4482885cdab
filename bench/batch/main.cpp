// Batch benchmark: "zelkctl update --parallel 64" sends one 256 KiB ZIP package to 64
// simulated devices whose flash takes a while to acknowledge each chunk, next to the
// same update of one device, in the same run against the same simulator. The package
// holds no main firmware image, so no activation wait is part of either figure. Each
// zelkctl is timed from start to exit; the CPU time of zelkctl (its rusage) and of
// zelk-sim (/proc) tells where the time goes when the batch falls behind. Both runs
// are made twice: with every process on the shared cores, and with the simulator
// (which stands in for 64 devices with their own processors) kept apart from zelkctl.
//
// Then "zelkctl inventory" of --inventory-devices devices (0: none) against reading
// them one at a time, also with every reply --reply-delay milliseconds late.
//
//   bench_batch [--devices N] [--flash-delay MS] [--rounds R] [--inventory-devices N]
//               [--reply-delay MS]

#include "SimProcess.h"
#include "BenchOptions.h"
#include "ZipBuilder.h"

#include <QCoreApplication>
#include <QFile>
#include <QThread>
#include <QStringList>
#include <QTemporaryDir>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sched.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

constexpr int PackageBytes = 256 * 1024;
constexpr int ChunkBytes = 512;

struct Figures
{
    double wall = 0;      // seconds
    double clientCpu = 0; // zelkctl, user + system
    double simCpu = 0;    // zelk-sim during the run
};

double Seconds(const timeval& t)
{
    return double(t.tv_sec) + double(t.tv_usec) / 1e6;
}

// User + system CPU seconds of a running process so far.
double ProcessCpu(pid_t pid)
{
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    // Fields after the command name in parentheses; utime and stime are fields 14, 15.
    std::istringstream rest(text.substr(text.rfind(')') + 2));
    std::string field;
    unsigned long long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && rest >> field; ++i) {
        if (i == 14)
            utime = std::stoull(field);
        if (i == 15)
            stime = std::stoull(field);
    }
    return double(utime + stime) / double(::sysconf(_SC_CLK_TCK));
}

// Sets the CPUs of every thread of a process (0: this process); an empty set means all.
void Pin(pid_t pid, const std::vector<int>& cpus)
{
    cpu_set_t set;
    CPU_ZERO(&set);
    const long online = ::sysconf(_SC_NPROCESSORS_ONLN);
    for (int c = 0; c < online; ++c)
        if (cpus.empty() || std::find(cpus.begin(), cpus.end(), c) != cpus.end())
            CPU_SET(c, &set);
    const std::string tasks = "/proc/" + (pid ? std::to_string(pid) : std::string("self")) + "/task";
    for (const auto& task : std::filesystem::directory_iterator(tasks))
        ::sched_setaffinity(pid_t(std::stol(task.path().filename().string())), sizeof set, &set);
}

// Runs zelkctl with the arguments on the given CPUs (empty: any), output into a log
// file; exits on failure.
Figures RunZelkctl(const std::vector<std::string>& args, const std::vector<int>& cpus, const SimProcess& sim,
                   const std::string& log)
{
    std::vector<std::string> all{ZELKCTL_PATH};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : all)
        argv.push_back(a.data());
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);

    Figures f;
    Pin(0, cpus); // zelkctl and its threads inherit this
    const double simBefore = ProcessCpu(sim.Pid());
    const auto start = Clock::now();
    pid_t pid = -1;
    if (::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) {
        std::fprintf(stderr, "cannot start %s\n", ZELKCTL_PATH);
        std::exit(1);
    }
    posix_spawn_file_actions_destroy(&actions);
    Pin(0, {});
    int status = 0;
    rusage usage{};
    ::wait4(pid, &status, 0, &usage);
    f.wall = std::chrono::duration<double>(Clock::now() - start).count();
    f.simCpu = ProcessCpu(sim.Pid()) - simBefore;
    f.clientCpu = Seconds(usage.ru_utime) + Seconds(usage.ru_stime);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::fprintf(stderr, "zelkctl failed (status %d); its output:\n", status);
        std::ifstream in(log);
        std::fprintf(stderr, "%s\n", std::string(std::istreambuf_iterator<char>(in), {}).c_str());
        std::exit(1);
    }
    return f;
}

// A targets file with the addresses of the simulator's devices.
QString WriteTargets(const SimProcess& sim, const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly)) {
        std::fprintf(stderr, "cannot write the targets file\n");
        std::exit(1);
    }
    for (int n = 1; n <= sim.Devices(); ++n)
        file.write(sim.Address(n).toUtf8() + '\n');
    return path;
}

// Inventory: "zelkctl inventory" reading the properties of every device, at the
// default 32 at a time and one at a time, next to "zelkctl info" run once for each
// device in turn (what a script would do without it). On loopback a reply comes at
// once; a second simulator sends every reply a few milliseconds late, as a device
// busy with its own work across a network does, where reading many at a time pays.
void InventoryBenchmark(int devices, int rounds, int replyDelay, const QString& dir)
{
    const SimProcess prompt(devices, {QStringLiteral("--no-discovery")}, false);
    const SimProcess late(devices,
                          {QStringLiteral("--no-discovery"), QStringLiteral("--fault"),
                           QStringLiteral("all:late-reply=%1").arg(replyDelay)},
                          false);
    const std::string log = (dir + QStringLiteral("/inventory.log")).toStdString();
    const std::string promptTargets = WriteTargets(prompt, dir + QStringLiteral("/prompt.txt")).toStdString();
    const std::string lateTargets = WriteTargets(late, dir + QStringLiteral("/late.txt")).toStdString();
    struct Run
    {
        std::string name;
        const SimProcess& sim;
        std::vector<std::string> args; // empty: info on each device in turn
        Figures best;
    };
    const std::string lateName = "replies " + std::to_string(replyDelay) + " ms late, ";
    std::vector<Run> runs{
        {"inventory --parallel 32", prompt, {"inventory", "--json", "--targets", promptTargets}, {}},
        {"inventory --parallel 1", prompt, {"inventory", "--json", "--parallel", "1", "--targets", promptTargets}, {}},
        {"info x " + std::to_string(devices) + ", in turn", prompt, {}, {}},
        {lateName + "--parallel 32", late, {"inventory", "--json", "--targets", lateTargets}, {}},
        {lateName + "--parallel 1", late, {"inventory", "--json", "--parallel", "1", "--targets", lateTargets}, {}},
    };
    for (int r = 0; r < rounds; ++r) {
        for (Run& run : runs) {
            Figures f;
            if (!run.args.empty()) {
                f = RunZelkctl(run.args, {}, run.sim, log);
            } else {
                for (int n = 1; n <= devices; ++n) {
                    const Figures one = RunZelkctl({"info", run.sim.Address(n).toStdString()}, {}, run.sim, log);
                    f.wall += one.wall;
                    f.clientCpu += one.clientCpu;
                    f.simCpu += one.simCpu;
                }
            }
            if (r == 0 || f.wall < run.best.wall)
                run.best = f;
        }
    }
    std::printf("\nzelkctl inventory of %d devices (zelk-sim on loopback), properties read over each\n"
                "device's channel; best of %d rounds\n\n",
                devices, rounds);
    std::printf("%-40s %8s %13s %14s\n", "run", "wall s", "zelkctl CPU s", "zelk-sim CPU s");
    for (const Run& run : runs)
        std::printf("%-40s %8.2f %13.2f %14.2f\n", run.name.c_str(), run.best.wall, run.best.clientCpu,
                    run.best.simCpu);
    const double wall = runs[0].best.wall;
    const double lateWall = runs[3].best.wall;
    std::printf("\ninventory of %d devices (goal: under 2.00 s): %.2f s %s, %.2f s %s with replies %d ms late\n"
                "  %.1fx faster than info on each device in turn\n"
                "  replies %d ms late: %.1fx faster than one device at a time\n",
                devices, wall, wall < 2.0 ? "met" : "MISSED", lateWall, lateWall < 2.0 ? "met" : "MISSED", replyDelay,
                runs[2].best.wall / wall, replyDelay, runs[4].best.wall / lateWall);
}

// Verified updates: 250 devices sent a main firmware image (so each activates and
// restarts) with the version read again after the restart, next to the same update
// with --no-verify. The devices are back restartMs after the activation, within the
// 10 s activation wait when restartMs is below it; the goal is that verification
// adds at most the restart time beyond that wait plus 1 s.
void VerificationBenchmark(int devices, int rounds, int restartMs, const QString& dir)
{
    const QString firmware = dir + QStringLiteral("/07-12-008_bench.s37");
    {
        QFile file(firmware);
        if (!file.open(QIODevice::WriteOnly) || file.write(QByteArray(4096, 'F')) < 0) {
            std::fprintf(stderr, "cannot write the firmware image\n");
            std::exit(1);
        }
    }
    const SimProcess sim(
        devices,
        {QStringLiteral("--no-discovery"), QStringLiteral("--set"), QStringLiteral("all:restart-ms=%1").arg(restartMs)},
        false);
    const std::string targets = WriteTargets(sim, dir + QStringLiteral("/verify.txt")).toStdString();
    const std::string log = (dir + QStringLiteral("/verify.log")).toStdString();
    const std::string parallel = std::to_string(devices);
    const std::vector<std::string> plain{"update", "--parallel",           parallel,      "--targets",
                                         targets,  firmware.toStdString(), "--no-verify", "-q"};
    const std::vector<std::string> verified{"update", "--parallel",           parallel, "--targets",
                                            targets,  firmware.toStdString(), "-q"};
    Figures without, with;
    for (int r = 0; r < rounds; ++r) {
        // Each device comes back from the previous run's restart first.
        QThread::msleep(static_cast<unsigned long>(restartMs + 500));
        const Figures a = RunZelkctl(plain, {}, sim, log);
        QThread::msleep(static_cast<unsigned long>(restartMs + 500));
        const Figures b = RunZelkctl(verified, {}, sim, log);
        if (r == 0 || a.wall < without.wall)
            without = a;
        if (r == 0 || b.wall < with.wall)
            with = b;
    }
    const double added = with.wall - without.wall;
    const double beyondWait = std::max(0.0, restartMs / 1000.0 - 10.0);
    std::printf("\nzelkctl update of %d devices with a main firmware image (activation, 10 s wait),\n"
                "devices back %d ms after the activation; best of %d rounds\n\n",
                devices, restartMs, rounds);
    std::printf("%-40s %8s %13s %14s\n", "run", "wall s", "zelkctl CPU s", "zelk-sim CPU s");
    std::printf("%-40s %8.2f %13.2f %14.2f\n", "--no-verify", without.wall, without.clientCpu, without.simCpu);
    std::printf("%-40s %8.2f %13.2f %14.2f\n", "verified (version read after restart)", with.wall, with.clientCpu,
                with.simCpu);
    std::printf("\nverification adds %.2f s (goal: at most %.2f s, the restart beyond the wait + 1 s) %s\n", added,
                beyondWait + 1.0, added <= beyondWait + 1.0 ? "met" : "MISSED");
}

} // namespace

int main(int argc, char* argv[])
{
    QCoreApplication app(argc, argv);
    const QStringList args = QCoreApplication::arguments();
    const int devices = std::max(1, Option(args, "--devices", 64));
    const int flashDelay = Option(args, "--flash-delay", 5);
    const int rounds = std::max(1, Option(args, "--rounds", 2));
    const int inventoryDevices = Option(args, "--inventory-devices", 250);
    const int replyDelay = Option(args, "--reply-delay", 5);
    const int verifyDevices = Option(args, "--verify-devices", 250);
    const int restartMs = Option(args, "--restart-ms", 3000);

    QTemporaryDir dir;
    QByteArray entry(PackageBytes, Qt::Uninitialized);
    quint32 x = 88172645u;
    for (char& c : entry) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        c = char(x);
    }
    const QString package = dir.filePath(QStringLiteral("web-package.zip"));
    {
        QFile file(package);
        if (!file.open(QIODevice::WriteOnly) || file.write(BuildZip({{QStringLiteral("web.bin"), entry}})) < 0) {
            std::fprintf(stderr, "cannot write the package\n");
            return 1;
        }
    }
    const std::string log = dir.filePath(QStringLiteral("zelkctl.log")).toStdString();

    SimProcess sim(devices,
                   {QStringLiteral("--no-discovery"), QStringLiteral("--set"),
                    QStringLiteral("all:flash-delay=%1").arg(flashDelay)},
                   false);
    std::vector<std::string> single{
        "update", "--parallel", std::to_string(devices), "--ip", sim.Address(1).toStdString(), package.toStdString()};
    std::vector<std::string> batch{"update", "--parallel", std::to_string(devices)};
    for (int n = 1; n <= devices; ++n) {
        batch.push_back("--ip");
        batch.push_back(sim.Address(n).toStdString());
    }
    batch.push_back(package.toStdString());

    // Two placements: everything on the shared cores, and the simulator on a core of
    // its own with zelkctl on the other (real devices do not take the PC's CPU).
    struct Placement
    {
        const char* name;
        std::vector<int> sim, client;
        Figures single, batch;
    };
    std::vector<Placement> placements{{"shared cores", {}, {}, {}, {}}};
    if (::sysconf(_SC_NPROCESSORS_ONLN) >= 2)
        placements.push_back({"zelk-sim cpu 0, zelkctl cpu 1", {0}, {1}, {}, {}});

    // Side by side, alternating; the best round of each counts (the machine is shared).
    for (int r = 0; r < rounds; ++r) {
        for (Placement& p : placements) {
            Pin(sim.Pid(), p.sim);
            const Figures s = RunZelkctl(single, p.client, sim, log);
            const Figures b = RunZelkctl(batch, p.client, sim, log);
            if (r == 0 || s.wall < p.single.wall)
                p.single = s;
            if (r == 0 || b.wall < p.batch.wall)
                p.batch = b;
        }
    }

    const int chunks = (PackageBytes + ChunkBytes - 1) / ChunkBytes;
    std::printf("zelkctl update, one ZIP package of %d KiB a device (one %d KiB entry, no main firmware\n"
                "image: no activation wait), %d chunks of %d bytes, flash delay %d ms a chunk,\n"
                "zelk-sim with %d devices; best of %d rounds, %ld cores online\n\n",
                PackageBytes / 1024, PackageBytes / 1024, chunks, ChunkBytes, flashDelay, devices, rounds,
                ::sysconf(_SC_NPROCESSORS_ONLN));
    std::printf("%-30s %-12s %8s %13s %14s\n", "placement", "run", "wall s", "zelkctl CPU s", "zelk-sim CPU s");
    const std::string batchName = std::to_string(devices) + " devices";
    for (const Placement& p : placements) {
        std::printf("%-30s %-12s %8.2f %13.2f %14.2f\n", p.name, "1 device", p.single.wall, p.single.clientCpu,
                    p.single.simCpu);
        std::printf("%-30s %-12s %8.2f %13.2f %14.2f\n", "", batchName.c_str(), p.batch.wall, p.batch.clientCpu,
                    p.batch.simCpu);
    }
    std::printf("\nbatch / single wall time (goal: at most 1.50):\n");
    for (const Placement& p : placements) {
        const double ratio = p.batch.wall / p.single.wall;
        std::printf("  %-30s %.2f %s\n", p.name, ratio, ratio <= 1.5 ? "met" : "MISSED");
    }
    if (inventoryDevices > 0)
        InventoryBenchmark(inventoryDevices, rounds, replyDelay, dir.path());
    if (verifyDevices > 0)
        VerificationBenchmark(verifyDevices, rounds, restartMs, dir.path());
    return 0;
}
