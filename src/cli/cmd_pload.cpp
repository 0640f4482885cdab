// zelkctl pload: a peripheral file to the peripheral on a channel of one device or many.
#include "Cli.h"
#include "CliBatch.h"

#include "commission/DeviceJobs.h"
#include "commission/SourcePlan.h"

#include <QCommandLineParser>

namespace {

// Reads the whole command line, plans the source once for the batch, then hands one job object to
// RunBatch for all the devices. It catches nothing itself: main turns exceptions into messages and
// exit codes.
int RunPeripheralLoad(const QStringList& args)
{
    QCommandLineParser parser;
    cli::AddBatchOptions(parser);
    parser.addOption({QStringLiteral("channel"), QString(), QStringLiteral("n")});
    const QString help =
        QStringLiteral("Usage: zelkctl pload IP... FILE --channel N\n\n"
                       "Stores a peripheral file (LCD panel firmware .4XE, .S37, a ready-made .GCI\n"
                       "picture...) on the device and has the device load it into the peripheral on\n"
                       "channel N (0..3), then waits for the result (polled every 5 s, up to 10 min).\n"
                       "Needs device firmware 3.8.0 or later. A device counts as failed unless its\n"
                       "result is a success (transmitted, or overrides or serial number stored).\n\n"
                       "  --channel N           the channel the peripheral is connected to: 0, 1, 2\n"
                       "                        or 3\n\n")
        + cli::BatchHelp(cli::SendingDryRunHelp)
        + QStringLiteral("\nExamples:\n"
                         "  zelkctl pload 192.168.1.50 panel-2.1.4XE --channel 1\n"
                         "  zelkctl pload --targets site.txt panel-2.1.4XE --channel 1 --parallel 16 \\\n"
                         "          --log pload.log\n");
    if (!cli::ParseArguments(parser, QStringLiteral("pload"), args, help))
        return cli::ExitOk;
    QStringList positional = parser.positionalArguments();
    const QString path = cli::TakeFileArgument(positional, QStringLiteral("no peripheral file given"));
    const QString channel = cli::ChannelFrom(parser);
    const cli::Batch batch = cli::BatchFrom(QStringLiteral("pload"), args, parser, positional);
    const JobSource source = FileJobSource(path, false);
    SourcePlan plan;
    {
        // This stream serves the planning alone and is released at the end of the block; the job
        // is given the source, not this stream.
        const auto stream = source.open();
        plan = PlanPeripheralSource(*stream, source.name);
    }
    // A source every job would refuse is refused before any device is contacted.
    cli::RefuseSource(plan);
    const CPeripheralLoadJob job(source, channel);
    // The channel goes to the job and to the plan printer alike, so a printed plan names the
    // channel the job uses.
    return cli::RunBatch(batch, cli::RunSource{source.shownName, source.sha256}, plan.warnings,
                         cli::PlanPrinter(plan, channel), job);
}

// Constructed at program start, before main looks the command up; "pload" is the word main
// compares with the first argument.
const cli::Registrar ploadRegistrar("pload", "load a file into the peripheral on a channel", RunPeripheralLoad);

} // namespace
