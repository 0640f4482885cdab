// Discovery at scale: zelk-sim plays 1, 50 and 250 devices that all answer the first
// announcement at once, on loopback (127.255.255.255). For each size: the devices found
// of the devices answering, and the time from the last answer taken to the end of the
// search (goal: every device found, the end within 600 ms of the last answer).
//
// As root the benchmark runs in a network namespace of its own, so it meets no other
// simulator on the machine.

#include "dgcm/CDGCMDiscover.h"

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <net/if.h>
#include <poll.h>
#include <sched.h>
#include <spawn.h>
#include <string>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

// The program measures how completely and how fast a search finds simulated devices. It first
// tries to move into its own network namespace, which must come before a simulator starts because
// child processes inherit it. For each size, one simulator runs while several searches go through
// a subclass that stamps the answers as they are taken. The stamps become figures per search, then
// a median and a worst value per size. The worst values decide the verdict, and one missed goal
// turns the exit status to 1.
extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

double Ms(Clock::duration d)
{
    return std::chrono::duration<double, std::milli>(d).count();
}

bool EnterPrivateNetwork()
{
    // The user check comes first, so an ordinary user returns false without touching any
    // namespace.
    if (::geteuid() != 0 || ::unshare(CLONE_NEWNET) != 0)
        return false;
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    // The loopback interface of a new namespace is down, and nothing could be sent over it until
    // it is brought up. Zeroing the structure keeps the copied name terminated.
    ifreq ifr{};
    std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
    // The current flags are read first so that setting IFF_UP keeps the others. The comma
    // expression makes the result of the second ioctl the condition.
    const bool up =
        ::ioctl(fd, SIOCGIFFLAGS, &ifr) == 0 && (ifr.ifr_flags |= IFF_UP, ::ioctl(fd, SIOCSIFFLAGS, &ifr) == 0);
    ::close(fd);
    return up;
}

// zelk-sim with `devices` devices from 127.0.77.1; stopped when the object goes.
class Simulator
{
public:
    // Blocks until the child has written a full line, closed its output or stayed silent for 20
    // seconds. Callers must check Ready() before searching.
    explicit Simulator(int devices)
    {
        std::vector<std::string> args{ZELK_SIM_PATH,     "--devices",  std::to_string(devices),
                                      "--first-address", "127.0.77.1", "--exit-with-parent"};
        // These pointers refer to the strings in args, which must not change or go before the
        // spawn.
        std::vector<char*> argv;
        for (auto& a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        int out[2];
        // Close-on-exec keeps the pipe's own descriptors out of the child; the copy made on its
        // standard output stays open.
        if (::pipe2(out, O_CLOEXEC) != 0)
            return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
        if (::posix_spawn(&m_pid, argv[0], &actions, nullptr, argv.data(), environ) != 0)
            m_pid = -1;
        posix_spawn_file_actions_destroy(&actions);
        ::close(out[1]);
        // The write end was closed here just before, so a child that dies early ends the read with
        // 0 instead of leaving it waiting. The 20 seconds apply to each wait, not to the whole
        // start.
        std::string line;
        while (m_pid > 0 && line.find('\n') == std::string::npos) {
            pollfd p{out[0], POLLIN, 0};
            if (::poll(&p, 1, 20000) <= 0)
                break;
            char buffer[65536];
            const ssize_t n = ::read(out[0], buffer, sizeof buffer);
            if (n <= 0)
                break;
            line.append(buffer, std::size_t(n));
        }
        ::close(out[0]);
        m_ready = line.find("\"ready\"") != std::string::npos;
    }
    ~Simulator()
    {
        // The guard matters because kill with -1 would signal every process this one may signal.
        // Waiting for the exit keeps two simulators from holding the same addresses when the next
        // size starts.
        if (m_pid > 0) {
            ::kill(m_pid, SIGTERM);
            ::waitpid(m_pid, nullptr, 0);
        }
    }
    bool Ready() const { return m_ready; }

private:
    pid_t m_pid = -1;
    bool m_ready = false;
};

// Notes when each answer is taken from the queue.
class TimedDiscover : public CDGCMDiscover
{
public:
    using CDGCMDiscover::CDGCMDiscover;
    // The epoch value stands for "no answer yet".
    Clock::time_point firstAnswer{}, lastAnswer{};

protected:
    QString ReceiveText() override
    {
        QString text = CDGCMDiscover::ReceiveText();
        // An empty text is no answer and must not move the stamps, or the tail would be measured
        // from the wrong moment.
        if (!text.isEmpty()) {
            lastAnswer = Clock::now();
            if (firstAnswer == Clock::time_point{})
                firstAnswer = lastAnswer;
        }
        return text;
    }
};

struct Run
{
    std::size_t found = 0;
    double spreadMs = 0; // first to last answer taken
    double tailMs = 0;   // last answer taken to the end of the search
    double totalMs = 0;
};

// A new search object each time starts with empty stamps. With answers at 12 and 40 ms and the end
// at 440 ms, the spread is 28, the tail 400 and the total 440.
Run SearchOnce()
{
    static const QStringList destinations{QStringLiteral("127.255.255.255")};
    TimedDiscover discover(&destinations);
    const auto start = Clock::now();
    const auto results = discover.Search();
    const auto end = Clock::now();
    Run r;
    r.found = results ? results->size() : 0;
    r.totalMs = Ms(end - start);
    // Without results the stamps may still be at the epoch, so spread and tail stay 0.
    if (r.found) {
        r.spreadMs = Ms(discover.lastAnswer - discover.firstAnswer);
        r.tailMs = Ms(end - discover.lastAnswer);
    }
    return r;
}

} // namespace

int main()
{
    const bool isolated = EnterPrivateNetwork();
    constexpr int runs = 5;
    std::printf("discovery search on loopback, %d searches per size%s\n", runs,
                isolated ? " (own network namespace)" : " (shared loopback)");
    std::printf("%8s | %-14s | %-24s | %-27s | %-9s | %s\n", "devices", "found (worst)", "answer spread ms med/max",
                "last answer->end ms med/max", "search ms", "goal");
    bool allMet = true;
    for (int devices : {1, 50, 250}) {
        Simulator sim(devices);
        if (!sim.Ready()) {
            std::printf("%8d | zelk-sim did not start\n", devices);
            allMet = false;
            continue;
        }
        std::vector<Run> results;
        for (int i = 0; i < runs; ++i)
            results.push_back(SearchOnce());
        // Returns the median and the largest value: 3, 4, 5, 9, 20 gives 5 and 20.
        auto median = [&](auto field) {
            std::vector<double> v;
            for (const Run& r : results)
                v.push_back(field(r));
            std::sort(v.begin(), v.end());
            return std::make_pair(v[v.size() / 2], v.back());
        };
        // Starting from the full size gives the lowest count of the searches, so a single search
        // finding 49 of 50 misses the goal.
        std::size_t worstFound = std::size_t(devices);
        for (const Run& r : results)
            worstFound = std::min(worstFound, r.found);
        const auto spread = median([](const Run& r) { return r.spreadMs; });
        const auto tail = median([](const Run& r) { return r.tailMs; });
        const auto total = median([](const Run& r) { return r.totalMs; });
        // Both conditions are needed: a search that finds nothing has a tail of 0 and would pass
        // on time alone.
        const bool met = worstFound == std::size_t(devices) && tail.second <= 600;
        allMet = allMet && met;
        char found[32];
        std::snprintf(found, sizeof found, "%zu of %d", worstFound, devices);
        std::printf("%8d | %-14s | %10.1f / %-11.1f | %11.1f / %-13.1f | %9.0f | %s\n", devices, found, spread.first,
                    spread.second, tail.first, tail.second, total.first, met ? "met" : "MISSED");
    }
    return allMet ? 0 : 1;
}
