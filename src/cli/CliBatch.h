#pragma once

#include "CliConsole.h"

#include "commission/BatchRunner.h"
#include "commission/SourcePlan.h"

#include <QString>
#include <QStringList>

#include <chrono>
#include <functional>

class QCommandLineParser;

// The device commands' shared part (update, pload, lcd, reset): their options, the
// run on many devices through the core's batch runner, the dry run, the hand-over
// report, the list of devices to try again and the summary.
namespace cli {

// The options every device command takes, and their help, with the command's own
// line for --dry-run (SendingDryRunHelp for the commands that send a file).
void AddBatchOptions(QCommandLineParser& parser);
QString BatchHelp(const QString& dryRunHelp);
extern const QString SendingDryRunHelp;

// Reads --parallel: a whole number from 1 to 256. Throws UsageError otherwise.
int ParseParallel(const QString& text);
// Reads --job-timeout: whole seconds from 1 to 86400. Throws UsageError otherwise.
std::chrono::seconds ParseJobTimeout(const QString& text);
// Reads --retries: a whole number from 0 to 10. Throws UsageError otherwise.
int ParseRetries(const QString& text);

// Each device's job holds a connection and its own stream of the file it sends,
// and the program needs a few files besides.
inline constexpr int OpenFilesPerDevice = 3;
inline constexpr int OpenFilesReserve = 16;
// The devices worked on at a time, within the open-file limit: raises the soft limit
// toward the hard one as far as the batch needs, and when that is not enough,
// works on fewer at a time and says so on stderr.
int CapParallelByOpenFiles(int parallel, qsizetype devices);

// The file is the last positional argument, taken from the list. An address there,
// with no file of that name, means the file was left out ("update 10.0.0.5"):
// UsageError with missingText.
QString TakeFileArgument(QStringList& positional, const QString& missingText);
// The --channel option, checked as the Download command checks it.
QString ChannelFrom(const QCommandLineParser& parser);

// The devices of a command (CollectTargets), with a line on stderr naming the
// entries of a JSON targets file left out for being of another product.
QStringList CommandTargets(const QStringList& positional, const QStringList& ipOptions, const QString& targetsFile);

struct Batch
{
    QString command;
    QStringList args; // the command's arguments as given, for the retry command
    QStringList devices;
    BatchSettings run;
    ConsoleOptions console;
    bool dryRun = false;
    QStringList reports; // one per format
    QString failedTargets;
};

// The batch options as given; throws UsageError for a mistake.
Batch BatchFrom(const QString& command, const QStringList& args, const QCommandLineParser& parser,
                const QStringList& positionalDevices);

// What a run sends, for its report: the name and, computed when a report is
// written, its SHA-256; empty for reset.
struct RunSource
{
    QString name;
    std::function<QString()> sha256;
};

// Raises the plan's refusal (CException, kind EmptyFirmware), when it has one: in a
// real run and in a dry run, before any device is contacted.
void RefuseSource(const SourcePlan& plan);

// What the dry run shows for one device: lines, and its "plan" event.
using DryRunPlan = std::function<void(JobConsole& console, const QString& device)>;
// The dry run's lines and events of a source plan for each device.
DryRunPlan PlanPrinter(const SourcePlan& plan, const QString& channel = {}, const QString& note = {});

// Runs the job on the batch's devices (or, with --dry-run, shows the plan and
// touches no device): the source's warnings first, then the live display, the
// report, the devices to try again and the summary. Returns the exit code.
int RunBatch(const Batch& batch, const RunSource& source, const QList<SourceWarning>& warnings,
             const DryRunPlan& dryRun, const IDeviceJob& job);

} // namespace cli
