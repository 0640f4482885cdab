// zelkctl: the KORVA Zelk Loader's jobs from a terminal, for scripts and batches.
#include "Cli.h"

#include "common/CException.h"
#include "common/JobCancelled.h"
#include "embedding/VersionInfo.h"

#include <QCoreApplication>

#include <algorithm>

namespace {

// The numbers are written out by hand, not taken from the cli constants that main returns, so a
// changed exit code has to be changed here too.
QString ExitCodeHelp()
{
    return QStringLiteral("Exit codes:\n"
                          "  0  success\n"
                          "  1  a job, a device or a file failed\n"
                          "  2  usage error (unknown command, bad option or value)\n"
                          "  3  unexpected internal error\n"
                          "  4  nothing to do: every device was skipped (update --skip-if-version)\n"
                          "  5  device busy: another job on this PC (zelkctl or the window) was working on\n"
                          "     a device, which was left alone; nothing else failed. Try it again later\n"
                          "  130  interrupted (Ctrl-C): the jobs under way were cancelled");
}

void PrintHelp()
{
    cli::Out(QStringLiteral("Usage: zelkctl <command> [options]\n\n"
                            "KORVA Zelk Loader on the command line: finds Zelk devices and reads their\n"
                            "properties, sends them firmware, loads their peripherals and LCD panels and\n"
                            "resets them, one device or a whole site at a time.\n\nCommands:"));
    // Sorts its own copy by name. The commands are registered by static objects in separate source
    // files, and the language does not fix the order in which those are constructed, so the
    // unsorted list could differ between builds.
    QList<cli::Command> commands = cli::Commands();
    std::sort(commands.begin(), commands.end(),
              [](const cli::Command& a, const cli::Command& b) { return a.name < b.name; });
    // The width of -12 pads the name on the right to 12 columns, so "reset" is followed by 7
    // spaces and "update" by 6. A name of 12 characters or more would run into its summary.
    for (const cli::Command& c : commands)
        cli::Out(QStringLiteral("  %1%2").arg(c.name, -12).arg(c.summary));
    cli::Out(QStringLiteral("\nRun \"zelkctl <command> --help\" for a command's options.\n\n"
                            "Options:\n"
                            "  --version     print zelkctl's version\n"
                            "  -h, --help    print the commands, the options and the exit codes\n\n")
             + ExitCodeHelp()
             + QStringLiteral("\n\nEnvironment:\n"
                              "  NO_COLOR        when set, no colours (as --no-color)\n"
                              "  TERM            when \"dumb\", no live display: one line per phase and per\n"
                              "                  tenth of progress\n"
                              "  XDG_STATE_HOME  the lists of devices that failed go to its zelkctl folder\n"
                              "                  (default: ~/.local/state/zelkctl)\n\n"
                              "Examples:\n"
                              "  zelkctl discover\n"
                              "  zelkctl inventory --csv > site.csv\n"
                              "  zelkctl update --targets site.txt zelk-3.9.0.zip --expect-version 3.9.0 \\\n"
                              "          --report handover.html\n"
                              "  zelkctl lcd 192.168.1.50 logo.png --channel 0"));
}

} // namespace

// Picks the command by the first argument, runs it and turns its result or its exception into the
// exit code. Commands throw instead of printing their own usage errors, so the wording and the
// codes are settled here.
int main(int argc, char* argv[])
{
    // Has to exist before arguments() is called, which reads the command line through it.
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("zelkctl"));
    const QStringList args = QCoreApplication::arguments();

    // The size is tested first, so args[1] is not read when there is no argument. Both cases print
    // the help, but a bare "zelkctl" returns the usage error code while a request for help
    // succeeds.
    if (args.size() < 2 || args[1] == QLatin1String("--help") || args[1] == QLatin1String("-h")
        || args[1] == QLatin1String("help")) {
        PrintHelp();
        return args.size() < 2 ? cli::ExitUsage : cli::ExitOk;
    }

    if (args[1] == QLatin1String("--version")) {
        cli::Out(QStringLiteral("zelkctl %1").arg(GetProgramVersion()));
        return cli::ExitOk;
    }

    const QString name = args[1];
    const auto& commands = cli::Commands();
    const auto it =
        std::find_if(commands.begin(), commands.end(), [&](const cli::Command& c) { return c.name == name; });
    if (it == commands.end()) {
        cli::Err(QStringLiteral("zelkctl: unknown command \"%1\". Run \"zelkctl --help\".").arg(name));
        return cli::ExitUsage;
    }

    // Only the value returned by the command gets past the try block, because each handler below
    // returns by itself.
    int code = cli::ExitInternal;
    try {
        code = it->run(args.mid(2));
    } catch (const cli::UsageError& e) {
        cli::Err(QStringLiteral("zelkctl %1: %2").arg(name, e.message));
        cli::Err(QStringLiteral("Run \"zelkctl %1 --help\" for its options.").arg(name));
        return cli::ExitUsage;
    } catch (const CException& e) {
        // A mistake in what was given (a targets file, an output path) is the
        // command line's, as the other usage errors.
        if (e.Kind() == ErrorKind::BadInput) {
            cli::Err(QStringLiteral("zelkctl %1: %2").arg(name, e.Message()));
            cli::Err(QStringLiteral("Run \"zelkctl %1 --help\" for its options.").arg(name));
            return cli::ExitUsage;
        }
        cli::Err(e.Message());
        // A busy device has its own code, 5, so that a script can tell "try again later" from a
        // real failure.
        return e.Kind() == ErrorKind::DeviceBusy ? cli::ExitDeviceBusy : cli::ExitFailed;
    } catch (const CTransportError& e) {
        // A connection the device broke, or a value it sent wrong: the device failed.
        cli::Err(QString::fromLocal8Bit(e.what()));
        return cli::ExitFailed;
    } catch (const CIntegerConversionError& e) {
        cli::Err(QString::fromLocal8Bit(e.what()));
        return cli::ExitFailed;
    } catch (const CJobCancelled& e) {
        cli::Err(QString::fromLatin1(e.what()));
        return cli::ExitCancelled;
    } catch (const std::exception& e) {
        // Handlers are tried from the top, so this general one must stay last: placed higher, it
        // would take those exceptions above that derive from std::exception and report them as
        // internal errors.
        cli::Err(QStringLiteral("zelkctl: internal error: %1").arg(QString::fromLocal8Bit(e.what())));
        return cli::ExitInternal;
    }
    // Output that never arrived is a failure, not a success: a full disk, a closed pipe.
    const QString lost = cli::CloseStandardOutput();
    // Reached only when the command returned normally; an empty text means that the output was
    // written in full.
    if (!lost.isEmpty()) {
        cli::Err(QStringLiteral("zelkctl %1: Cannot write to standard output: %2.").arg(name, lost));
        // Raises a success to a failure but keeps a higher code: 0 becomes 1, while 5 or 130 stays
        // as it is.
        return std::max<int>(code, cli::ExitFailed);
    }
    return code;
}
