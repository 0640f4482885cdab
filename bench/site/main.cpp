// The site window with 250 devices: "zelkctl update --parallel P" and the site window's
// firmware update with P devices at a time, on the same 250 simulated devices (each
// chunk acknowledged a few milliseconds late, as a device's flash does), alternately,
// best of R rounds each. While the window's run goes on, a probe thread posts a call to
// the window's thread every 10 ms and the time until it runs is the event loop's
// latency (what a click or a key would wait). The window's resident memory is read
// after the run. Runs itself under xvfb-run when there is no display.
//
//   bench_site [--devices N] [--parallel P] [--rounds R] [--file-kib K] [--flash-delay MS]

#include "BenchDisplay.h"
#include "BenchOptions.h"
#include "SimProcess.h"

#include "ZelkApplication.h"
#include "site/FormSite.h"

#include <QApplication>
#include <QFile>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QSpinBox>
#include <QTemporaryDir>
#include <QTimer>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

double Seconds(Clock::duration d)
{
    return std::chrono::duration<double>(d).count();
}

double StatusMiB(const char* field)
{
    std::ifstream status("/proc/self/status");
    std::string line;
    const std::string key = std::string(field) + ":";
    while (std::getline(status, line))
        if (line.rfind(key, 0) == 0)
            return std::strtod(line.c_str() + key.size(), nullptr) / 1024.0;
    return -1;
}

// zelkctl with the arguments, output into a log file; its wall time. Exits on failure.
double RunZelkctl(const std::vector<std::string>& args, const std::string& log)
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
    const auto start = Clock::now();
    pid_t pid = -1;
    if (::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) {
        std::fprintf(stderr, "cannot start %s\n", ZELKCTL_PATH);
        std::exit(1);
    }
    posix_spawn_file_actions_destroy(&actions);
    int status = 0;
    ::waitpid(pid, &status, 0);
    const double wall = Seconds(Clock::now() - start);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::ifstream in(log);
        std::fprintf(stderr, "zelkctl failed (status %d):\n%s\n", status,
                     std::string(std::istreambuf_iterator<char>(in), {}).c_str());
        std::exit(1);
    }
    return wall;
}

// Posts a call to the window's thread every 10 ms; each call notes how long it waited.
class LatencyProbe
{
public:
    LatencyProbe()
        : m_thread([this] {
              while (!m_stop.load()) {
                  const Clock::time_point posted = Clock::now();
                  QMetaObject::invokeMethod(
                      qApp,
                      [this, posted] {
                          const double ms = Seconds(Clock::now() - posted) * 1000.0;
                          // Only calls posted while measuring: those posted while the
                          // thread was away (zelkctl's run) waited for other reasons.
                          if (m_measuring.load() && posted >= m_since) {
                              const std::lock_guard guard(m_lock);
                              m_samples.push_back(ms);
                          }
                      },
                      Qt::QueuedConnection);
                  std::this_thread::sleep_for(std::chrono::milliseconds(10));
              }
          })
    {}
    ~LatencyProbe()
    {
        m_stop.store(true);
        m_thread.join();
    }
    // Called on the window's thread, as are the calls that take the samples.
    void Measure(bool on)
    {
        if (on)
            m_since = Clock::now();
        m_measuring.store(on);
    }
    std::vector<double> Take()
    {
        const std::lock_guard guard(m_lock);
        std::vector<double> out;
        out.swap(m_samples);
        return out;
    }

private:
    std::atomic<bool> m_stop{false};
    std::atomic<bool> m_measuring{false};
    Clock::time_point m_since{};
    std::mutex m_lock;
    std::vector<double> m_samples;
    std::thread m_thread;
};

double Percentile(std::vector<double> v, double p)
{
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, size_t(p * double(v.size() - 1) + 0.5))];
}

// Waits, with the window's events processed, until done() or the limit; false on time-out.
template <class F>
bool WaitFor(F done, std::chrono::seconds limit)
{
    const auto end = Clock::now() + limit;
    while (!done()) {
        if (Clock::now() > end)
            return false;
        QApplication::processEvents(QEventLoop::AllEvents, 20);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

} // namespace

int main(int argc, char** argv)
{
    NeedDisplay("bench_site", argc, argv);
    // The window's log and zelkctl's lists go to a folder of this run.
    QTemporaryDir state;
    ::setenv("XDG_STATE_HOME", state.path().toLocal8Bit().constData(), 1);
    ::unsetenv("QT_QPA_PLATFORM");
    ZelkApplication app(argc, argv);
    const QStringList args = QCoreApplication::arguments();
    const int devices = std::clamp(Option(args, "--devices", 250), 1, 254);
    const int parallel = std::clamp(Option(args, "--parallel", 32), 1, 256);
    const int rounds = std::max(1, Option(args, "--rounds", 2));
    const int fileKiB = std::max(1, Option(args, "--file-kib", 128));
    const int flashDelay = Option(args, "--flash-delay", 5);

    QTemporaryDir dir;
    const QString file = dir.filePath(QStringLiteral("web.bin"));
    {
        QFile f(file);
        if (!f.open(QIODevice::WriteOnly) || f.write(QByteArray(fileKiB * 1024, 'w')) < 0) {
            std::fprintf(stderr, "cannot write the file\n");
            return 1;
        }
    }
    const SimProcess sim(devices,
                         {QStringLiteral("--no-discovery"), QStringLiteral("--set"),
                          QStringLiteral("all:flash-delay=%1").arg(flashDelay)},
                         false);
    const QString targets = dir.filePath(QStringLiteral("targets.txt"));
    {
        QFile f(targets);
        if (!f.open(QIODevice::WriteOnly))
            return 1;
        for (int n = 1; n <= devices; ++n)
            f.write(sim.Address(n).toUtf8() + '\n');
    }
    const std::string log = dir.filePath(QStringLiteral("zelkctl.log")).toStdString();
    const std::vector<std::string> zelkctl{
        "update", "--parallel", std::to_string(parallel), "--targets", targets.toStdString(), file.toStdString(), "-q"};

    // The window, shown, with every device listed and its properties read.
    TFormSite site(SiteOptions{});
    site.show();
    auto* addresses = site.findChild<QLineEdit*>(QStringLiteral("edtAddresses"));
    addresses->setText(QStringLiteral("%1-%2").arg(sim.Address(1), sim.Address(devices)));
    site.findChild<QPushButton*>(QStringLiteral("btnAdd"))->click();
    if (!WaitFor([&] { return !site.Working(); }, std::chrono::seconds(60))) {
        std::fprintf(stderr, "the properties were not read\n");
        return 1;
    }
    site.findChild<QPushButton*>(QStringLiteral("btnSelectAll"))->click();
    site.findChild<QLineEdit*>(QStringLiteral("edtFirmwareFile"))->setText(file);
    site.findChild<QSpinBox*>(QStringLiteral("spnParallel"))->setValue(parallel);
    // The question before the run is answered Yes as soon as it shows.
    QTimer answer;
    QObject::connect(&answer, &QTimer::timeout, [] {
        if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget()))
            box->button(QMessageBox::Yes)->click();
    });
    answer.start(5);

    LatencyProbe probe;
    double zelkctlBest = 0, windowBest = 0, rssAfter = 0;
    std::vector<double> latencies;
    for (int r = 0; r < rounds; ++r) {
        const double z = RunZelkctl(zelkctl, log);
        if (r == 0 || z < zelkctlBest)
            zelkctlBest = z;

        const Clock::time_point start = Clock::now();
        probe.Take();
        probe.Measure(true);
        site.findChild<QPushButton*>(QStringLiteral("btnStart"))->click();
        const bool ended = WaitFor([&] { return !site.Working(); }, std::chrono::seconds(600));
        probe.Measure(false);
        const double w = Seconds(Clock::now() - start);
        if (!ended || site.Model().Results().size() != devices) {
            std::fprintf(stderr, "the window's run did not end with every device\n");
            return 1;
        }
        for (const DeviceResult& result : site.Model().Results())
            if (!result.Ok()) {
                std::fprintf(stderr, "%s failed in the window: %s\n", qPrintable(result.device),
                             qPrintable(result.error));
                return 1;
            }
        const std::vector<double> samples = probe.Take();
        if (r == 0 || w < windowBest) {
            windowBest = w;
            latencies = samples;
        }
        WaitFor([] { return false; }, std::chrono::seconds(1)); // the last repaints
        rssAfter = StatusMiB("VmRSS");
    }

    const double median = Percentile(latencies, 0.5);
    const double p95 = Percentile(latencies, 0.95);
    const double worst = latencies.empty() ? 0 : *std::max_element(latencies.begin(), latencies.end());
    const double ratio = windowBest / zelkctlBest;
    std::printf("%d devices (zelk-sim on loopback), a %d KiB file each (no activation), chunks acknowledged %d ms\n"
                "late, %d devices at a time; best of %d rounds, the two runs alternating\n\n",
                devices, fileKiB, flashDelay, parallel, rounds);
    std::printf("%-44s %10s\n", "run", "wall s");
    std::printf("%-44s %10.2f\n", "zelkctl update", zelkctlBest);
    std::printf("%-44s %10.2f\n", "site window, firmware update", windowBest);
    std::printf("\nsite window / zelkctl wall time (goal: at most 1.05): %.3f %s\n", ratio,
                ratio <= 1.05 ? "met" : "MISSED");
    std::printf("event-loop latency while the rows update (%zu samples): median %.2f ms, p95 %.2f ms, max %.2f ms\n"
                "  (goal: p95 at most 16 ms) %s\n",
                latencies.size(), median, p95, worst, p95 <= 16.0 ? "met" : "MISSED");
    std::printf("window's resident memory after the run: %.1f MiB (peak %.1f MiB) (goal: at most 120 MB) %s\n",
                rssAfter, StatusMiB("VmHWM"), rssAfter * 1.048576 <= 120.0 ? "met" : "MISSED");
    return 0;
}
