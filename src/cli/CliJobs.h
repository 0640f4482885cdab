#pragma once

#include "Cli.h"
#include "CliConsole.h"
#include "CliTargets.h"

#include "common/JobCallbacks.h"

#include <QElapsedTimer>
#include <QJsonObject>
#include <QMap>
#include <QString>
#include <QStringList>

#include <chrono>
#include <functional>
#include <mutex>
#include <stop_token>

// Running device jobs from zelkctl: the device list of a command, the console that
// shows what the jobs report (plain lines, a live progress board on a terminal, or
// JSON events), and the batch runner that works on many devices at once.
namespace cli {

// The devices of a command: positional addresses, --ip values and the lines of a
// --targets file (blank lines and lines starting with '#' skipped), in that order,
// without repeats. Throws UsageError for an address that is not strict dotted
// decimal (IsIPv4Address), an unreadable file or none.
QStringList CollectTargets(const QStringList& positional, const QStringList& ipOptions, const QString& targetsFile);

// Reads --parallel: a whole number from 1 to 256. Throws UsageError otherwise.
int ParseParallel(const QString& text);

// Each device's job holds a connection and its own stream of the file it sends,
// and the program needs a few files besides.
inline constexpr int OpenFilesPerDevice = 3;
inline constexpr int OpenFilesReserve = 16;
// The devices worked on at a time, within the open-file limit: raises the soft limit
// toward the hard one as far as the batch needs, and when that is not enough,
// works on fewer at a time and says so on stderr.
int CapParallelByOpenFiles(int parallel, qsizetype devices);

// Reads --job-timeout: whole seconds from 1 to 86400. Throws UsageError otherwise.
std::chrono::seconds ParseJobTimeout(const QString& text);

struct DeviceResult
{
    QString device;
    bool ok = false;
    bool cancelled = false; // Ctrl-C ended the job, or it never started
    bool timedOut = false;  // the job took longer than --job-timeout and was stopped (a failure)
    bool skipped = false;   // the job left the device as it was (DeviceSkipped)
    QString error;          // the failure text as the operator sees it (the skip's reason)
    QStringList causes;     // the chain of causes under it, if any
    QString code;           // the failure's stable code, empty when ok
    QString actionable;     // the failure as the technician reads it: the device, what
                            // happened, what to try, and the error text
    double seconds = 0;
    int attempts = 0;         // times the job was started on the device
    bool activated = false;   // the device had been asked to activate new firmware
    bool partialFile = false; // a file was left partly sent
    QJsonObject details;      // command-specific output of the job
};

// Thrown by a job that leaves its device as it is (already at the wanted version):
// the device is reported as skipped with the reason.
struct DeviceSkipped
{
    QString reason;
    QJsonObject details;
};

// One device's job: what it reports through, its stop token, and its phase line.
struct DeviceContext
{
    QString device;
    JobReport report;
    std::stop_token stop;
    int attempt = 1;
    std::function<void(const QString& phase)> phase;
    // What the job has learnt so far (versions, MAC...): kept in the result when
    // the job fails later.
    QJsonObject details;
};

// One job on one device, which ends at the stop request raising CJobCancelled.
// Throws on failure (CException or any other error), or DeviceSkipped.
using ContextJob = std::function<QJsonObject(DeviceContext& context)>;
using DeviceJob = std::function<QJsonObject(const QString& device, const JobReport& report, std::stop_token stop)>;

struct RunSettings
{
    int parallel = 8;
    std::chrono::seconds jobTimeout{0}; // none
    // Times a device whose connection failed or dropped is tried again, with a
    // growing wait between; never once the device was asked to activate firmware.
    int retries = 0;
};

// Waits for the duration, or less when stop is requested; whether the whole wait
// passed.
bool WaitUnlessStopped(std::chrono::milliseconds duration, const std::stop_token& stop);

// Reads --retries: a whole number from 0 to 10. Throws UsageError otherwise.
int ParseRetries(const QString& text);

// Runs the job on every device, at most `parallel` at a time, each on its own thread
// with its own connection. One device's failure never stops the others; it is shown
// at once. Ctrl-C requests stop on every job under way, and the devices not started
// yet are not started: all of them count as cancelled. Results come back in the
// order of `devices`.
// A job that runs longer than jobTimeout (zero: no limit) is stopped through its
// stop token like a cancelled one, and its device fails as timed out.
QList<DeviceResult> RunOnDevices(const QStringList& devices, const RunSettings& settings, JobConsole& console,
                                 const ContextJob& job);
QList<DeviceResult> RunOnDevices(const QStringList& devices, int parallel, JobConsole& console, const DeviceJob& job,
                                 std::chrono::seconds jobTimeout = {});

// The result word of a device: "ok", "failed", "timeout", "cancelled", "skipped".
QString ResultText(const DeviceResult& result);

// Prints the outcome of a run: in JSON mode one result event; otherwise, for one
// device, its error (or "cancelled") on stderr; for several, a summary table.
// Returns the exit code: 130 when jobs were cancelled, otherwise 1 when any failed,
// 4 when every device was skipped (nothing to do), 0 otherwise.
int ReportResults(const QString& command, const QList<DeviceResult>& results, JobConsole& console);

} // namespace cli
