// Cancel: the time from a job's stop request to the job's end (its connection closed,
// CJobCancelled raised), at each place the window's Cancel can meet a job: opening a
// connection the device does not answer, a transfer the device stopped answering, the
// wait after an activation, trying the device after its restart, the wait between
// panel status queries and a status query the device does not answer. Each place is
// measured --runs times against zelk-sim on loopback; the goal is 200 ms.
//
//   bench_cancel [--runs N]

#include "BenchOptions.h"
#include "SimProcess.h"

#include "commission/VerifiedUpdate.h"
#include "common/JobCancelled.h"
#include "load/CLoad.h"

#include <QBuffer>
#include <QCoreApplication>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

struct Place
{
    const char* name;
    QStringList simArgs;
    // Runs the job on the device with the stop token; returns when it ended.
    std::function<void(const QString& device, std::stop_token stop)> job;
    std::chrono::milliseconds cancelAfter; // from the job's start
};

void LoadFile(const QString& device, const QString& name, int bytes, std::stop_token stop)
{
    CLoad load(device);
    QByteArray data(bytes, 'x');
    QBuffer stream(&data);
    stream.open(QIODevice::ReadOnly);
    JobReport report;
    report.operatorMessage = [](OperatorMessageKind, const QString&) {};
    LoadFirmwareVerified(load, stream, name, report, stop);
}

void LoadPanel(const QString& device, std::stop_token stop)
{
    CLoad load(device);
    QByteArray data(2048, 'p');
    QBuffer stream(&data);
    stream.open(QIODevice::ReadOnly);
    load.LoadPeripheral(stream, QStringLiteral("1"), QStringLiteral("sensor.s37"), {}, stop);
}

// The time from the stop request to the job's end, in milliseconds; -1 when the job
// ended by itself before it was cancelled.
double CancelOnce(const Place& place, const QString& device)
{
    std::stop_source stop;
    Clock::time_point requested{};
    std::thread canceller([&] {
        std::this_thread::sleep_for(place.cancelAfter);
        requested = Clock::now();
        stop.request_stop();
    });
    bool cancelled = false;
    try {
        place.job(device, stop.get_token());
    } catch (const CJobCancelled&) {
        cancelled = true;
    } catch (...) {}
    const auto ended = Clock::now();
    canceller.join();
    if (!cancelled)
        return -1;
    return std::chrono::duration<double, std::milli>(ended - requested).count();
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    const int runs = std::max(1, Option(app.arguments(), "--runs", 5));
    const std::vector<Place> places{
        {"connecting, no answer",
         {"--fault", "1:no-reply@find_all"},
         [](const QString& d, std::stop_token s) { LoadFile(d, "web.bin", 3000, s); },
         1500ms},
        {"transfer, device silent",
         {"--fault", "1:late-reply@file_transfer#3=20000"},
         [](const QString& d, std::stop_token s) { LoadFile(d, "web.bin", 20 * 512, s); },
         1500ms},
        {"wait after the activation",
         {},
         [](const QString& d, std::stop_token s) { LoadFile(d, "07-12-008 rel3.s37", 3000, s); },
         3000ms},
        {"trying the device after its restart",
         {"--set", "1:restart-ms=-1"},
         [](const QString& d, std::stop_token s) { LoadFile(d, "07-12-008 rel3.s37", 3000, s); },
         11500ms},
        {"wait between panel queries",
         {"--set", "1:presult=0"},
         [](const QString& d, std::stop_token s) { LoadPanel(d, s); },
         3000ms},
        {"panel query, device silent",
         {"--fault", "1:late-reply@presult=20000"},
         [](const QString& d, std::stop_token s) { LoadPanel(d, s); },
         7000ms},
    };
    std::printf("Cancel: stop request to the job's end (connection closed), %d runs each (goal: < 200 ms)\n", runs);
    std::printf("%-38s %10s %10s %10s\n", "where", "median ms", "worst ms", "goal met");
    bool allMet = true;
    for (const Place& place : places) {
        std::vector<double> ms;
        for (int run = 0; run < runs; ++run) {
            // A device of its own each time: one that was activated restarts.
            SimProcess sim(1, QStringList{"--no-discovery"} + place.simArgs);
            const double t = CancelOnce(place, sim.Address(1));
            if (t < 0) {
                std::fprintf(stderr, "bench_cancel: %s: the job ended before it was cancelled\n", place.name);
                return 1;
            }
            ms.push_back(t);
        }
        std::sort(ms.begin(), ms.end());
        const bool met = ms.back() < 200;
        allMet = allMet && met;
        std::printf("%-38s %10.1f %10.1f %10s\n", place.name, ms[ms.size() / 2], ms.back(), met ? "yes" : "NO");
    }
    return allMet ? 0 : 1;
}
