// zelkctl lcd: a picture converted for the LCD panel and loaded into the panel on a
// channel of one device or many.
#include "Cli.h"
#include "CliBatch.h"
#include "CliPanelOptions.h"

#include "commission/DeviceJobs.h"
#include "commission/SourcePlan.h"
#include "image/PanelConversion.h"
#include "image/PanelSourcePicture.h"

#include <QCommandLineParser>
#include <QFileInfo>

namespace {

int RunLcd(const QStringList& args)
{
    QCommandLineParser parser;
    cli::AddBatchOptions(parser);
    cli::AddPanelOptions(parser);
    parser.addOption({QStringLiteral("channel"), QString(), QStringLiteral("n")});
    const QString help =
        QStringLiteral("Usage: zelkctl lcd IP... PICTURE --channel N [picture options]\n\n"
                       "Converts a picture for the LCD panel (see \"zelkctl gci\") and has the device\n"
                       "load it, as \"logo.gci\", into the panel on channel N (0..3).\n"
                       "Needs device firmware 3.8.0 or later. A device counts as failed unless it\n"
                       "reports a successful load.\n\n"
                       "  --channel N           the channel the panel is connected to: 0, 1, 2 or 3\n")
        + cli::PanelOptionsHelp() + QStringLiteral("\n\n") + cli::BatchHelp(cli::SendingDryRunHelp)
        + QStringLiteral("\nExamples:\n"
                         "  zelkctl lcd 192.168.1.50 logo.png --channel 0 --mode fit-proportional \\\n"
                         "          --centred\n"
                         "  zelkctl lcd --targets site.txt logo.png --channel 0 --model small --dry-run\n");
    if (!cli::ParseArguments(parser, QStringLiteral("lcd"), args, help))
        return cli::ExitOk;
    QStringList positional = parser.positionalArguments();
    const QString picture = cli::TakeFileArgument(positional, QStringLiteral("no picture given"));
    const QString channel = cli::ChannelFrom(parser);
    const PanelImageOptions options = cli::PanelOptionsFrom(parser);
    const cli::Batch batch = cli::BatchFrom(QStringLiteral("lcd"), args, parser, positional);
    const QImage image = LoadPanelSourcePicture(picture);
    const QByteArray gci = ConvertImageToGCI(image, options);
    const SourcePlan plan = PlanPanelPicture(image, options, gci.size());
    // The report names the picture and its own SHA-256.
    const JobSource pictureFile = FileJobSource(picture, false);
    const CPanelPictureJob job(gci, channel);
    return cli::RunBatch(batch, cli::RunSource{QFileInfo(picture).fileName(), pictureFile.sha256}, plan.warnings,
                         cli::PlanPrinter(plan, channel), job);
}

const cli::Registrar lcdRegistrar("lcd", "convert a picture and load it into the LCD panel on a channel", RunLcd);

} // namespace
