/*
 * Gives zelkctl's device-running subcommands their shared options and the run itself. A subcommand
 * adds the options to its parser, turns the parsed arguments into a Batch, and passes that with a
 * source, a dry-run printer and a job to RunBatch. RunBatch shows the source's warnings, then
 * either prints the plans and stops or runs the job on the devices. The results feed the reports,
 * the exit code and the list of devices to try again. Bad option values leave as UsageError before
 * anything runs, while a report or retry list that cannot be written only causes a notice.
 */
#include "CliBatch.h"

#include "Cli.h"
#include "CliInterrupt.h"

#include "commission/Report.h"
#include "commission/Targets.h"
#include "common/CException.h"
#include "common/DisplayText.h"
#include "common/Ipv4Address.h"
#include "common/OutputFile.h"
#include "common/PrivateFolder.h"
#include "embedding/VersionInfo.h"
#include "load/DownloadRules.h"

#include <QCommandLineParser>
#include <QDateTime>
#include <QDir>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonObject>
#include <QRegularExpression>

#include <algorithm>

#include <sys/resource.h>

namespace cli {

// Fits the gap BatchHelp leaves between --job-timeout and --report: indented like its neighbours,
// and ending with a line break because the next option follows directly.
const QString SendingDryRunHelp =
    QStringLiteral("  --dry-run             check the file and show what each device would get;\n"
                   "                        touch no device\n");

QString BatchHelp(const QString& dryRunHelp)
{
    return QStringLiteral("Devices: IP arguments, and/or\n"
                          "  --ip ADDRESS          a device (repeatable)\n"
                          "  --targets FILE        a file with one device address a line ('#' starts a\n"
                          "                        comment), or what \"zelkctl inventory --json\" writes\n"
                          "  --parallel N          devices worked on at the same time (default 8)\n"
                          "  --retries N           try a device again, up to N times (0..10, default 0),\n"
                          "                        when its connection failed or dropped, waiting 1 s,\n"
                          "                        2 s, 4 s... before each try; never once the device\n"
                          "                        was asked to activate new firmware or to load its\n"
                          "                        peripheral\n"
                          "  --job-timeout S       stop a device's job (all of it, waits and tries\n"
                          "                        included) that runs longer than S seconds; the device\n"
                          "                        then fails as timed out (default: no limit)\n")
           + dryRunHelp
           + QStringLiteral("  --report FILE         write the run's hand-over report: FILE.csv, FILE.json\n"
                            "                        or FILE.html (a self-contained page); once per format\n"
                            "  --log FILE            write every transcript line, with its time and device,\n"
                            "                        to FILE\n"
                            "  --failed-targets FILE\n"
                            "                        where to list the devices that failed, for trying them\n"
                            "                        again (default: a file in zelkctl's state folder,\n"
                            "                        $XDG_STATE_HOME/zelkctl, written only when some fail)\n"
                            "  --json                JSON events, one a line, and a final result object\n"
                            "  -q, --quiet           only failures, warnings and the summary\n"
                            "  -v, --verbose         every device's transcript, also on a terminal with\n"
                            "                        several devices, and what a device did wrong that the\n"
                            "                        job put up with (\"Note: \" lines, or \"note\" events)\n"
                            "  --no-color            no colours (also when NO_COLOR is set)\n\n"
                            "Each device runs its own job over its own connection; one device's failure\n"
                            "never stops the others and is shown when it happens. On a terminal a live line\n"
                            "per running device and an overall line are shown; otherwise one line per phase\n"
                            "and per tenth of progress goes to stderr. With several devices a summary table\n"
                            "ends the output; it names the failed devices that are not listed to be tried\n"
                            "again, and why. Exit code 1 when any failed. Ctrl-C cancels the jobs under\n"
                            "way; the devices report \"cancelled\", and whether they had already activated\n"
                            "or kept a partly sent file (exit code 130).\n"
                            "One job per device on this PC: a device that another zelkctl run or the window\n"
                            "is working on is left alone and fails as busy (\"device-busy\"); when that is\n"
                            "the only failure the exit code is 5.\n");
}

// An option with a value name takes a value, one without is a plain flag. The descriptions stay
// empty because BatchHelp holds the wording. A new option that names devices or an output file
// must also go into the list in RetryCommand, or the suggested command would repeat it.
void AddBatchOptions(QCommandLineParser& parser)
{
    parser.addOption({QStringLiteral("ip"), QString(), QStringLiteral("address")});
    parser.addOption({QStringLiteral("targets"), QString(), QStringLiteral("file")});
    parser.addOption({QStringLiteral("parallel"), QString(), QStringLiteral("n"), QStringLiteral("8")});
    parser.addOption({QStringLiteral("json"), QString()});
    parser.addOption({{QStringLiteral("v"), QStringLiteral("verbose")}, QString()});
    parser.addOption({{QStringLiteral("q"), QStringLiteral("quiet")}, QString()});
    parser.addOption({QStringLiteral("no-color"), QString()});
    parser.addOption({QStringLiteral("job-timeout"), QString(), QStringLiteral("seconds")});
    parser.addOption({QStringLiteral("retries"), QString(), QStringLiteral("n")});
    parser.addOption({QStringLiteral("dry-run"), QString()});
    parser.addOption({QStringLiteral("report"), QString(), QStringLiteral("file")});
    parser.addOption({QStringLiteral("log"), QString(), QStringLiteral("file")});
    parser.addOption({QStringLiteral("failed-targets"), QString(), QStringLiteral("file")});
}

// toInt clears ok for text that is no whole number or does not fit an int, so "8x" and an
// overflowing number are refused with the same message as 0 and 257.
int ParseParallel(const QString& text)
{
    bool ok = false;
    const int n = text.toInt(&ok);
    if (!ok || n < 1 || n > 256)
        throw UsageError{QStringLiteral("--parallel takes a whole number from 1 to 256")};
    return n;
}

// Zero is refused rather than read as "no limit": a run without a limit is asked for by leaving
// the option out, and BatchFrom then never calls this. The upper bound of 86400 seconds is one
// day.
std::chrono::seconds ParseJobTimeout(const QString& text)
{
    bool ok = false;
    const int seconds = text.toInt(&ok);
    if (!ok || seconds < 1 || seconds > 86400)
        throw UsageError{QStringLiteral("--job-timeout takes whole seconds from 1 to 86400")};
    return std::chrono::seconds(seconds);
}

// Here zero is a valid answer, unlike in the two parsers above: it means the first try is the only
// one. RunBatch adds that first try when it tells the console how many tries there are.
int ParseRetries(const QString& text)
{
    bool ok = false;
    const int n = text.toInt(&ok);
    if (!ok || n < 0 || n > 10)
        throw UsageError{QStringLiteral("--retries takes a whole number from 0 to 10")};
    return n;
}

// Returns how many devices may be worked on at once without running out of file descriptors. The
// number comes back unchanged when the limit cannot be read, is unlimited, or is high enough, if
// need be after raising it; only otherwise is it lowered, with a message.
int CapParallelByOpenFiles(int parallel, qsizetype devices)
{
    // More jobs than devices can never run together, so --parallel 256 with 3 devices needs files
    // for 3 only and does not raise the limit for nothing.
    const qsizetype wanted = std::min<qsizetype>(parallel, devices);
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY)
        return parallel;
    // Each entry in this folder is a descriptor the process holds now. Files alone would miss open
    // sockets and pipes, which System adds.
    const qsizetype open = QDir(QStringLiteral("/proc/self/fd")).entryList(QDir::Files | QDir::System).size();
    const auto needed = rlim_t(open + OpenFilesReserve + wanted * OpenFilesPerDevice);
    // The system's own limit may be raised up to its hard limit, as far as needed.
    if (limit.rlim_cur < needed && limit.rlim_cur < limit.rlim_max) {
        rlimit raised = limit;
        raised.rlim_cur = std::min(needed, limit.rlim_max);
        // The new value is kept only when the system accepted it, so the check and the arithmetic
        // below work with the limit really in force. If the hard limit is below what is needed,
        // the raised value can still be too small.
        if (::setrlimit(RLIMIT_NOFILE, &raised) == 0)
            limit = raised;
    }
    if (limit.rlim_cur >= needed)
        return parallel;
    // With a limit of 1024 and 24 files open, a reserve of 100 and 10 files per device would leave
    // room for 900 files, so 90 devices. The room may come out as zero or negative; the maximum
    // below then still lets one device run.
    const qsizetype room = qsizetype(limit.rlim_cur) - open - OpenFilesReserve;
    const int capped = int(std::max<qsizetype>(1, room / OpenFilesPerDevice));
    Err(QStringLiteral("zelkctl: --parallel %1 needs more open files than this process may have (%2); working "
                       "on %3 devices at a time. Raise the limit (ulimit -n) to work on more at once.")
            .arg(wanted)
            .arg(qulonglong(limit.rlim_cur))
            .arg(capped));
    return capped;
}

// Takes the file from the end of the positional arguments, so that what remains in the list is the
// devices. A last argument that reads as an address counts as a device, and the file as forgotten,
// unless a file of that very name exists.
QString TakeFileArgument(QStringList& positional, const QString& missingText)
{
    if (positional.isEmpty() || (IsIPv4Address(positional.last()) && !QFileInfo::exists(positional.last())))
        throw UsageError{missingText};
    return positional.takeLast();
}

// There is no default channel: leaving the option out and giving a bad value are both usage
// errors, each with its own message.
QString ChannelFrom(const QCommandLineParser& parser)
{
    if (!parser.isSet(QStringLiteral("channel")))
        throw UsageError{QStringLiteral("--channel N is required (the channel 0..3 the peripheral is on)")};
    const QString channel = parser.value(QStringLiteral("channel"));
    if (!IsValidChannel(channel))
        throw UsageError{BadChannelText};
    return channel;
}

// Targets that CollectTargets leaves out do not stop the command: they are told through Err, away
// from the JSON events on stdout, and the work goes on with the rest.
QStringList CommandTargets(const QStringList& positional, const QStringList& ipOptions, const QString& targetsFile)
{
    QString leftOut;
    const QStringList devices = CollectTargets(positional, ipOptions, targetsFile, &leftOut);
    if (!leftOut.isEmpty())
        Err(QStringLiteral("zelkctl: ") + leftOut);
    return devices;
}

// Reads and checks every shared option in one go, so that a wrong value or a refused output path
// ends the command before the first connection, not after a long run. The positional arguments
// must already be without the file, which TakeFileArgument removes.
Batch BatchFrom(const QString& command, const QStringList& args, const QCommandLineParser& parser,
                const QStringList& positionalDevices)
{
    Batch b;
    b.command = command;
    b.args = args;
    b.devices =
        CommandTargets(positionalDevices, parser.values(QStringLiteral("ip")), parser.value(QStringLiteral("targets")));
    b.run.parallel = ParseParallel(parser.value(QStringLiteral("parallel")));
    b.run.jobTimeoutName = QStringLiteral("--job-timeout");
    b.run.lockHolder = QStringLiteral("zelkctl ") + command;
    // --job-timeout and --retries have no default in the parser, so their value is empty when they
    // are not given, and parsing it would be refused. --parallel is parsed without such a check
    // because its default is "8".
    if (parser.isSet(QStringLiteral("job-timeout")))
        b.run.jobTimeout = ParseJobTimeout(parser.value(QStringLiteral("job-timeout")));
    if (parser.isSet(QStringLiteral("retries")))
        b.run.retries = ParseRetries(parser.value(QStringLiteral("retries")));
    b.console.json = parser.isSet(QStringLiteral("json"));
    b.console.multiDevice = b.devices.size() > 1;
    // Checked before the verbosity is chosen, since the choice below would quietly let --quiet win
    // when both are given.
    if (parser.isSet(QStringLiteral("quiet")) && parser.isSet(QStringLiteral("verbose")))
        throw UsageError{QStringLiteral("give --quiet or --verbose, not both")};
    b.console.verbosity = parser.isSet(QStringLiteral("quiet")) ? -1 : parser.isSet(QStringLiteral("verbose")) ? 1 : 0;
    b.console.color = ColorWanted(parser.isSet(QStringLiteral("no-color"))) && StderrIsTerminal();
    b.dryRun = parser.isSet(QStringLiteral("dry-run"));
    // One report per format: CSV, JSON and HTML may be written in one run.
    QList<ReportFormat> formats;
    for (const QString& report : parser.values(QStringLiteral("report"))) {
        // The extension alone decides the format. Giving a.csv and a.json yields two reports;
        // giving a.csv and b.csv is refused at the second, because formats already holds CSV.
        const std::optional<ReportFormat> format = ReportFormatFor(report);
        if (!format)
            throw UsageError{QStringLiteral("--report \"%1\": the file name's extension chooses the report's "
                                            "format; name it .csv, .json or .html")
                                 .arg(VisibleLine(report))};
        if (formats.contains(*format))
            throw UsageError{QStringLiteral("--report \"%1\": a report of this format is already asked for; give "
                                            "--report once per format (.csv, .json, .html)")
                                 .arg(VisibleLine(report))};
        formats << *format;
        CheckOutputPath(QStringLiteral("--report"), report);
        b.reports << report;
    }
    b.console.logPath = parser.value(QStringLiteral("log"));
    if (!b.console.logPath.isEmpty())
        CheckOutputPath(QStringLiteral("--log"), b.console.logPath);
    // An empty path is kept as it is: it tells OfferRetry to choose a file in the state folder,
    // and RunBatch that the list was not expressly asked for.
    b.failedTargets = parser.value(QStringLiteral("failed-targets"));
    if (!b.failedTargets.isEmpty())
        CheckOutputPath(QStringLiteral("--failed-targets"), b.failedTargets);
    return b;
}

namespace {

// A word for a shell: quoted when it holds anything a shell would read.
QString ShellWord(const QString& word)
{
    // The pattern needs at least one character, so an empty argument does not match and comes out
    // as a pair of quotes. Unquoted it would vanish from the command.
    static const QRegularExpression plain(QStringLiteral("^[A-Za-z0-9_./:=@%+,-]+$"));
    if (plain.match(word).hasMatch())
        return word;
    QString quoted = word;
    // Nothing can be escaped inside single quotes, so each quote in the word closes the quoting,
    // adds an escaped quote and opens it again: it's.csv becomes 'it'\''s.csv'.
    quoted.replace(QLatin1Char('\''), QStringLiteral("'\\''"));
    return QLatin1Char('\'') + quoted + QLatin1Char('\'');
}

// The command that tries the given targets file again: the arguments as given,
// without the devices and without the files this run wrote.
QString RetryCommand(const Batch& batch, const QString& targetsFile)
{
    static const QStringList dropWithValue{QStringLiteral("--ip"), QStringLiteral("--targets"),
                                           QStringLiteral("--report"), QStringLiteral("--log"),
                                           QStringLiteral("--failed-targets")};
    QStringList words{QStringLiteral("zelkctl"), batch.command};
    // For the arguments DEVICE fw.bin --ip OTHER --report=r.csv --retries 2, the words kept are
    // fw.bin --retries 2; the new --targets follows at the end. DEVICE and OTHER are left out
    // because the targets file now names the devices.
    for (qsizetype i = 0; i < batch.args.size(); ++i) {
        const QString& a = batch.args[i];
        if (dropWithValue.contains(a)) {
            // Written as two arguments, the option takes its value along, so the next one is
            // skipped too. The form with an equals sign, tested below, is a single argument.
            ++i;
            continue;
        }
        if (std::any_of(dropWithValue.begin(), dropWithValue.end(),
                        [&](const QString& o) { return a.startsWith(o + QLatin1Char('=')); }))
            continue;
        // An argument that is both a device's address and an existing file is kept, because
        // TakeFileArgument may have taken it as the command's file, and the retry could not run
        // without that.
        if (batch.devices.contains(a) && !QFileInfo::exists(a))
            continue;
        words << ShellWord(a);
    }
    words << QStringLiteral("--targets") << ShellWord(targetsFile);
    return words.join(QLatin1Char(' '));
}

// Works on its own copy, so the caller's list keeps the runner's order. The stable sort leaves
// results with equal addresses in the order they came.
QList<DeviceResult> SortedByAddress(QList<DeviceResult> results)
{
    std::stable_sort(results.begin(), results.end(),
                     [](const DeviceResult& a, const DeviceResult& b) { return AddressLess(a.device, b.device); });
    return results;
}

// A line for each device that failed but is not to be tried again, saying why (an
// activation or a peripheral load had been requested), in address order.
QStringList NotTriedAgainLines(const QList<DeviceResult>& results)
{
    // OfferRetry splits the results with the same RetryListOf, so the summary and the written file
    // agree on which devices are left out.
    return RetryListOf(SortedByAddress(results)).leftOut;
}

// The devices that failed or were cancelled before they were asked to activate or
// to load their peripheral, written to a targets file, and the command that tries
// them again. For one device, those left out say why here (a summary says it for
// several).
void OfferRetry(const Batch& batch, const QList<DeviceResult>& results, JobConsole& console)
{
    const RetryList retry = RetryListOf(results);
    // ReportResults returns early for a single device, before the lines about those left out, so
    // they are shown here instead.
    if (!console.Json() && results.size() == 1)
        for (const QString& line : retry.leftOut)
            console.Notice(line);
    const QStringList& failed = retry.devices;
    // With nothing to try again no file is written and no event is sent, even when
    // --failed-targets named a file.
    if (failed.isEmpty())
        return;
    const QByteArray text = TargetsFileText(
        QStringLiteral("zelkctl %1: the devices that failed or were cancelled").arg(batch.command), failed);
    QString path = batch.failedTargets;
    try {
        if (path.isEmpty()) {
            // Nobody named the file: zelkctl's private state folder, under a name of
            // its own, created anew (never through a link, never over a file).
            path = QStringLiteral("%1/failed-%2-%3.txt")
                       .arg(PrivateStateFolder(QStringLiteral("zelkctl")), batch.command,
                            QDateTime::currentDateTime().toString(QStringLiteral("yyyyMMdd-HHmmss-zzz")));
            // The name holds the command and the time to the millisecond, so runs in quick
            // succession ask for different files.
            WriteNewPrivateFile(path, text);
        } else {
            WriteOutputFile(QStringLiteral("--failed-targets"), path, text);
        }
    } catch (const CException& e) {
        // Leaving here keeps the event and the retry command from naming a file that was not
        // written. The exit code does not change, as it is worked out from the devices' results
        // alone.
        console.Notice(batch.failedTargets.isEmpty()
                           ? QStringLiteral("zelkctl: the list of failed devices was not written: %1 Give "
                                            "--failed-targets FILE to keep it elsewhere.")
                                 .arg(e.Message())
                           : e.Message());
        return;
    }
    const QString command = RetryCommand(batch, path);
    console.Event(QJsonObject{{"event", "failed-targets"},
                              {"file", path},
                              {"devices", QJsonArray::fromStringList(failed)},
                              {"retryCommand", command}});
    if (!console.Json())
        console.Notice(QStringLiteral("%1 device%2 to try again, listed in %3:\n  %4")
                           .arg(failed.size())
                           .arg(failed.size() == 1 ? "" : "s", path, command));
}

// Called once the runner has returned, so the finish time is taken here and includes no report
// writing. All formats are written from the same RunReport and therefore carry the same rows and
// times.
void WriteReports(const Batch& batch, const RunSource& source, const QDateTime& started,
                  const QList<DeviceResult>& results, JobConsole& console)
{
    RunReport report;
    report.command = batch.command;
    report.commandLine = (QStringList{QStringLiteral("zelkctl"), batch.command} + batch.args).join(QLatin1Char(' '));
    report.source = source.name;
    // sha256 is a function that may be empty. It is called only here, and RunBatch comes here only
    // when a report was asked for, so other runs do not pay for the checksum.
    report.sourceSha256 = source.sha256 ? source.sha256() : QString();
    report.toolVersion = GetProgramVersion();
    report.started = started;
    report.finished = QDateTime::currentDateTimeUtc();
    for (const DeviceResult& r : SortedByAddress(results))
        report.rows << ReportRowOf(r);
    for (const QString& path : batch.reports) {
        // The try sits inside the loop so that one report that cannot be written does not keep the
        // next from being written.
        try {
            WriteRunReport(QStringLiteral("zelkctl %1 --report").arg(batch.command), path, report);
            console.Event(QJsonObject{{"event", "report"}, {"file", path}});
        } catch (const CException& e) {
            console.Notice(e.Message());
        }
    }
}

// Before 2.1 and after 2.2 gives "2.1 -> 2.2", twice 2.1 gives "2.1 (unchanged)", and 2.1 with
// nothing read afterwards gives "2.1". With neither known the text is empty, which ReportResults
// uses to decide whether the table has a firmware column at all.
QString FirmwareText(const DeviceResult& r)
{
    const QString& before = r.facts.versionBefore;
    const QString& after = r.facts.versionAfter;
    if (before.isEmpty() && after.isEmpty())
        return {};
    if (after.isEmpty())
        return VisibleLine(before);
    if (before == after)
        return QStringLiteral("%1 (unchanged)").arg(VisibleLine(after));
    return QStringLiteral("%1 -> %2").arg(VisibleLine(before), VisibleLine(after));
}

// A device's object in the final result event.
QJsonObject ResultJson(const DeviceResult& r)
{
    // These keys are there for every device; those added below depend on the outcome and on what
    // the device told. A script must therefore expect missing keys, not empty values.
    QJsonObject o{{"ip", r.device},
                  {"result", ResultWord(r.outcome)},
                  {"seconds", r.seconds},
                  {"attempts", r.attempts},
                  {"activated", r.activationRequested}};
    if (r.outcome == DeviceOutcome::Cancelled) {
        o.insert("code", r.advice.code);
        o.insert("partialFile", r.leftWith == DeviceLeftWith::PartialFile);
    } else if (r.Failed()) {
        o.insert("code", r.advice.code);
        o.insert("error", r.error);
        if (r.peripheralOutcomeUnknown)
            o.insert("peripheralOutcome", QStringLiteral("unknown"));
        if (!r.causes.isEmpty())
            o.insert("causes", QJsonArray::fromStringList(r.causes));
    } else if (r.outcome == DeviceOutcome::Skipped) {
        // The same field is written as "error" for a failure and as "reason" for a skip, so an
        // "error" key marks a device that failed.
        o.insert("reason", r.error);
    }
    const DeviceFacts& f = r.facts;
    if (f.Answered()) {
        o.insert("mac", f.mac);
        o.insert("name", f.name);
        o.insert("productCode", f.productCode);
        o.insert("serialNumber", f.serialNumber);
        o.insert("versionBefore", f.versionBefore);
    }
    // Stands apart from the block above because this version is read after the job. With 2.1
    // before and after, "verified" says the device came back with the same version; with 2.2
    // after, that the firmware changed.
    if (!f.versionAfter.isEmpty()) {
        o.insert("versionAfter", f.versionAfter);
        o.insert("verified", f.versionAfter != f.versionBefore
                                 ? QStringLiteral("firmware changed")
                                 : QStringLiteral("came back with the same firmware version"));
    }
    return o;
}

// Prints the outcome of a run: in JSON mode one result event; otherwise, for one
int ReportResults(const QString& command, const QList<DeviceResult>& results, JobConsole& console)
{
    // One count serves the exit code, the JSON result and the summary line, so the three cannot
    // disagree.
    const RunCounts counts = CountResults(results);
    const bool allOk = counts.failed == 0 && counts.cancelled == 0;
    // Devices refused because another job on this PC had them failed for that alone:
    // a script can try them again later.
    const bool onlyBusy = counts.failed > 0 && std::all_of(results.begin(), results.end(), [](const DeviceResult& r) {
                              return !r.Failed() || r.kind == ErrorKind::DeviceBusy;
                          });
    // The first match wins. One cancelled device gives 130 whatever the others did; one busy and
    // one skipped give 5; one busy and one failed otherwise give 1. Skips give 4 only when every
    // device was skipped, and the test for an empty list keeps a run without results from counting
    // as that, since 0 equals 0.
    const int exitCode = counts.cancelled                                           ? ExitCancelled
                         : onlyBusy                                                 ? ExitDeviceBusy
                         : counts.failed                                            ? ExitFailed
                         : (counts.skipped == results.size() && !results.isEmpty()) ? ExitNothingToDo
                                                                                    : ExitOk;
    // "ok" and "exitCode" answer different questions: when all devices were skipped, ok is true
    // while the exit code is 4. The devices stay in the runner's order here; only the table sorts
    // them.
    if (console.Json()) {
        QJsonArray devices;
        for (const DeviceResult& r : results)
            devices.append(ResultJson(r));
        console.Event(QJsonObject{
            {"event", "result"}, {"command", command}, {"ok", allOk}, {"exitCode", exitCode}, {"devices", devices}});
        return exitCode;
    }

    // One device gets a single line instead of a table, and nothing more is printed here when it
    // succeeded.
    if (results.size() == 1) {
        const DeviceResult& r = results[0];
        if (r.outcome == DeviceOutcome::Cancelled)
            Err(QStringLiteral("cancelled: %1 %2").arg(r.device, LeftWithText(r.leftWith)));
        else if (r.outcome == DeviceOutcome::Skipped)
            Err(QStringLiteral("%1: skipped: %2").arg(r.device, r.error));
        else if (r.Failed())
            Err(ActionableText(r));
        return exitCode;
    }

    // Summary table: one row per device; an error text is shown on one line.
    const QList<DeviceResult> rows = SortedByAddress(results);
    const bool anyFirmware =
        std::any_of(results.begin(), results.end(), [](const DeviceResult& r) { return !FirmwareText(r).isEmpty(); });
    // Starts at the width of the heading FIRMWARE and grows to the widest text. DisplayWidth is
    // used rather than the length because characters can take up more or less than one column.
    int firmwareWidth = 8;
    for (const DeviceResult& r : results)
        firmwareWidth = std::max<int>(firmwareWidth, DisplayWidth(FirmwareText(r)));
    const bool anyTimedOut = std::any_of(results.begin(), results.end(),
                                         [](const DeviceResult& r) { return r.outcome == DeviceOutcome::TimedOut; });
    // The column is as wide as the longest word that can appear in it: "cancelled" has 9 letters,
    // "skipped" and "TIMEOUT" have 7, "FAILED" and the heading have 6.
    const int resultWidth = counts.cancelled ? 9 : (counts.skipped || anyTimedOut) ? 7 : 6;
    // The heading and the device rows go through the same function, so their columns line up. A
    // negative width pads on the right, a positive one on the left; 15 is the longest dotted IPv4
    // address. Trimming removes the blanks left at the end when there is no note.
    auto row = [&](const QString& device, const QString& result, const QString& time, const QString& firmware,
                   const QString& note) {
        QString line = QStringLiteral("%1  %2  %3").arg(device, -15).arg(result, -resultWidth).arg(time, 8);
        if (anyFirmware)
            line += QStringLiteral("  %1").arg(firmware, -firmwareWidth);
        return (line + QStringLiteral("  ") + note).trimmed();
    };
    console.Line(QString());
    console.Line(row(QStringLiteral("DEVICE"), QStringLiteral("RESULT"), QStringLiteral("TIME"),
                     QStringLiteral("FIRMWARE"), QStringLiteral("ERROR")));
    for (const DeviceResult& r : rows) {
        QString note;
        QString result;
        switch (r.outcome) {
        case DeviceOutcome::Cancelled:
            note = LeftWithText(r.leftWith);
            result = QStringLiteral("cancelled");
            break;
        case DeviceOutcome::Skipped:
            note = r.error;
            result = QStringLiteral("skipped");
            break;
        case DeviceOutcome::Done: result = QStringLiteral("ok"); break;
        case DeviceOutcome::Failed:
        case DeviceOutcome::TimedOut:
            // As the report's error column has it: what happened in plain words (from
            // the failure's kind), then the job's own text.
            note = ReportRowOf(r).error;
            // The pair of carriage return and line feed must be replaced first. Otherwise the
            // second replacement would take its line feed and leave a stray carriage return in
            // front of the separator.
            note.replace(QLatin1String("\r\n"), QLatin1String(" | ")).replace(QLatin1Char('\n'), QLatin1String(" | "));
            result = r.outcome == DeviceOutcome::TimedOut ? QStringLiteral("TIMEOUT") : QStringLiteral("FAILED");
            break;
        }
        console.Line(
            row(r.device, result, QStringLiteral("%1s").arg(r.seconds, 0, 'f', 1), FirmwareText(r), VisibleLine(note)));
    }
    // Skipped and cancelled devices are named only when there are some, so the figures add up to
    // the total: "3 of 5 devices succeeded, 1 failed, 1 cancelled."
    QString summary =
        QStringLiteral("%1 of %2 devices succeeded, %3 failed").arg(counts.done).arg(results.size()).arg(counts.failed);
    if (counts.skipped)
        summary += QStringLiteral(", %1 skipped").arg(counts.skipped);
    if (counts.cancelled)
        summary += QStringLiteral(", %1 cancelled").arg(counts.cancelled);
    console.Line(summary + QLatin1Char('.'));
    for (const QString& line : NotTriedAgainLines(results))
        console.Line(line);
    return exitCode;
}

} // namespace

// An empty refusal means the source can be used. Otherwise its text becomes the message of an
// exception whose kind is EmptyFirmware, and the caller gets no further.
void RefuseSource(const SourcePlan& plan)
{
    if (!plan.refusal.isEmpty())
        throw CException(plan.refusal, ErrorKind::EmptyFirmware);
}

// The function returned holds its own copies of the plan, channel and note, because RunBatch calls
// it later, once per device, when the caller's objects may be gone.
DryRunPlan PlanPrinter(const SourcePlan& plan, const QString& channel, const QString& note)
{
    return [plan, channel, note](JobConsole& console, const QString& device) {
        QJsonObject event{{"event", "plan"}};
        const QJsonObject planned = PlanJson(plan, device, channel);
        // The plan's fields are put beside "event" in one flat object. A field that was itself
        // called "event" would overwrite the type set above.
        for (auto it = planned.begin(); it != planned.end(); ++it)
            event.insert(it.key(), it.value());
        console.Event(event);
        if (console.Json())
            return;
        for (const QString& line : PlanLines(plan, device, channel))
            console.Line(line);
        if (!note.isEmpty())
            console.Line(QStringLiteral("%1: %2").arg(device, note));
    };
}

int RunBatch(const Batch& batch, const RunSource& source, const QList<SourceWarning>& warnings,
             const DryRunPlan& dryRun, const IDeviceJob& job)
{
    JobConsole console(batch.console);
    // The source's warnings come before any device is touched, in a real run too.
    for (const SourceWarning& w : warnings) {
        console.Event(QJsonObject{{"event", "warning"}, {"code", w.code}, {"text", w.text}});
        if (!console.Json())
            console.Notice(WarningLine(w));
    }
    if (batch.dryRun) {
        // Sorted in a copy because the batch is constant; AddressLess gives the same order as the
        // summary table of a real run.
        QStringList sorted = batch.devices;
        std::sort(sorted.begin(), sorted.end(), AddressLess);
        for (const QString& device : sorted)
            dryRun(console, device);
        console.Line(QStringLiteral("Dry run: %1 device%2, none was contacted.")
                         .arg(sorted.size())
                         .arg(sorted.size() == 1 ? "" : "s"));
        // Returns before the runner is even made, and with success whatever the plans said.
        return ExitOk;
    }
    const QDateTime started = QDateTime::currentDateTimeUtc();
    BatchSettings settings = batch.run;
    // Only this copy is lowered. The batch keeps the number asked for, and the arguments in the
    // report and the retry command stay as the user typed them.
    settings.parallel = CapParallelByOpenFiles(settings.parallel, batch.devices.size());
    console.SetTries(settings.retries + 1);
    QList<DeviceResult> results;
    {
        // The block limits the watch for Ctrl-C to the run itself; reports and the retry list are
        // written after it has ended. The runner is declared second and so destroyed first, while
        // the watch behind its token still exists. The results are declared outside because they
        // are needed afterwards.
        const InterruptWatch interrupt;
        CBatchRunner runner(settings, console);
        results = runner.Run(batch.devices, job, interrupt.Token());
    }
    if (!batch.reports.isEmpty())
        WriteReports(batch, source, started, results, console);
    // The list of devices to try again: for a batch, or when asked for. In JSON its
    // event comes before the final result.
    const bool offerRetry = batch.devices.size() > 1 || !batch.failedTargets.isEmpty();
    // JSON readers get the result object as the last of these events, while on a terminal the
    // retry command comes after the summary, further down, where it is easiest to find and copy.
    // The two conditions exclude each other, so the offer is made once at most.
    if (offerRetry && console.Json())
        OfferRetry(batch, results, console);
    const int code = ReportResults(batch.command, results, console);
    console.ShowHeldMessages();
    if (offerRetry && !console.Json())
        OfferRetry(batch, results, console);
    return code;
}

} // namespace cli
