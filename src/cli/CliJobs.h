#pragma once

#include "Cli.h"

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
QStringList CollectTargets(const QStringList& positional, const QStringList& ipOptions,
                           const QString& targetsFile);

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

// Thread-safe sink for everything the jobs of one run report.
class JobConsole
{
public:
    // json: JSON events on stdout and nothing else. multiDevice: transcript lines are
    // prefixed with the device address. verbose: the jobs' diagnostic lines are shown
    // too ("Note: ..." lines, or "note" events).
    JobConsole(bool json, bool multiDevice, bool verbose = false);
    ~JobConsole();

    // What the job on the device reports through. The file sizes it reports give the
    // progress line its bytes, rate and time left.
    JobReport ReportFor(const QString& device);

    // A JSON event line (json mode), or nothing.
    void Event(const QJsonObject& event);
    // A plain line on stdout in plain mode (kept clear of the progress board).
    void Line(const QString& line);
    // The device's job ended; its progress line goes away.
    void DeviceDone(const QString& device);

    bool Json() const { return m_json; }

private:
    struct DeviceState
    {
        QString file;
        qint64 size = -1;
        int percent = -1;
        bool marquee = false;
        QElapsedTimer fileTimer;
    };

    void Transcript(const QString& device, const QString& text);
    void Diagnostic(const QString& device, const QString& text);
    void OperatorMessage(const QString& device, const QString& text);
    void Progress(const QString& device, int percent);
    void Marquee(const QString& device, bool on);
    void FileStarted(const QString& device, const QString& name, qint64 size);

    // With m_lock held.
    void PrintLocked(const QString& text);
    void EraseBoardLocked();
    void DrawBoardLocked();
    QString BoardLine(const QString& device, const DeviceState& state) const;

    const bool m_json;
    const bool m_multiDevice;
    const bool m_verbose;
    const bool m_board; // live progress lines (plain output on a terminal)
    std::mutex m_lock;
    QMap<QString, DeviceState> m_devices; // devices with a job under way
    int m_boardLines = 0;
    QElapsedTimer m_sinceDraw;
};

struct DeviceResult
{
    QString device;
    bool ok = false;
    bool cancelled = false; // Ctrl-C ended the job, or it never started
    bool timedOut = false;  // the job took longer than --job-timeout and was stopped (a failure)
    QString error;        // the failure text as the operator sees it
    QStringList causes;   // the chain of causes under it, if any
    double seconds = 0;
    QJsonObject details;  // command-specific output of a successful job
};

// One job on one device, which ends at the stop request raising CJobCancelled.
// Throws on failure (CException or any other error).
using DeviceJob =
    std::function<QJsonObject(const QString& device, const JobReport& report, std::stop_token stop)>;

// Runs the job on every device, at most `parallel` at a time, each on its own thread
// with its own connection. One device's failure never stops the others. Ctrl-C
// requests stop on every job under way, and the devices not started yet are not
// started: all of them count as cancelled. Results come back in the order of
// `devices`.
// A job that runs longer than jobTimeout (zero: no limit) is stopped through its
// stop token like a cancelled one, and its device fails as timed out.
QList<DeviceResult> RunOnDevices(const QStringList& devices, int parallel, JobConsole& console,
                                 const DeviceJob& job, std::chrono::seconds jobTimeout = {});

// Prints the outcome of a run: in JSON mode one result event; otherwise, for one
// device, its error text (or "cancelled") on stderr; for several, a summary table.
// Returns the exit code: 130 when jobs were cancelled, otherwise 0 when every device
// succeeded and 1 when any failed.
int ReportResults(const QString& command, const QList<DeviceResult>& results, JobConsole& console);

} // namespace cli
