// zelkctl reset: devices back to their factory defaults, after a confirmation.
#include "Cli.h"
#include "CliBatch.h"

#include "commission/DeviceJobs.h"
#include "commission/Targets.h"
#include "load/CLoad.h"

#include <QCommandLineParser>
#include <QJsonObject>

#include <cstdio>

#include <unistd.h>

namespace {

// Asks on the terminal for the reset to be confirmed by typing RESET; whether it was.
bool ConfirmResetOnTerminal(const QStringList& devices)
{
    // Sorts a copy, so the batch keeps its devices in the order they were given.
    QStringList sorted = devices;
    std::sort(sorted.begin(), sorted.end(), AddressLess);
    cli::Err(QStringLiteral("Devices to reset (%1):").arg(sorted.size()));
    for (const QString& d : sorted)
        cli::Err(QStringLiteral("  ") + d);
    cli::Err(QString());
    cli::Err(CLoad::FactoryResetQuestionText);
    // The prompt has no line end, so it is flushed by hand before the read. Like the list above it
    // goes to stderr, which keeps it out of redirected standard output.
    std::fputs("Type RESET to reset them, anything else cancels: ", stderr);
    std::fflush(stderr);
    char line[256] = {};
    // End of input or a read error counts as a refusal.
    if (!std::fgets(line, sizeof line, stdin))
        return false;
    // Trimming drops the line end that fgets keeps, so " RESET " passes too. The comparison is
    // case-sensitive: "reset" or an empty line cancels.
    return QString::fromLocal8Bit(line).trimmed() == QLatin1String("RESET");
}

int RunReset(const QStringList& args)
{
    QCommandLineParser parser;
    cli::AddBatchOptions(parser);
    parser.addOption({QStringLiteral("yes"), QString()});
    const QString help =
        QStringLiteral("Usage: zelkctl reset IP... [--yes]\n\n"
                       "Asks the device to return ALL of its settings to their factory defaults (its IP\n"
                       "address goes back to DHCP, the Xi Extended Address and the device name are\n"
                       "cleared). On a terminal the devices are listed and RESET must be typed to go on;\n"
                       "elsewhere (scripts) it is refused without --yes.\n\n"
                       "  --yes                 confirm the reset without asking\n\n")
        + cli::BatchHelp(
            QStringLiteral("  --dry-run             list the devices that would be reset; touch no device\n"))
        + QStringLiteral("\nExamples:\n"
                         "  zelkctl reset 192.168.1.50\n"
                         "  zelkctl reset --targets spares.txt --yes --report reset.csv\n");
    if (!cli::ParseArguments(parser, QStringLiteral("reset"), args, help))
        return cli::ExitOk;
    const cli::Batch batch = cli::BatchFrom(QStringLiteral("reset"), args, parser, parser.positionalArguments());
    // Gives the console the plan for one device in both forms, a JSON event and a line of text,
    // and asks nothing of the device.
    const cli::DryRunPlan dryRun = [](cli::JobConsole& console, const QString& device) {
        console.Event(QJsonObject{{"event", "plan"}, {"ip", device}, {"plan", QJsonObject{{"reset", true}}}});
        console.Line(
            QStringLiteral("%1: would be reset to its factory defaults (its address goes back to DHCP)").arg(device));
    };
    // A dry run resets nothing, so it goes on without a confirmation.
    if (!parser.isSet(QStringLiteral("yes")) && !batch.dryRun) {
        if (!batch.console.json && isatty(STDIN_FILENO) && cli::StderrIsTerminal()) {
            if (!ConfirmResetOnTerminal(batch.devices)) {
                cli::Err(QStringLiteral("Not confirmed: no device was reset."));
                return cli::ExitFailed;
            }
        } else {
            cli::Err(CLoad::FactoryResetQuestionText);
            throw cli::UsageError{QStringLiteral("add --yes to confirm the reset")};
        }
    }
    const CFactoryResetJob job;
    // A reset sends no file, so the source and the warnings are empty.
    const int code = cli::RunBatch(batch, cli::RunSource{}, {}, dryRun, job);
    // Also shown when some devices failed, since others in the batch may have been reset. JSON
    // runs, dry runs and cancelled runs go without it.
    if (!batch.dryRun && !batch.console.json && code != cli::ExitCancelled)
        cli::Err(QStringLiteral("The reset devices come back on addresses from DHCP: find them with "
                                "\"zelkctl discover\" or \"zelkctl inventory\"."));
    return code;
}

const cli::Registrar resetRegistrar("reset", "reset devices to their factory defaults", RunReset);

} // namespace
