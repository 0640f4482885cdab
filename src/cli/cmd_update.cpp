// zelkctl update: firmware (a file, a ZIP package or an embedded package) to one
// device or many, with verification after the activation.
#include "Cli.h"
#include "CliBatch.h"

#include "commission/DeviceJobs.h"
#include "commission/SourcePlan.h"

#include <QCommandLineParser>

namespace {

// Settles the options first, then the source, then the job. Each check throws or returns before
// the next step starts, so RunBatch is reached only with options that fit together and a source
// that was not refused.
int RunUpdate(const QStringList& args)
{
    QCommandLineParser parser;
    // The options shared by the batch commands are added here and read back by BatchFrom below;
    // the ones added after it belong to update and are read in this function.
    cli::AddBatchOptions(parser);
    // An option with a third string takes a value, one without it is a plain switch. The help is
    // the text written out below, so a new option has to be added there as well.
    parser.addOption({QStringLiteral("embedded"), QString(), QStringLiteral("name")});
    parser.addOption({QStringLiteral("exe"), QString(), QStringLiteral("path")});
    parser.addOption({QStringLiteral("expect-version"), QString(), QStringLiteral("version")});
    parser.addOption({QStringLiteral("skip-if-version"), QString(), QStringLiteral("version")});
    parser.addOption({QStringLiteral("verify-timeout"), QString(), QStringLiteral("seconds")});
    parser.addOption({QStringLiteral("no-verify"), QString()});
    const QString help =
        QStringLiteral("Usage: zelkctl update IP... FILE\n"
                       "       zelkctl update IP... --embedded NAME [--exe PATH]\n\n"
                       "Sends a firmware file, or every file of a ZIP package, to the device; when a\n"
                       "main firmware image is among them the device is asked to activate it, and\n"
                       "after a 10 s wait the LED signals that allow powering off are printed (with\n"
                       "several devices once, after the summary). Then zelkctl waits for the device\n"
                       "to answer again and reads its firmware version (verified update): the\n"
                       "summary shows the version before and after.\n\n"
                       "  --embedded NAME       send the package NAME embedded in a program instead\n"
                       "                        of a file\n"
                       "  --exe PATH            the program holding the packages (default: zelk-loader\n"
                       "                        beside zelkctl, or zelkctl itself when there is none)\n"
                       "  --expect-version V    a device that comes back with another version than V\n"
                       "                        fails\n"
                       "  --skip-if-version V   leave devices already at version V untouched\n"
                       "                        (\"skipped\"); when every device is skipped the exit\n"
                       "                        code is 4\n"
                       "  --verify-timeout S    how long to wait for a device to answer after its\n"
                       "                        restart (1..3600 s, default 60); one that does not\n"
                       "                        fails\n"
                       "  --no-verify           do not wait for the device after the activation\n\n")
        + cli::BatchHelp(cli::SendingDryRunHelp)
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
    if (!fromStore)
        path = cli::TakeFileArgument(positional, QStringLiteral("no firmware file given"));
    const cli::Batch batch = cli::BatchFrom(QStringLiteral("update"), args, parser, positional);
    UpdateOptions options;
    options.expectVersion = parser.value(QStringLiteral("expect-version"));
    options.skipIfVersion = parser.value(QStringLiteral("skip-if-version"));
    options.verify = !parser.isSet(QStringLiteral("no-verify"));
    // Without the verification no version is read after the restart, so there would be nothing to
    // compare the expected version with.
    if (!options.verify && !options.expectVersion.isEmpty())
        throw cli::UsageError{
            QStringLiteral("--expect-version needs the version read after the restart: leave out --no-verify")};
    // Without the option, verifyTimeout keeps the default that UpdateOptions gives it.
    if (parser.isSet(QStringLiteral("verify-timeout"))) {
        bool ok = false;
        const int seconds = parser.value(QStringLiteral("verify-timeout")).toInt(&ok);
        // toInt clears ok for text that is not a whole number, such as "1.5", "60s" or an empty
        // value; 0 and 3601 convert but fall outside the range.
        if (!ok || seconds < 1 || seconds > 3600)
            throw cli::UsageError{QStringLiteral("--verify-timeout takes whole seconds from 1 to 3600")};
        options.verifyTimeout = std::chrono::seconds(seconds);
    }

    // --exe has a say only together with --embedded; with a FILE it is not looked at. When it is
    // absent, DefaultPackageProgram picks the program to search for the package.
    const JobSource source =
        fromStore ? EmbeddedJobSource(parser.isSet(QStringLiteral("exe")) ? parser.value(QStringLiteral("exe"))
                                                                          : cli::DefaultPackageProgram(),
                                      parser.value(QStringLiteral("embedded")))
                  : FileJobSource(path);
    SourcePlan plan;
    {
        // The stream is needed for the planning alone and is released with this block. The plan
        // serves the refusal, the warnings and the plan printer, while the job works from the
        // source.
        const auto stream = source.open();
        plan = PlanFirmwareSource(*stream, source.name);
    }
    // A source every job would refuse is refused before any device is contacted.
    cli::RefuseSource(plan);
    // Just wording for the plan printer, such as "left as it is if it is already at 3.9.0". The
    // skipping itself is left to the job, which gets the version through its options.
    QString planNote;
    if (!options.skipIfVersion.isEmpty())
        planNote = QStringLiteral("left as it is if it is already at %1").arg(options.skipIfVersion);
    const CFirmwareUpdateJob job(source, options);
    return cli::RunBatch(batch, cli::RunSource{source.shownName, source.sha256}, plan.warnings,
                         cli::PlanPrinter(plan, {}, planNote), job);
}

// Ties the name typed on the command line to RunUpdate; main finds it by this name and lists the
// second text in its help.
const cli::Registrar updateRegistrar("update", "send firmware (a file, a ZIP package or an embedded package)",
                                     RunUpdate);

} // namespace
