// zelkctl info / update / pload / lcd / reset: the device jobs, on one device or on
// many at once.
#include "Cli.h"
#include "CliInterrupt.h"
#include "CliJobs.h"
#include "CliPanelOptions.h"
#include "CliText.h"

#include "common/CException.h"
#include "common/Ipv4Address.h"
#include "device/CConversions.h"
#include "embedding/CFirmwareEmbedding.h"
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
#include <QJsonObject>

#include <chrono>
#include <optional>

namespace {

const QString BatchHelp = QStringLiteral(
    "Devices: IP arguments, and/or\n"
    "  --ip ADDRESS          a device (repeatable)\n"
    "  --targets FILE        a file with one device address a line ('#' starts a comment)\n"
    "  --parallel N          devices worked on at the same time (default 8)\n"
    "  --json                JSON events, one a line, and a final result object\n"
    "  --job-timeout S       stop a device's job (all of it, waits included) that runs\n"
    "                        longer than S seconds; the device then fails as timed out\n"
    "                        (default: no limit)\n"
    "  --verbose             also note what a device did wrong that the job put up with\n"
    "                        (\"Note: \" lines, or \"note\" events)\n\n"
    "Each device runs its own job over its own connection; one device's failure never\n"
    "stops the others. With several devices a summary table ends the output. On a\n"
    "terminal a live progress line is shown per device. Exit code 1 when any failed.\n"
    "Ctrl-C cancels the jobs under way; the devices report \"cancelled\" (exit code 130).\n");

const QString ResetConfirmationText = QStringLiteral(
    "This will ask the Zelk to change ALL of its\nsettings to their out-of-the-box factory defaults.\n\n"
    "This includes resetting the IP address to DHCP,\nclearing the Xi Extended Address, and clearing\n"
    "the device name.\n\nDo you really want to do this?");

void AddBatchOptions(QCommandLineParser& parser)
{
    parser.addOption({QStringLiteral("ip"), QString(), QStringLiteral("address")});
    parser.addOption({QStringLiteral("targets"), QString(), QStringLiteral("file")});
    parser.addOption({QStringLiteral("parallel"), QString(), QStringLiteral("n"), QStringLiteral("8")});
    parser.addOption({QStringLiteral("json"), QString()});
    parser.addOption({QStringLiteral("verbose"), QString()});
    parser.addOption({QStringLiteral("job-timeout"), QString(), QStringLiteral("seconds")});
}

struct Batch
{
    QStringList devices;
    int parallel = 8;
    bool json = false;
    bool verbose = false;
    std::chrono::seconds jobTimeout{0}; // none
};

Batch BatchFrom(const QCommandLineParser& parser, const QStringList& positionalDevices)
{
    Batch b;
    b.devices = cli::CollectTargets(positionalDevices, parser.values(QStringLiteral("ip")),
                                    parser.value(QStringLiteral("targets")));
    b.parallel = cli::ParseParallel(parser.value(QStringLiteral("parallel")));
    b.json = parser.isSet(QStringLiteral("json"));
    b.verbose = parser.isSet(QStringLiteral("verbose"));
    if (parser.isSet(QStringLiteral("job-timeout")))
        b.jobTimeout = cli::ParseJobTimeout(parser.value(QStringLiteral("job-timeout")));
    return b;
}

int Run(const QString& command, const Batch& batch, const cli::DeviceJob& job)
{
    cli::JobConsole console(batch.json, batch.devices.size() > 1, batch.verbose);
    const int parallel = cli::CapParallelByOpenFiles(batch.parallel, batch.devices.size());
    const auto results = cli::RunOnDevices(batch.devices, parallel, console, job, batch.jobTimeout);
    return cli::ReportResults(command, results, console);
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

std::unique_ptr<QIODevice> OpenFile(const QString& path)
{
    // The system's reason for a file that cannot be opened ("No such file or
    // directory", "Permission denied"); a folder or a FIFO is no firmware file.
    const QFileInfo info(path);
    auto file = std::make_unique<QFile>(path);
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
    OpenFile(path); // fail early, before any device is contacted
    return [path] { return OpenFile(path); };
}

// A ZIP package shared by the jobs of a batch: each device's stream walks it through
// the one package, which extracts each entry once while devices send it.
SourceOpener PackageSource(std::shared_ptr<CSharedPackage> package)
{
    return [package] { return package->OpenStream(); };
}

SourceOpener BytesSource(const QByteArray& bytes)
{
    return [bytes] {
        auto buffer = std::make_unique<QBuffer>();
        buffer->setData(bytes); // shared, not copied: the buffer only reads
        buffer->open(QIODevice::ReadOnly);
        return std::unique_ptr<QIODevice>(std::move(buffer));
    };
}

int RunInfo(const QStringList& args)
{
    QCommandLineParser parser;
    parser.addOption({QStringLiteral("json"), QString()});
    const QString help = QStringLiteral(
        "Usage: zelkctl info IP [--json]\n\n"
        "Connects to the device, reads its properties and unlocks it, then prints its IP\n"
        "address, Ethernet MAC address, product code, firmware version and serial number.\n\n"
        "  --json                one JSON object with the keys ip, mac, productCode,\n"
        "                        firmwareVersion, serialNumber\n");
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
    load.GetProperties(mac, productCode, firmwareVersion, serial, interrupt.Token());
    const QString serialText = CConversions::SerialNumberToText(serial);
    if (parser.isSet(QStringLiteral("json"))) {
        cli::OutJson(QJsonObject{{"ip", ip}, {"mac", mac}, {"productCode", productCode},
                                 {"firmwareVersion", firmwareVersion}, {"serialNumber", serialText}});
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

int RunUpdate(const QStringList& args)
{
    QCommandLineParser parser;
    AddBatchOptions(parser);
    parser.addOption({QStringLiteral("embedded"), QString(), QStringLiteral("name")});
    parser.addOption({QStringLiteral("exe"), QString(), QStringLiteral("path")});
    const QString help = QStringLiteral(
        "Usage: zelkctl update IP... FILE\n"
        "       zelkctl update IP... --embedded NAME [--exe PATH]\n\n"
        "Sends a firmware file, or every file of a ZIP package, to the device; when a main\n"
        "firmware image is among them the device is asked to activate it, and after a\n"
        "10 s wait the LED signals that allow powering off are printed.\n\n"
        "  --embedded NAME       send the package NAME embedded in a program instead of a file\n"
        "  --exe PATH            the program holding the packages (default: zelk-loader\n"
        "                        beside zelkctl, or zelkctl itself when there is none)\n\n") + BatchHelp;
    if (!cli::ParseArguments(parser, QStringLiteral("update"), args, help))
        return cli::ExitOk;
    // The whole command line is checked before any file is opened.
    QStringList positional = parser.positionalArguments();
    const bool fromStore = parser.isSet(QStringLiteral("embedded"));
    QString path;
    if (!fromStore)
        path = TakeFileArgument(positional, QStringLiteral("no firmware file given"));
    const Batch batch = BatchFrom(parser, positional);

    SourceOpener source;
    QString name;
    if (fromStore) {
        const QString exe = parser.isSet(QStringLiteral("exe")) ? parser.value(QStringLiteral("exe"))
                                                                : cli::DefaultPackageProgram();
        if (!QFileInfo(exe).isFile())
            throw CException(QStringLiteral("No program with embedded packages at \"%1\".").arg(QDir::toNativeSeparators(exe)));
        QString embedded = parser.value(QStringLiteral("embedded"));
        CFirmwareEmbedding store(exe);
        // Package names ignore letter case; show the name as the store lists it.
        for (const QString& listed : store.GetFirmwareList())
            if (listed.compare(embedded, Qt::CaseInsensitive) == 0)
                embedded = listed;
        const QByteArray bytes = store.GetFirmwareStream(embedded)->data();
        name = PackageNameWithoutFolders(embedded);
        source = IsZipFile(name) ? PackageSource(CSharedPackage::FromBytes(bytes, MaxPackageEntrySize))
                                 : BytesSource(bytes);
    } else if (IsZipFile(QFileInfo(path).fileName())) {
        // A package is read where it lies, and each entry extracted once for every
        // device's job.
        OpenFile(path); // fail early, before any device is contacted
        source = PackageSource(CSharedPackage::FromFile(path, MaxPackageEntrySize));
        name = QFileInfo(path).fileName();
    } else {
        source = FileSource(path);
        name = QFileInfo(path).fileName();
    }

    return Run(QStringLiteral("update"), batch, [&](const QString& ip, const JobReport& console, std::stop_token stop) {
        const auto stream = source();
        // A package entry that cannot be extracted ends the job quietly after the
        // reader's message: here the device's update has failed, with that message as
        // its error (shown once, as the error). The end-of-update message is shown
        // where it comes.
        QString extractionError;
        JobReport report = console;
        report.operatorMessage = [&](OperatorMessageKind kind, const QString& text) {
            if (kind == OperatorMessageKind::ExtractionError)
                extractionError = text;
            else
                console.operatorMessage(kind, text);
        };
        CLoad load(ip);
        if (load.LoadFirmware(*stream, name, report, stop) == CLoad::FirmwareLoadOutcome::ExtractionFailed)
            throw CException(extractionError);
        return QJsonObject{};
    });
}

int RunPeripheralLoad(const QStringList& args)
{
    QCommandLineParser parser;
    AddBatchOptions(parser);
    parser.addOption({QStringLiteral("channel"), QString(), QStringLiteral("n")});
    const QString help = QStringLiteral(
        "Usage: zelkctl pload IP... FILE --channel N\n\n"
        "Stores a peripheral file (LCD panel firmware .4XE, .S37, a ready-made .GCI\n"
        "picture...) on the device and has the device load it into the peripheral on\n"
        "channel N (0..3), then waits for the result (polled every 5 s, up to 10 min).\n"
        "Needs device firmware 3.8.0 or later. A device counts as failed unless its\n"
        "result is a success (transmitted, or overrides or serial number stored).\n\n"
        "  --channel N           the channel the peripheral is connected to: 0, 1, 2 or 3\n\n") + BatchHelp;
    if (!cli::ParseArguments(parser, QStringLiteral("pload"), args, help))
        return cli::ExitOk;
    QStringList positional = parser.positionalArguments();
    const QString path = TakeFileArgument(positional, QStringLiteral("no peripheral file given"));
    const QString channel = ChannelFrom(parser);
    const Batch batch = BatchFrom(parser, positional);
    const SourceOpener source = FileSource(path);
    const QString name = QFileInfo(path).fileName();

    return Run(QStringLiteral("pload"), batch, [&](const QString& ip, const JobReport& report, std::stop_token stop) {
        const auto stream = source();
        CLoad load(ip);
        CheckPeripheralSupport(load, stop);
        ThrowUnlessPeripheralLoaded(load.LoadPeripheral(*stream, channel, name, report, stop));
        return QJsonObject{};
    });
}

int RunLcd(const QStringList& args)
{
    QCommandLineParser parser;
    AddBatchOptions(parser);
    cli::AddPanelOptions(parser);
    parser.addOption({QStringLiteral("channel"), QString(), QStringLiteral("n")});
    const QString help = QStringLiteral(
        "Usage: zelkctl lcd IP... PICTURE --channel N [picture options]\n\n"
        "Converts a picture for the LCD panel (see \"zelkctl gci\") and has the device\n"
        "load it, as \"logo.gci\", into the panel on channel N (0..3).\n"
        "Needs device firmware 3.8.0 or later. A device counts as failed unless it\n"
        "reports a successful load.\n\n"
        "  --channel N           the channel the panel is connected to: 0, 1, 2 or 3\n")
        + cli::PanelOptionsHelp() + QStringLiteral("\n") + BatchHelp;
    if (!cli::ParseArguments(parser, QStringLiteral("lcd"), args, help))
        return cli::ExitOk;
    QStringList positional = parser.positionalArguments();
    const QString picture = TakeFileArgument(positional, QStringLiteral("no picture given"));
    const QString channel = ChannelFrom(parser);
    const PanelImageOptions options = cli::PanelOptionsFrom(parser);
    const Batch batch = BatchFrom(parser, positional);
    const QByteArray gci = ConvertImageToGCI(LoadPanelSourcePicture(picture), options);

    return Run(QStringLiteral("lcd"), batch, [&](const QString& ip, const JobReport& report, std::stop_token stop) {
        CLoad load(ip);
        CheckPeripheralSupport(load, stop);
        report.transcript(QStringLiteral("Converting image to LCD panel format."));
        const auto stream = BytesSource(gci)();
        report.transcript(QStringLiteral("Starting transfer to LCD panel."));
        ThrowUnlessPeripheralLoaded(load.LoadPeripheral(*stream, channel, PanelPictureTargetName, report, stop));
        return QJsonObject{};
    });
}

int RunReset(const QStringList& args)
{
    QCommandLineParser parser;
    AddBatchOptions(parser);
    parser.addOption({QStringLiteral("yes"), QString()});
    const QString help = QStringLiteral(
        "Usage: zelkctl reset IP... --yes\n\n"
        "Asks the device to return ALL of its settings to their factory defaults (its IP\n"
        "address goes back to DHCP, the Xi Extended Address and the device name are\n"
        "cleared). Refused without --yes.\n\n"
        "  --yes                 confirm the reset\n\n") + BatchHelp;
    if (!cli::ParseArguments(parser, QStringLiteral("reset"), args, help))
        return cli::ExitOk;
    const Batch batch = BatchFrom(parser, parser.positionalArguments());
    if (!parser.isSet(QStringLiteral("yes"))) {
        cli::Err(ResetConfirmationText);
        throw cli::UsageError{QStringLiteral("add --yes to confirm the reset")};
    }
    return Run(QStringLiteral("reset"), batch, [](const QString& ip, const JobReport& report, std::stop_token stop) {
        CLoad load(ip);
        load.FactoryReset(report, stop);
        return QJsonObject{};
    });
}

const cli::Registrar infoRegistrar("info", "read a device's properties", RunInfo);
const cli::Registrar updateRegistrar("update", "send firmware (a file, a ZIP package or an embedded package)", RunUpdate);
const cli::Registrar ploadRegistrar("pload", "load a file into the peripheral on a channel", RunPeripheralLoad);
const cli::Registrar lcdRegistrar("lcd", "convert a picture and load it into the LCD panel on a channel", RunLcd);
const cli::Registrar resetRegistrar("reset", "reset devices to their factory defaults", RunReset);

} // namespace
