// zelkctl info / update / pload / lcd / reset: the device jobs, on one device or on
// many at once.
#include "Cli.h"
#include "CliInterrupt.h"
#include "CliJobs.h"
#include "CliPanelOptions.h"
#include "CliText.h"
#include "CliConsole.h"
#include "CliErrors.h"
#include "CliOutputFile.h"
#include "CliReport.h"
#include "CliSourceCheck.h"

#include "common/CException.h"
#include "common/Ipv4Address.h"
#include "device/CConversions.h"
#include "embedding/CFirmwareEmbedding.h"
#include "embedding/VersionInfo.h"
#include "common/JobCancelled.h"
#include "image/PanelConversion.h"
#include "image/PanelSourcePicture.h"
#include "load/CLoad.h"
#include "load/DownloadRules.h"
#include "load/FileKinds.h"
#include "load/PackageWalk.h"
#include "load/SharedPackage.h"

#include <QBuffer>
#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QCryptographicHash>
#include <QDateTime>
#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonObject>
#include <QRegularExpression>

#include <chrono>
#include <cstdio>

#include <unistd.h>
#include <optional>

namespace {

// Appended to the help of update, pload, lcd and reset, so it has to fit what AddBatchOptions
// declares and BatchFrom checks. The default of 8 devices at a time stands both here and in
// AddBatchOptions.
const QString BatchHelp =
    QStringLiteral("Devices: IP arguments, and/or\n"
                   "  --ip ADDRESS          a device (repeatable)\n"
                   "  --targets FILE        a file with one device address a line ('#' starts a comment),\n"
                   "                        or the JSON output of \"zelkctl inventory --json\"\n"
                   "  --parallel N          devices worked on at the same time (default 8)\n"
                   "  --retries N           try a device again, up to N times (0..10, default 0), when its\n"
                   "                        connection failed or dropped; waits 1, 2, 4... s between; never\n"
                   "                        once the device was asked to activate new firmware\n"
                   "  --job-timeout S       stop a device's job (all of it, waits and tries included) that\n"
                   "                        runs longer than S seconds; the device then fails as timed out\n"
                   "                        (default: no limit)\n"
                   "  --dry-run             check the file and show what each device would get; touch no\n"
                   "                        device\n"
                   "  --report FILE         write the run's hand-over report: FILE.csv, FILE.json or\n"
                   "                        FILE.html (a self-contained page)\n"
                   "  --log FILE            write every transcript line with its time and device to FILE\n"
                   "  --failed-targets FILE where to list the devices that failed, for trying them again\n"
                   "                        (default: zelkctl-failed-COMMAND-TIME.txt here, only when some fail)\n"
                   "  --json                JSON events, one a line, and a final result object\n"
                   "  -q, --quiet           only failures, warnings and the summary\n"
                   "  -v, --verbose         every device's transcript, also on a terminal with several\n"
                   "                        devices, and what a device did wrong that the job put up with\n"
                   "                        (\"Note: \" lines, or \"note\" events)\n"
                   "  --no-color            no colours (also when NO_COLOR is set)\n\n"
                   "Each device runs its own job over its own connection; one device's failure never\n"
                   "stops the others and is shown when it happens. On a terminal a live line per running\n"
                   "device and an overall line are shown; otherwise one line per phase and per tenth of\n"
                   "progress goes to stderr. With several devices a summary table ends the output.\n"
                   "Exit code 1 when any failed. Ctrl-C cancels the jobs under way; the devices report\n"
                   "\"cancelled\", and whether they had already activated or kept a partly sent file\n"
                   "(exit code 130).\n");

// Used twice by reset: above the question on a terminal, and when a reset without --yes is
// refused. Either way the operator reads the same consequences.
const QString ResetConfirmationText =
    QStringLiteral("This will ask the Zelk to change ALL of its\nsettings to their out-of-the-box factory defaults.\n\n"
                   "This includes resetting the IP address to DHCP,\nclearing the Xi Extended Address, and clearing\n"
                   "the device name.\n\nDo you really want to do this?");

// Declares what the four batch commands have in common; each command adds its own options
// afterwards. An entry with a value name takes an argument, one without is a switch. The
// descriptions are empty because the help is written by hand. BatchFrom reads the options back by
// the same names, so the two functions have to change together.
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

// The checked form of a batch command's arguments, filled by BatchFrom and read by Run,
// WriteReport and OfferRetry. run goes to the device runner and console to the JobConsole; report
// and failedTargets are empty when their option was not given.
struct Batch
{
    QString command;
    QStringList args; // the command's arguments as given, for the retry command
    QStringList devices;
    cli::RunSettings run;
    cli::ConsoleOptions console;
    bool dryRun = false;
    QString report;
    QString failedTargets;
};

// Turns the parsed options into a Batch and throws on the first bad one. positionalDevices must
// hold devices only, so a command with a file argument takes it out with TakeFileArgument first.
// Output paths are checked here as well, long before they are written, so that a bad one shows up
// before a device is contacted.
Batch BatchFrom(const QString& command, const QStringList& args, const QCommandLineParser& parser,
                const QStringList& positionalDevices)
{
    Batch b;
    b.command = command;
    b.args = args;
    b.devices = cli::CollectTargets(positionalDevices, parser.values(QStringLiteral("ip")),
                                    parser.value(QStringLiteral("targets")));
    b.run.parallel = cli::ParseParallel(parser.value(QStringLiteral("parallel")));
    // Without the option the default of RunSettings stays in place, and the same goes for
    // --retries. --parallel needs no such test, as the parser supplies its default.
    if (parser.isSet(QStringLiteral("job-timeout")))
        b.run.jobTimeout = cli::ParseJobTimeout(parser.value(QStringLiteral("job-timeout")));
    if (parser.isSet(QStringLiteral("retries")))
        b.run.retries = cli::ParseRetries(parser.value(QStringLiteral("retries")));
    b.console.json = parser.isSet(QStringLiteral("json"));
    // Goes by the collected list, not by how it was given: a targets file with one address still
    // makes a single-device run.
    b.console.multiDevice = b.devices.size() > 1;
    if (parser.isSet(QStringLiteral("quiet")) && parser.isSet(QStringLiteral("verbose")))
        throw cli::UsageError{QStringLiteral("give --quiet or --verbose, not both")};
    // -1 is quiet, 1 is verbose and 0 is neither. Both at once were refused just before, so the
    // order of the tests does not matter.
    b.console.verbosity = parser.isSet(QStringLiteral("quiet")) ? -1 : parser.isSet(QStringLiteral("verbose")) ? 1 : 0;
    // Colour needs both a yes from ColorWanted and a terminal on stderr, so redirected output
    // stays free of colour codes.
    b.console.color = cli::ColorWanted(parser.isSet(QStringLiteral("no-color"))) && cli::StderrIsTerminal();
    b.dryRun = parser.isSet(QStringLiteral("dry-run"));
    b.report = parser.value(QStringLiteral("report"));
    if (!b.report.isEmpty()) {
        // The result is not used: the call serves as a check of the file name, made now because
        // the report itself is written only after the last device is done.
        cli::ReportFormatFor(b.report);
        cli::CheckOutputPath(QStringLiteral("--report"), b.report);
    }
    b.console.logPath = parser.value(QStringLiteral("log"));
    if (!b.console.logPath.isEmpty())
        cli::CheckOutputPath(QStringLiteral("--log"), b.console.logPath);
    b.failedTargets = parser.value(QStringLiteral("failed-targets"));
    // Only a path the user gave is checked. The default name is made up in OfferRetry, when there
    // turns out to be something to list.
    if (!b.failedTargets.isEmpty())
        cli::CheckOutputPath(QStringLiteral("--failed-targets"), b.failedTargets);
    return b;
}

// What a run sends, for its report and its dry run.
struct SourceInfo
{
    QString name;                    // as the report names it; empty for reset
    std::function<QString()> sha256; // computed only when a report is written
};

// Feeds the file to the hash as a stream, so a large package is not loaded whole. A file that
// cannot be opened gives an empty text instead of an exception, and the report is then written
// without a digest.
QString Sha256OfFile(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    QCryptographicHash hash(QCryptographicHash::Sha256);
    hash.addData(&file);
    return QString::fromLatin1(hash.result().toHex());
}

// For data that is already in memory, as an embedded package is.
QString Sha256OfBytes(const QByteArray& bytes)
{
    return QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex());
}

// A word for a shell: quoted when it holds anything a shell would read.
QString ShellWord(const QString& word)
{
    // Words made of these characters alone are left bare. The empty word does not match, as + asks
    // for at least one character, so it comes out as '' and does not vanish from the command.
    static const QRegularExpression plain(QStringLiteral("^[A-Za-z0-9_./:=@%+,-]+$"));
    if (plain.match(word).hasMatch())
        return word;
    QString quoted = word;
    // Single quotes make a shell take everything literally except the quote itself. Each one
    // therefore closes the quotes, adds an escaped quote and opens them again: it's becomes
    // 'it'\''s'.
    quoted.replace(QLatin1Char('\''), QStringLiteral("'\\''"));
    return QLatin1Char('\'') + quoted + QLatin1Char('\'');
}

// The command that tries the given targets file again: the arguments as given,
// without the devices and without the files this run wrote.
QString RetryCommand(const Batch& batch, const QString& targetsFile)
{
    // These name the devices or the files this run writes. The retry gets its devices from the new
    // targets file, and with the old output names it would write over the first run's report and
    // log.
    static const QStringList dropWithValue{QStringLiteral("--ip"), QStringLiteral("--targets"),
                                           QStringLiteral("--report"), QStringLiteral("--log"),
                                           QStringLiteral("--failed-targets")};
    QStringList words{QStringLiteral("zelkctl"), batch.command};
    for (qsizetype i = 0; i < batch.args.size(); ++i) {
        const QString& a = batch.args[i];
        // Handles an option and its value given as two arguments: this ++i moves to the value and
        // the loop's own ++i past it. The form --ip=A is a single argument and is caught by the
        // prefix test that follows, where the = keeps a longer option name with the same beginning
        // from matching.
        if (dropWithValue.contains(a)) {
            ++i;
            continue;
        }
        if (std::any_of(dropWithValue.begin(), dropWithValue.end(),
                        [&](const QString& o) { return a.startsWith(o + QLatin1Char('=')); }))
            continue;
        // Devices given as plain arguments are dropped, unless a file of that name exists:
        // TakeFileArgument may have taken such an argument as the file to send, and the retry
        // needs it.
        if (batch.devices.contains(a) && !QFileInfo::exists(a))
            continue;
        words << ShellWord(a);
    }
    // With devices A and B, the arguments "A B fw.zip --retries 2 --report r.csv" of update become
    // "zelkctl update fw.zip --retries 2 --targets LIST", where LIST is the file just written.
    words << QStringLiteral("--targets") << ShellWord(targetsFile);
    return words.join(QLatin1Char(' '));
}

// The devices that failed or were cancelled before anything was activated, written
// to a targets file, and the command that tries them again.
void OfferRetry(const Batch& batch, const QList<cli::DeviceResult>& results, cli::JobConsole& console)
{
    // Skipped devices need no second try. Activated ones are left out even if a later step failed,
    // such as the check of the version, because the same command would send them the firmware
    // again.
    QStringList failed;
    for (const cli::DeviceResult& r : results)
        if (!r.ok && !r.skipped && !r.activated)
            failed << r.device;
    if (failed.isEmpty())
        return;
    QString path = batch.failedTargets;
    // The default name holds the command and the local time to the second, which keeps lists of
    // successive runs apart. The comment line inside the file gives the time in UTC.
    if (path.isEmpty())
        path = QStringLiteral("zelkctl-failed-%1-%2.txt")
                   .arg(batch.command, QDateTime::currentDateTime().toString(QStringLiteral("yyyyMMdd-HHmmss")));
    QString text = QStringLiteral("# zelkctl %1: the devices that failed or were cancelled, %2\n")
                       .arg(batch.command, QDateTime::currentDateTimeUtc().toString(Qt::ISODate));
    for (const QString& d : failed)
        text += d + QLatin1Char('\n');
    try {
        cli::WriteOutputFile(QStringLiteral("--failed-targets"), path, text.toUtf8());
    } catch (const CException& e) {
        // A list that cannot be written does not fail the run, whose exit code comes from
        // ReportResults. No retry command is offered then, as it would depend on this file.
        console.Notice(e.Message());
        return;
    }
    const QString command = RetryCommand(batch, path);
    // The event goes to the console in both modes and holds the retry command as one string. The
    // readable notice is added only when the output is not JSON.
    console.Event(QJsonObject{{"event", "failed-targets"},
                              {"file", path},
                              {"devices", QJsonArray::fromStringList(failed)},
                              {"retryCommand", command}});
    if (!console.Json())
        console.Notice(QStringLiteral("%1 device%2 to try again, listed in %3:\n  %4")
                           .arg(failed.size())
                           .arg(failed.size() == 1 ? "" : "s", path, command));
}

// Called by Run after the last device, and only with --report. It sorts a copy of the results by
// address, so the report does not depend on which device finished first and the caller's list
// keeps its order. Most texts of a row come from the details the job stored, largely through
// RememberDevice.
void WriteReport(const Batch& batch, const SourceInfo& source, const QDateTime& started,
                 const QList<cli::DeviceResult>& results, cli::JobConsole& console)
{
    cli::RunReport report;
    report.command = batch.command;
    report.commandLine = (QStringList{QStringLiteral("zelkctl"), batch.command} + batch.args).join(QLatin1Char(' '));
    report.source = source.name;
    // reset has no source, so its function is empty, tests false and is not called. For the other
    // commands the digest is worked out only here, which spares a run without a report the extra
    // reading.
    report.sourceSha256 = source.sha256 ? source.sha256() : QString();
    report.toolVersion = GetProgramVersion();
    report.started = started;
    report.finished = QDateTime::currentDateTimeUtc();
    QList<cli::DeviceResult> sorted = results;
    std::stable_sort(sorted.begin(), sorted.end(), [](const cli::DeviceResult& a, const cli::DeviceResult& b) {
        return cli::AddressLess(a.device, b.device);
    });
    for (const cli::DeviceResult& r : sorted) {
        cli::ReportRow row;
        // A key that is not there gives an empty text, so a device that failed before it was
        // identified still gets its row, with blanks for what is unknown.
        const auto text = [&](const char* key) { return r.details.value(QLatin1String(key)).toString(); };
        row.ip = r.device;
        row.mac = text("mac");
        row.name = text("name");
        row.productCode = text("productCode");
        row.serial = text("serialNumber");
        row.versionBefore = text("versionBefore");
        row.versionAfter = text("versionAfter");
        row.result = cli::ResultText(r);
        row.error = r.ok ? QString() : r.error;
        row.code = r.code;
        row.seconds = r.seconds;
        row.attempts = r.attempts;
        row.activated = r.activated;
        report.rows << row;
    }
    try {
        cli::WriteRunReport(batch.report, report);
        console.Event(QJsonObject{{"event", "report"}, {"file", batch.report}});
    } catch (const CException& e) {
        // The devices are done by now, so a report that cannot be written becomes a notice and
        // leaves the results and the exit code as they are.
        console.Notice(e.Message());
    }
}

// What the dry run of a command shows for each device: lines, and the JSON event.
// What the dry run shows for one device: lines, and its "plan" event.
using DryRunPlan = std::function<void(cli::JobConsole& console, const QString& device)>;

// The common course of update, pload, lcd and reset: warnings, then either the dry run or the
// jobs, then report, results and retry list. job may run for several devices at once, so what it
// reaches through its captures must be fit for sharing. The commands can capture their locals by
// reference because this function does not return before RunOnDevices has delivered the results.
int Run(const Batch& batch, const SourceInfo& source, const QList<cli::SourceWarning>& warnings,
        const DryRunPlan& dryRun, const cli::ContextJob& job)
{
    cli::JobConsole console(batch.console);
    // The source's warnings come before any device is touched, in a real run too.
    for (const cli::SourceWarning& w : warnings) {
        console.Event(QJsonObject{{"event", "warning"}, {"code", w.code}, {"text", w.text}});
        if (!console.Json())
            console.Notice(cli::WarningLine(w));
    }
    // Returns before a device is contacted and before a report or a retry list is written. The
    // plan is printed in address order, from a sorted copy because batch is const.
    if (batch.dryRun) {
        QStringList sorted = batch.devices;
        std::sort(sorted.begin(), sorted.end(), cli::AddressLess);
        for (const QString& device : sorted)
            dryRun(console, device);
        console.Line(QStringLiteral("Dry run: %1 device%2, none was contacted.")
                         .arg(sorted.size())
                         .arg(sorted.size() == 1 ? "" : "s"));
        return cli::ExitOk;
    }
    const QDateTime started = QDateTime::currentDateTimeUtc();
    // The cap is applied to a copy; batch keeps the number the user asked for.
    cli::RunSettings run = batch.run;
    run.parallel = cli::CapParallelByOpenFiles(run.parallel, batch.devices.size());
    const auto results = cli::RunOnDevices(batch.devices, run, console, job);
    if (!batch.report.isEmpty())
        WriteReport(batch, source, started, results, console);
    // The list of devices to try again: for a batch, or when asked for. In JSON its
    // event comes before the final result.
    const bool offerRetry = batch.devices.size() > 1 || !batch.failedTargets.isEmpty();
    if (offerRetry && console.Json())
        OfferRetry(batch, results, console);
    const int code = cli::ReportResults(batch.command, results, console);
    // Outside JSON the offer comes after the summary, where it is the last thing the operator
    // reads. The two conditions exclude each other, so the list is written at most once.
    if (offerRetry && !console.Json())
        OfferRetry(batch, results, console);
    return code;
}

// What the job learnt of the device when it connected.
void RememberDevice(cli::DeviceContext& c, const CLoad& load)
{
    if (load.MacAddress().isEmpty())
        return;
    c.details.insert(QStringLiteral("mac"), load.MacAddress());
    c.details.insert(QStringLiteral("name"), load.DeviceName());
    c.details.insert(QStringLiteral("productCode"), load.ProductCode());
    c.details.insert(QStringLiteral("serialNumber"), CConversions::SerialNumberToText(load.SerialNumber()));
    if (!c.details.contains(QStringLiteral("versionBefore")))
        c.details.insert(QStringLiteral("versionBefore"), load.FirmwareVersion());
}

// The report a job passes to the core: the console's, and what the device is
// learnt when its first file starts (the connection is open then).
JobReport RememberingReport(cli::DeviceContext& c, const CLoad& load)
{
    JobReport report = c.report;
    report.fileStarted = [&c, &load, inner = c.report.fileStarted](const QString& name, qint64 size) {
        RememberDevice(c, load);
        // The inner callback may be unset, and calling an empty std::function throws.
        if (inner)
            inner(name, size);
    };
    return report;
}

// The channel option, checked as the Download command checks it.
QString ChannelFrom(const QCommandLineParser& parser)
{
    if (!parser.isSet(QStringLiteral("channel")))
        throw cli::UsageError{QStringLiteral("--channel N is required (the channel 0..3 the peripheral is on)")};
    const QString channel = parser.value(QStringLiteral("channel"));
    if (!IsValidChannel(channel))
        throw cli::UsageError{BadChannelText};
    return channel;
}

// Opens the device connection and refuses a device whose firmware cannot load
// peripherals. The connection stays open for the job.
void CheckPeripheralSupport(CLoad& load, std::stop_token stop)
{
    QString mac, productCode, firmwareVersion;
    std::uint32_t serial = 0;
    load.GetProperties(mac, productCode, firmwareVersion, serial, stop);
    if (!PeripheralLoadsSupported(firmwareVersion))
        throw CException(PeripheralVersionRefusedText);
}

// The peripheral job ends normally whatever the device's result; for zelkctl a device
// has failed unless the result reports success, with the outcome's line as its error.
void ThrowUnlessPeripheralLoaded(const std::optional<std::int32_t>& result)
{
    if (result && (*result == 3 || *result == 4 || *result == 8))
        return;
    throw CException(result ? CLoad::PeripheralResultLine(*result).value_or(QString())
                            : QStringLiteral("Timeout transfer - looks like a bust"));
}

// The file is the last positional argument. An address there, with no file of that
// name, means the file was left out ("update 10.0.0.5").
QString TakeFileArgument(QStringList& positional, const QString& missingText)
{
    if (positional.isEmpty() || (IsIPv4Address(positional.last()) && !QFileInfo::exists(positional.last())))
        throw cli::UsageError{missingText};
    return positional.takeLast();
}

// Opens a source for one device's job: each device reads the file through its own
// stream (never the whole file into memory), or its own buffer over shared bytes.
using SourceOpener = std::function<std::unique_ptr<QIODevice>()>;

// Gives the caller an open stream to own, or throws with the path and one reason.
std::unique_ptr<QIODevice> OpenFile(const QString& path)
{
    // The system's reason for a file that cannot be opened ("No such file or
    // directory", "Permission denied"); a folder or a FIFO is no firmware file.
    const QFileInfo info(path);
    auto file = std::make_unique<QFile>(path);
    // Stays empty when all is well. A missing path fails isFile() too, so the open is tried before
    // that test: errorString() then gives the real cause, not "it is not a regular file".
    QString reason;
    if (info.isDir())
        reason = QStringLiteral("it is a folder");
    else if (!file->open(QIODevice::ReadOnly))
        reason = file->errorString();
    else if (!info.isFile())
        reason = QStringLiteral("it is not a regular file");
    if (!reason.isEmpty())
        throw CException(QStringLiteral("Cannot open \"%1\": %2.").arg(QDir::toNativeSeparators(path), reason));
    return file;
}


SourceOpener FileSource(const QString& path)
{
    // The returned pointer is not kept, so the file is closed again at once. This does not replace
    // the later check: each job opens the path anew and can still fail there.
    OpenFile(path); // fail early, before any device is contacted
    return [path] { return OpenFile(path); };
}

// A ZIP package shared by the jobs of a batch: each device's stream walks it through
// the one package, which extracts each entry once while devices send it.
SourceOpener PackageSource(std::shared_ptr<CSharedPackage> package)
{
    // The opener holds a share of the package, which therefore lives as long as some copy of the
    // opener does.
    return [package] { return package->OpenStream(); };
}

SourceOpener BytesSource(const QByteArray& bytes)
{
    // The closure keeps its own QByteArray, so the caller's may go away. Each call makes a new
    // buffer with its own read position, which lets several devices read the same bytes
    // independently.
    return [bytes] {
        auto buffer = std::make_unique<QBuffer>();
        // Has to come before open(), as QBuffer ignores setData while it is open.
        buffer->setData(bytes); // shared, not copied: the buffer only reads
        buffer->open(QIODevice::ReadOnly);
        return std::unique_ptr<QIODevice>(std::move(buffer));
    };
}

// Deals with a single device, so it needs neither a Batch nor a JobConsole: it reads through its
// own CLoad and prints straight to stdout. After the argument check its failures leave as
// exceptions.
int RunInfo(const QStringList& args)
{
    QCommandLineParser parser;
    parser.addOption({QStringLiteral("json"), QString()});
    const QString help =
        QStringLiteral("Usage: zelkctl info IP [--json]\n\n"
                       "Connects to the device, reads its properties and unlocks it, then prints its IP\n"
                       "address, Ethernet MAC address, product code, firmware version and serial number.\n\n"
                       "  --json                one JSON object with the keys ip, mac, productCode,\n"
                       "                        firmwareVersion, serialNumber\n\n"
                       "Examples:\n"
                       "  zelkctl info 192.168.1.50\n"
                       "  zelkctl info 192.168.1.50 --json\n");
    if (!cli::ParseArguments(parser, QStringLiteral("info"), args, help))
        return cli::ExitOk;
    const QStringList positional = parser.positionalArguments();
    if (positional.size() != 1 || !IsIPv4Address(positional.first()))
        throw cli::UsageError{QStringLiteral("give exactly one device address (dotted decimal)")};
    const QString ip = positional.first();

    const cli::InterruptWatch interrupt; // Ctrl-C: CJobCancelled, "cancelled" (main)
    CLoad load(ip);
    QString mac, productCode, firmwareVersion;
    std::uint32_t serial = 0;
    // Fills all four variables in one call. No status is looked at, so a failed read or a Ctrl-C
    // has to arrive as an exception, and then nothing has been printed yet.
    load.GetProperties(mac, productCode, firmwareVersion, serial, interrupt.Token());
    const QString serialText = CConversions::SerialNumberToText(serial);
    // The JSON keys are the ones the help promises. Their values are the device's texts as read,
    // with only the serial number converted to text first.
    if (parser.isSet(QStringLiteral("json"))) {
        cli::OutJson(QJsonObject{{"ip", ip},
                                 {"mac", mac},
                                 {"productCode", productCode},
                                 {"firmwareVersion", firmwareVersion},
                                 {"serialNumber", serialText}});
    } else {
        // One line each, whatever the device's texts hold.
        cli::Out(QStringLiteral("IP Address:            %1").arg(ip));
        cli::Out(QStringLiteral("Ethernet MAC Address:  %1").arg(cli::VisibleLine(mac)));
        cli::Out(QStringLiteral("Product Code:          %1").arg(cli::VisibleLine(productCode)));
        cli::Out(QStringLiteral("Firmware Version:      %1").arg(cli::VisibleLine(firmwareVersion)));
        cli::Out(QStringLiteral("Serial Number:         %1").arg(cli::VisibleLine(serialText)));
    }
    return cli::ExitOk;
}

// The dry run's lines for each device, and its "plan" events.
DryRunPlan PlanPrinter(const cli::SourcePlan& plan, const QString& channel = {}, const QString& note = {})
{
    // Captures copies, so the printer can outlive the arguments it was made from, among them the
    // temporaries behind the two defaults.
    return [plan, channel, note](cli::JobConsole& console, const QString& device) {
        QJsonObject event{{"event", "plan"}};
        const QJsonObject planned = cli::PlanJson(plan, device, channel);
        // The keys of the plan are merged into the event itself, beside "event", and do not form a
        // nested object.
        for (auto it = planned.begin(); it != planned.end(); ++it)
            event.insert(it.key(), it.value());
        console.Event(event);
        if (console.Json())
            return;
        for (const QString& line : cli::PlanLines(plan, device, channel))
            console.Line(line);
        if (!note.isEmpty())
            console.Line(QStringLiteral("%1: %2").arg(device, note));
    };
}


// After an activation: waits until the device answers again (a new connection each
// try, for at most `limit`), then reads its firmware version.
QString ReadVersionAfterRestart(cli::DeviceContext& c, std::chrono::seconds limit)
{
    c.phase(QStringLiteral("verifying: waiting for the device to answer"));
    QElapsedTimer waited;
    waited.start();
    QString lastError;
    for (;;) {
        try {
            // A new CLoad for each try, destroyed at the end of it, so nothing of a failed
            // connection is carried into the next one.
            CLoad again(c.device);
            QString mac, productCode, version;
            std::uint32_t serial = 0;
            again.GetProperties(mac, productCode, version, serial, c.stop);
            return version;
        } catch (const CJobCancelled&) {
            // This handler has to stand before the general one, which would take a Ctrl-C for one
            // more failed try and go on waiting.
            throw;
        } catch (...) {
            // Kept in case this was the last try. The causes are joined with blanks and line
            // breaks of the form \r\n taken out, as the text ends up inside one sentence.
            lastError = ExceptionChain(std::current_exception()).join(QLatin1Char(' '));
            lastError.replace(QLatin1String("\r\n"), QLatin1String(" "));
        }
        // Tested after a failed try, not during one, so there is at least one try and the last may
        // end past the limit. With 60 s, a failure at 59.8 s is followed by the pause and one more
        // try.
        if (waited.elapsed() >= std::chrono::milliseconds(limit).count())
            throw cli::CodedFailure({QStringLiteral("not-back-after-restart"),
                                     QStringLiteral("the device did not come back after its restart"),
                                     QStringLiteral("Check its power and LEDs: it may still be starting, or have kept "
                                                    "its old firmware. Then run \"zelkctl info\" on it.")},
                                    QStringLiteral("No answer within %1 s after the restart; last try: %2")
                                        .arg(limit.count())
                                        .arg(lastError));
        // Half a second between tries keeps the loop from running hot. A stop request ends the
        // pause early, which shows as false.
        if (!cli::WaitUnlessStopped(std::chrono::milliseconds(500), c.stop))
            throw CJobCancelled();
    }
}

// Settles what all devices share, the options, the source and its plan, and then gives Run a job
// that may skip the device, sends the firmware and waits for the restart. A file that cannot be
// opened or planned thus ends the command before the first device is contacted.
int RunUpdate(const QStringList& args)
{
    QCommandLineParser parser;
    AddBatchOptions(parser);
    parser.addOption({QStringLiteral("embedded"), QString(), QStringLiteral("name")});
    parser.addOption({QStringLiteral("exe"), QString(), QStringLiteral("path")});
    parser.addOption({QStringLiteral("expect-version"), QString(), QStringLiteral("version")});
    parser.addOption({QStringLiteral("skip-if-version"), QString(), QStringLiteral("version")});
    parser.addOption({QStringLiteral("verify-timeout"), QString(), QStringLiteral("seconds")});
    parser.addOption({QStringLiteral("no-verify"), QString()});
    const QString help =
        QStringLiteral("Usage: zelkctl update IP... FILE\n"
                       "       zelkctl update IP... --embedded NAME [--exe PATH]\n\n"
                       "Sends a firmware file, or every file of a ZIP package, to the device; when a main\n"
                       "firmware image is among them the device is asked to activate it, and after a\n"
                       "10 s wait the LED signals that allow powering off are printed. Then zelkctl\n"
                       "waits for the device to answer again and reads its firmware version (verified\n"
                       "update): the summary shows the version before and after.\n\n"
                       "  --embedded NAME       send the package NAME embedded in a program instead of a file\n"
                       "  --exe PATH            the program holding the packages (default: zelk-loader\n"
                       "                        beside zelkctl, or zelkctl itself when there is none)\n"
                       "  --expect-version V    a device that comes back with another version than V fails\n"
                       "  --skip-if-version V   leave devices already at version V untouched (\"skipped\");\n"
                       "                        when every device is skipped the exit code is 4\n"
                       "  --verify-timeout S    how long to wait for a device to answer after its restart\n"
                       "                        (1..3600 s, default 60); one that does not fails\n"
                       "  --no-verify           do not wait for the device after the activation\n\n")
        + BatchHelp
        + QStringLiteral("\nExamples:\n"
                         "  zelkctl update 192.168.1.50 zelk-3.9.0.zip\n"
                         "  zelkctl update --targets site.txt zelk-3.9.0.zip --skip-if-version 3.9.0 \\\n"
                         "          --expect-version 3.9.0 --retries 2 --report handover.html\n"
                         "  zelkctl update --targets site.txt zelk-3.9.0.zip --dry-run\n"
                         "  zelkctl update 192.168.1.50 --embedded \"Zelk 3.9.0\"\n");
    if (!cli::ParseArguments(parser, QStringLiteral("update"), args, help))
        return cli::ExitOk;
    // The whole command line is checked before any file is opened.
    QStringList positional = parser.positionalArguments();
    const bool fromStore = parser.isSet(QStringLiteral("embedded"));
    QString path;
    // Has to come before BatchFrom, which takes all that is left in positional as devices. With
    // --embedded there is no file argument, so nothing is removed.
    if (!fromStore)
        path = TakeFileArgument(positional, QStringLiteral("no firmware file given"));
    const Batch batch = BatchFrom(QStringLiteral("update"), args, parser, positional);
    const QString expectVersion = parser.value(QStringLiteral("expect-version"));
    const QString skipIfVersion = parser.value(QStringLiteral("skip-if-version"));
    const bool verify = !parser.isSet(QStringLiteral("no-verify"));
    // Without the wait there is no version to compare, so the pair is refused; otherwise the
    // expectation would silently go unchecked.
    if (!verify && !expectVersion.isEmpty())
        throw cli::UsageError{
            QStringLiteral("--expect-version needs the version read after the restart: leave out --no-verify")};
    std::chrono::seconds verifyLimit{60};
    if (parser.isSet(QStringLiteral("verify-timeout"))) {
        bool ok = false;
        // toInt clears ok for a text that is not a whole number, such as 60s or 1.5, and for one
        // that does not fit an int. The range test then refuses 0 and 3601.
        const int seconds = parser.value(QStringLiteral("verify-timeout")).toInt(&ok);
        if (!ok || seconds < 1 || seconds > 3600)
            throw cli::UsageError{QStringLiteral("--verify-timeout takes whole seconds from 1 to 3600")};
        verifyLimit = std::chrono::seconds(seconds);
    }

    SourceOpener source;
    SourceInfo info;
    QString name;
    if (fromStore) {
        const QString exe =
            parser.isSet(QStringLiteral("exe")) ? parser.value(QStringLiteral("exe")) : cli::DefaultPackageProgram();
        // isFile() is false for a missing path and for a folder alike, so both end in this message
        // before the store is opened.
        if (!QFileInfo(exe).isFile())
            throw CException(
                QStringLiteral("No program with embedded packages at \"%1\".").arg(QDir::toNativeSeparators(exe)));
        QString embedded = parser.value(QStringLiteral("embedded"));
        CFirmwareEmbedding store(exe);
        // Package names ignore letter case; show the name as the store lists it.
        for (const QString& listed : store.GetFirmwareList())
            if (listed.compare(embedded, Qt::CaseInsensitive) == 0)
                embedded = listed;
        // The bytes are kept in a QByteArray of their own. The openers and the digest function
        // hold it by value, so it outlives store, which ends with this block.
        const QByteArray bytes = store.GetFirmwareStream(embedded)->data();
        // Whether the package counts as a ZIP is decided by this name, which also goes to the plan
        // and to LoadFirmware. The report gets the name as the store lists it, folders included.
        name = PackageNameWithoutFolders(embedded);
        source =
            IsZipFile(name) ? PackageSource(CSharedPackage::FromBytes(bytes, MaxPackageEntrySize)) : BytesSource(bytes);
        info = SourceInfo{embedded, [bytes] { return Sha256OfBytes(bytes); }};
    } else if (IsZipFile(QFileInfo(path).fileName())) {
        // A package is read where it lies, and each entry extracted once for every
        // device's job.
        OpenFile(path); // fail early, before any device is contacted
        source = PackageSource(CSharedPackage::FromFile(path, MaxPackageEntrySize));
        name = QFileInfo(path).fileName();
        info = SourceInfo{name, [path] { return Sha256OfFile(path); }};
    } else {
        source = FileSource(path);
        name = QFileInfo(path).fileName();
        info = SourceInfo{name, [path] { return Sha256OfFile(path); }};
    }
    cli::SourcePlan plan;
    {
        // The plan reads from a stream of its own, which ends with this block. Each job calls
        // source again and so begins at the start of the data.
        const auto stream = source();
        plan = cli::PlanFirmwareSource(*stream, name);
    }
    QString planNote;
    // A dry run contacts no device and cannot know which version it has, so the note is worded as
    // a condition.
    if (!skipIfVersion.isEmpty())
        planNote = QStringLiteral("left as it is if it is already at %1").arg(skipIfVersion);

    // Runs per device and takes the shared values by reference. What it learns goes into c.details
    // step by step, not into the return value, so it is already stored when a later step throws.
    return Run(batch, info, plan.warnings, PlanPrinter(plan, {}, planNote), [&](cli::DeviceContext& c) {
        CLoad load(c.device);
        if (!skipIfVersion.isEmpty()) {
            c.phase(QStringLiteral("reading the version"));
            // Connects ahead of the transfer only for this comparison; the same load then goes on
            // to LoadFirmware.
            load.Connect(c.stop);
            RememberDevice(c, load);
            // Compared as plain text: a device at 3.9.0 is not skipped for --skip-if-version 3.9.
            if (load.FirmwareVersion() == skipIfVersion) {
                c.report.transcript(QStringLiteral("Already at %1: left as it is.").arg(skipIfVersion));
                // Thrown to leave the job from here without sending anything. It carries the
                // details along, so the skipped device can still be shown with what was read from
                // it.
                throw cli::DeviceSkipped{QStringLiteral("already at %1").arg(skipIfVersion), c.details};
            }
        }
        const auto stream = source();
        // A package entry that cannot be extracted ends the job quietly after the
        // reader's message: here the device's update has failed, with that message as
        // its error (shown once, as the error). The end-of-update message is shown
        // where it comes.
        QString extractionError;
        JobReport report = RememberingReport(c, load);
        // Holds back the extraction message and passes the other kinds on to the callback that was
        // there before, if one was set. It writes to a local by reference, which must therefore
        // stay declared outside the callback until LoadFirmware is done.
        report.operatorMessage = [&](OperatorMessageKind kind, const QString& text) {
            if (kind == OperatorMessageKind::ExtractionError)
                extractionError = text;
            else if (c.report.operatorMessage)
                c.report.operatorMessage(kind, text);
        };
        const CLoad::FirmwareLoadOutcome outcome = load.LoadFirmware(*stream, name, report, c.stop);
        // Covers the case that no file was started and the callback in report never ran.
        // versionBefore is not changed by it if it was stored earlier.
        RememberDevice(c, load);
        // This case comes back as an outcome, not as an exception. Without the throw the job would
        // end normally and the device would pass for updated.
        if (outcome == CLoad::FirmwareLoadOutcome::ExtractionFailed)
            throw cli::CodedFailure({QStringLiteral("extraction-failed"), QStringLiteral("the file could not be read"),
                                     QStringLiteral("Check the package, then retry.")},
                                    extractionError);
        // Stored before the wait, so a device that does not come back is still on record as
        // activated.
        c.details.insert(QStringLiteral("activated"), outcome == CLoad::FirmwareLoadOutcome::Activated);
        // Where nothing was activated there is no restart to wait for, so a package without a main
        // image ends here, as does a run with --no-verify.
        if (outcome != CLoad::FirmwareLoadOutcome::Activated || !verify)
            return QJsonObject{};
        const QString before = c.details.value(QStringLiteral("versionBefore")).toString();
        const QString after = ReadVersionAfterRestart(c, verifyLimit);
        c.details.insert(QStringLiteral("versionAfter"), after);
        // The version text is all that is compared. Sending the version a device already had gives
        // "same firmware", which is not a failure in itself; only --expect-version can make it
        // one.
        const bool changed = after != before;
        c.details.insert(QStringLiteral("verified"), changed
                                                         ? QStringLiteral("firmware changed")
                                                         : QStringLiteral("came back with the same firmware version"));
        c.report.transcript(changed ? QStringLiteral("Back with firmware %1 (was %2).").arg(after, before)
                                    : QStringLiteral("Back with the same firmware %1.").arg(after));
        // Comes after the details and the transcript line, so a mismatch is reported together with
        // the version that was found. Like the skip test it compares plain text.
        if (!expectVersion.isEmpty() && after != expectVersion)
            throw cli::CodedFailure(
                {QStringLiteral("version-mismatch"),
                 QStringLiteral("the device came back with another firmware version"),
                 QStringLiteral("Check that the package holds the version expected.")},
                QStringLiteral("Came back with firmware %1, expected %2.").arg(after, expectVersion));
        return QJsonObject{};
    });
}

// Takes the same course as RunUpdate without the skip and the wait: the arguments are checked, the
// file is opened once as a test and planned, and each device then gets it through its own stream.
// Only the channel is added, which goes into the plan and the load.
int RunPeripheralLoad(const QStringList& args)
{
    QCommandLineParser parser;
    AddBatchOptions(parser);
    parser.addOption({QStringLiteral("channel"), QString(), QStringLiteral("n")});
    const QString help =
        QStringLiteral("Usage: zelkctl pload IP... FILE --channel N\n\n"
                       "Stores a peripheral file (LCD panel firmware .4XE, .S37, a ready-made .GCI\n"
                       "picture...) on the device and has the device load it into the peripheral on\n"
                       "channel N (0..3), then waits for the result (polled every 5 s, up to 10 min).\n"
                       "Needs device firmware 3.8.0 or later. A device counts as failed unless its\n"
                       "result is a success (transmitted, or overrides or serial number stored).\n\n"
                       "  --channel N           the channel the peripheral is connected to: 0, 1, 2 or 3\n\n")
        + BatchHelp
        + QStringLiteral(
            "\nExamples:\n"
            "  zelkctl pload 192.168.1.50 panel-2.1.4XE --channel 1\n"
            "  zelkctl pload --targets site.txt panel-2.1.4XE --channel 1 --parallel 16 --log pload.log\n");
    if (!cli::ParseArguments(parser, QStringLiteral("pload"), args, help))
        return cli::ExitOk;
    QStringList positional = parser.positionalArguments();
    const QString path = TakeFileArgument(positional, QStringLiteral("no peripheral file given"));
    const QString channel = ChannelFrom(parser);
    const Batch batch = BatchFrom(QStringLiteral("pload"), args, parser, positional);
    const SourceOpener source = FileSource(path);
    const QString name = QFileInfo(path).fileName();
    cli::SourcePlan plan;
    {
        const auto stream = source();
        plan = cli::PlanPeripheralSource(*stream, name);
    }

    return Run(batch, SourceInfo{name, [path] { return Sha256OfFile(path); }}, plan.warnings,
               PlanPrinter(plan, channel), [&](cli::DeviceContext& c) {
                   // Opened before the device is contacted, so a file that has become unreadable
                   // in the meantime fails the job without a connection.
                   const auto stream = source();
                   CLoad load(c.device);
                   // The order counts: this call connects, RememberDevice needs what it read, and
                   // both come before the transfer, so a failed transfer still has the device's
                   // details. That is why c.report can be passed on as it is, without
                   // RememberingReport.
                   CheckPeripheralSupport(load, c.stop);
                   RememberDevice(c, load);
                   ThrowUnlessPeripheralLoaded(load.LoadPeripheral(*stream, channel, name, c.report, c.stop));
                   return QJsonObject{};
               });
}

// Loads and converts the picture once, after the options are checked and before a device is
// contacted. The jobs then share the converted bytes, so a picture that cannot be used ends the
// command and not each device's job.
int RunLcd(const QStringList& args)
{
    QCommandLineParser parser;
    AddBatchOptions(parser);
    cli::AddPanelOptions(parser);
    parser.addOption({QStringLiteral("channel"), QString(), QStringLiteral("n")});
    const QString help =
        QStringLiteral("Usage: zelkctl lcd IP... PICTURE --channel N [picture options]\n\n"
                       "Converts a picture for the LCD panel (see \"zelkctl gci\") and has the device\n"
                       "load it, as \"logo.gci\", into the panel on channel N (0..3).\n"
                       "Needs device firmware 3.8.0 or later. A device counts as failed unless it\n"
                       "reports a successful load.\n\n"
                       "  --channel N           the channel the panel is connected to: 0, 1, 2 or 3\n")
        + cli::PanelOptionsHelp() + QStringLiteral("\n\n") + BatchHelp
        + QStringLiteral("\nExamples:\n"
                         "  zelkctl lcd 192.168.1.50 logo.png --channel 0 --mode fit-proportional --centred\n"
                         "  zelkctl lcd --targets site.txt logo.png --channel 0 --model small --dry-run\n");
    if (!cli::ParseArguments(parser, QStringLiteral("lcd"), args, help))
        return cli::ExitOk;
    QStringList positional = parser.positionalArguments();
    const QString picture = TakeFileArgument(positional, QStringLiteral("no picture given"));
    const QString channel = ChannelFrom(parser);
    const PanelImageOptions options = cli::PanelOptionsFrom(parser);
    const Batch batch = BatchFrom(QStringLiteral("lcd"), args, parser, positional);
    const QImage image = LoadPanelSourcePicture(picture);
    const QByteArray gci = ConvertImageToGCI(image, options);
    // Takes the size of the converted data, because that is what goes to the device, not the
    // picture file.
    const cli::SourcePlan plan = cli::PlanPanelPicture(image, options, gci.size());

    // The report names and hashes the picture the user gave, not the converted bytes, so its
    // digest can be compared with the file at hand.
    return Run(batch, SourceInfo{QFileInfo(picture).fileName(), [picture] { return Sha256OfFile(picture); }},
               plan.warnings, PlanPrinter(plan, channel), [&](cli::DeviceContext& c) {
                   CLoad load(c.device);
                   CheckPeripheralSupport(load, c.stop);
                   RememberDevice(c, load);
                   c.report.transcript(QStringLiteral("Converting image to LCD panel format."));
                   // The opener is a temporary and gone after this line; the buffer it returned
                   // keeps its own share of the bytes.
                   const auto stream = BytesSource(gci)();
                   c.report.transcript(QStringLiteral("Starting transfer to LCD panel."));
                   // The device gets the fixed target name, whatever the picture file is called.
                   // The result is checked by the same rule as for pload.
                   ThrowUnlessPeripheralLoaded(
                       load.LoadPeripheral(*stream, channel, PanelPictureTargetName, c.report, c.stop));
                   return QJsonObject{};
               });
}

// Asks on the terminal for the reset to be confirmed by typing RESET; whether it was.
bool ConfirmResetOnTerminal(const QStringList& devices)
{
    QStringList sorted = devices;
    std::sort(sorted.begin(), sorted.end(), cli::AddressLess);
    cli::Err(QStringLiteral("Devices to reset (%1):").arg(sorted.size()));
    for (const QString& d : sorted)
        cli::Err(QStringLiteral("  ") + d);
    cli::Err(QString());
    cli::Err(ResetConfirmationText);
    std::fputs("Type RESET to reset them, anything else cancels: ", stderr);
    // The prompt does not end its line, so it is flushed to be visible before the read waits.
    std::fflush(stderr);
    char line[256] = {};
    // End of input or a read error counts as a no.
    if (!std::fgets(line, sizeof line, stdin))
        return false;
    // trimmed() takes off the line end that fgets keeps. The comparison respects case, so "reset"
    // cancels.
    return QString::fromLocal8Bit(line).trimmed() == QLatin1String("RESET");
}

// There is no file here, so all positional arguments are devices. The confirmation comes after
// BatchFrom, when the device list is known and the options have been checked, and before Run,
// which is the first to contact a device.
int RunReset(const QStringList& args)
{
    QCommandLineParser parser;
    AddBatchOptions(parser);
    parser.addOption({QStringLiteral("yes"), QString()});
    const QString help =
        QStringLiteral("Usage: zelkctl reset IP... [--yes]\n\n"
                       "Asks the device to return ALL of its settings to their factory defaults (its IP\n"
                       "address goes back to DHCP, the Xi Extended Address and the device name are\n"
                       "cleared). On a terminal the devices are listed and RESET must be typed to go on;\n"
                       "elsewhere (scripts) it is refused without --yes.\n\n"
                       "  --yes                 confirm the reset without asking\n\n")
        + BatchHelp
        + QStringLiteral("\nExamples:\n"
                         "  zelkctl reset 192.168.1.50\n"
                         "  zelkctl reset --targets spares.txt --yes --report reset.csv\n");
    if (!cli::ParseArguments(parser, QStringLiteral("reset"), args, help))
        return cli::ExitOk;
    const Batch batch = BatchFrom(QStringLiteral("reset"), args, parser, parser.positionalArguments());
    // A reset sends no source and has no SourcePlan, so it brings its own printer where the other
    // commands use PlanPrinter.
    const DryRunPlan dryRun = [](cli::JobConsole& console, const QString& device) {
        console.Event(QJsonObject{{"event", "plan"}, {"ip", device}, {"plan", QJsonObject{{"reset", true}}}});
        console.Line(
            QStringLiteral("%1: would be reset to its factory defaults (its address goes back to DHCP)").arg(device));
    };
    // A dry run contacts no device and so needs no confirmation.
    if (!parser.isSet(QStringLiteral("yes")) && !batch.dryRun) {
        // Asking takes a terminal at both ends, stdin for the answer and stderr for the question.
        // With --json the question is not asked even there; --yes is then the only way on.
        if (!batch.console.json && isatty(STDIN_FILENO) && cli::StderrIsTerminal()) {
            if (!ConfirmResetOnTerminal(batch.devices)) {
                cli::Err(QStringLiteral("Not confirmed: no device was reset."));
                // A refusal does not return ExitOk, so a calling script can tell it from a reset
                // that was done.
                return cli::ExitFailed;
            }
        } else {
            cli::Err(ResetConfirmationText);
            throw cli::UsageError{QStringLiteral("add --yes to confirm the reset")};
        }
    }
    // RememberDevice comes second because FactoryReset is what contacts the device; before it
    // there would be nothing to store. The empty SourceInfo leaves the source and its digest blank
    // in the report.
    const int code = Run(batch, SourceInfo{}, {}, dryRun, [](cli::DeviceContext& c) {
        CLoad load(c.device);
        load.FactoryReset(c.report, c.stop);
        RememberDevice(c, load);
        return QJsonObject{};
    });
    // The addresses the user typed may no longer hold after the reset, hence the hint. It is left
    // out for a dry run, for JSON output and after a Ctrl-C.
    if (!batch.dryRun && !batch.console.json && code != cli::ExitCancelled)
        cli::Err(QStringLiteral("The reset devices come back on addresses from DHCP: find them with "
                                "\"zelkctl discover\" or \"zelkctl inventory\"."));
    return code;
}

// Each of these objects passes a command name, its summary and its function on while static
// initialization runs, so a new command needs only another such line beside its function.
const cli::Registrar infoRegistrar("info", "read a device's properties", RunInfo);
const cli::Registrar updateRegistrar("update", "send firmware (a file, a ZIP package or an embedded package)",
                                     RunUpdate);
const cli::Registrar ploadRegistrar("pload", "load a file into the peripheral on a channel", RunPeripheralLoad);
const cli::Registrar lcdRegistrar("lcd", "convert a picture and load it into the LCD panel on a channel", RunLcd);
const cli::Registrar resetRegistrar("reset", "reset devices to their factory defaults", RunReset);

} // namespace
