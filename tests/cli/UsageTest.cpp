// zelkctl's answers to command-line mistakes: exit code 2 and a message on stderr,
// nothing on stdout, and no device contacted. A firmware file that does not exist is
// a failure (exit 1), also found before any device is contacted.
#include "AddressForms.h"
#include "SimProcess.h"
#include "ZelkctlRun.h"

#include <QTemporaryDir>

#include <gtest/gtest.h>

using namespace clitest;

namespace {

TEST(ZelkctlUsage, MistakesExitTwoWithoutTouchingADevice)
{
    SimProcess sim(1, {"--no-discovery"});
    QTemporaryDir dir;
    const QString ip = sim.Address(1);
    const QString file = WriteFile(dir.filePath("web.bin"), Pattern(100, 1));
    const QString missing = dir.filePath("missing.bin");
    const QString badTargets = WriteFile(dir.filePath("targets.txt"), ip.toUtf8() + "\nrack-7\n");
    const QString garbage = WriteFile(dir.filePath("garbage.txt"), ip.toUtf8() + "  # the one\n\x1b]0;owned\x07\xff\n");

    struct Case
    {
        QStringList args;
        int exitCode;
        QString err;
    };
    const Case cases[] = {
        {{"frobnicate"}, 2, "unknown command \"frobnicate\""},
        {{"info", "300.1.2.3"}, 2, "exactly one device address"},
        {{"info", ip, "--bogus"}, 2, "Unknown option 'bogus'"},
        {{"update", "127.1.2", file}, 2, "\"127.1.2\" is not an IPv4 address"},
        {{"update", ip}, 2, "no firmware file given"},
        {{"update", file}, 2, "no device given"},
        {{"pload", "--ip", ip, "--channel", "1"}, 2, "no peripheral file given"},
        {{"lcd", ip, "--channel", "1"}, 2, "no picture given"},
        {{"update", "--ip", ip, file, "--parallel", "0"}, 2, "--parallel takes a whole number from 1 to 256"},
        {{"update", "--ip", ip, file, "--parallel", "many"}, 2, "--parallel takes a whole number"},
        {{"update", "--targets", missing, file}, 2, "cannot read the targets file"},
        {{"update", "--targets", badTargets, file}, 2, badTargets + ":2: \"rack-7\" is not an IPv4 address"},
        // Bytes that are no text are shown as escapes, never sent to the terminal.
        {{"update", "--targets", garbage, file},
         2,
         garbage + ":2: \"\\x1b]0;owned\\x07\ufffd\" is not an IPv4 address"},
        {{"update", "1.2.3.4.5", missing}, 2, "is not an IPv4 address"},
        {{"pload", ip, file}, 2, "--channel N is required"},
        {{"pload", ip, file, "--channel", "4"}, 2, "Bad Channel"},
        {{"pload", ip, file, "--channel", "01"}, 2, "Bad Channel"},
        {{"lcd", ip, missing, "--channel", "1", "--model", "huge"}, 2, "--model must be small or large"},
        {{"discover", "--to", "everywhere"}, 2, "\"everywhere\" is not an IPv4 address"},
        {{"identify"}, 2, "give exactly one device address"},
        {{"reset", "--ip", ip, "--yes", "--parallel", "0"}, 2, "--parallel"},
        {{"update", ip, file, "--job-timeout", "0"}, 2, "--job-timeout takes whole seconds"},
        // A repeated option with one value would silently take the last.
        {{"update", ip, file, "--parallel", "2", "--parallel", "3"}, 2, "--parallel was given more than once"},
        {{"pload", ip, file, "--channel", "1", "--channel", "2"}, 2, "--channel was given more than once"},
        {{"update", ip, "--embedded", "A", "--embedded", "B"}, 2, "--embedded was given more than once"},
        {{"lcd", ip, file, "--channel", "1", "--lr", "1", "--lr", "2"}, 2, "--lr was given more than once"},
        // --report once per format; the extension chooses it, in any letter case.
        {{"update", ip, file, "--report", dir.filePath("a.csv"), "--report", dir.filePath("b.CSV")},
         2,
         "a report of this format is already asked for; give --report once per format"},
        {{"update", ip, file, "--report", dir.filePath("a.txt")}, 2, "name it .csv, .json or .html"},
        {{"update", ip, missing}, 1, "Cannot open \"" + missing + "\": No such file or directory."},
        {{"pload", ip, missing, "--channel", "1"}, 1, "Cannot open \"" + missing + "\": No such file or directory."},
        {{"update", ip, dir.path() + "/pkg.zip"},
         1,
         "Cannot open \"" + dir.path() + "/pkg.zip\": No such file or directory."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args.join(' ').toStdString());
        const Outcome run = Zelkctl(c.args);
        EXPECT_EQ(run.exitCode, c.exitCode);
        EXPECT_TRUE(run.err.contains(c.err)) << run.err.toStdString();
        EXPECT_EQ(run.out, QString());
    }
    EXPECT_TRUE(sim.Records("connect").isEmpty());
}

// Texts that other readers take for device 8's address are usage errors wherever an
// address is given: no device is contacted and nothing is sent.
TEST(ZelkctlUsage, OnlyStrictAddressesAreAccepted)
{
    SimProcess sim(8, {"--no-discovery"});
    QTemporaryDir dir;
    const QString file = WriteFile(dir.filePath("web.bin"), Pattern(100, 1));
    for (const QString& text : addressforms::LenientFormsOf(sim.Address(8))) {
        SCOPED_TRACE(text.toStdString());
        const QString targets = WriteFile(dir.filePath("targets.txt"), "# rack\n" + text.toUtf8());
        // A targets file line is taken without the blanks around it.
        const bool blanksOnly = text.trimmed() == sim.Address(8);
        struct Case
        {
            QStringList args;
            QString err;
        };
        const Case cases[] = {
            {{"info", text}, "exactly one device address"},
            {{"update", text, file}, "\"" + text + "\" is not an IPv4 address"},
            {{"reset", "--ip", text, "--yes"}, "\"" + text + "\" is not an IPv4 address"},
            {{"identify", text, "--to", "127.0.0.1"}, "\"" + text + "\" is not an IPv4 address"},
            {{"discover", "--to", text}, "--to: \"" + text + "\" is not an IPv4 address"},
        };
        for (const Case& c : cases) {
            const Outcome run = Zelkctl(c.args);
            EXPECT_EQ(run.exitCode, 2) << c.args.join(' ').toStdString();
            EXPECT_TRUE(run.err.contains(c.err)) << run.err.toStdString();
            EXPECT_EQ(run.out, QString());
        }
        if (!blanksOnly) {
            const Outcome run = Zelkctl({"update", "--targets", targets, file});
            EXPECT_EQ(run.exitCode, 2);
            EXPECT_TRUE(run.err.contains(targets + ":2: \"" + text + "\" is not an IPv4 address"))
                << run.err.toStdString();
        }
    }
    EXPECT_TRUE(sim.Records("connect").isEmpty());
}

TEST(ZelkctlUsage, HelpListsTheCommandsAndExitCodes)
{
    const Outcome help = Zelkctl({"--help"});
    EXPECT_EQ(help.exitCode, 0);
    // The line break and two blanks before the name, and the blank after it, tie the match to an
    // entry in the command list and not to a mention in running text.
    for (const char* command : {"discover", "identify", "info", "update", "pload", "lcd", "reset"})
        EXPECT_TRUE(help.out.contains(QStringLiteral("\n  %1 ").arg(command))) << command;
    EXPECT_TRUE(help.out.contains("2  usage error"));

    // No arguments at all print the same help to stdout, but as a usage error: the text matches
    // --help and only the exit code differs.
    const Outcome none = Zelkctl({});
    EXPECT_EQ(none.exitCode, 2);
    EXPECT_EQ(none.out, help.out);

    // Help wins over the missing device and file, which would otherwise be usage errors.
    const Outcome update = Zelkctl({"update", "--help"});
    EXPECT_EQ(update.exitCode, 0);
    EXPECT_TRUE(update.out.startsWith("Usage: zelkctl update"));
}

// Every help text fits a terminal of 80 columns, and in every option line the option
// and its value stand apart from what they do by two blanks at least (or alone on
// their line): the manual page and the bash completion read the lines so.
TEST(ZelkctlUsage, HelpTextsFitEightyColumnsAndKeepTheirOptionTagsApart)
{
    const Outcome main = Zelkctl({"--help"});
    ASSERT_EQ(main.exitCode, 0);
    QStringList commands;
    bool inCommands = false;
    for (const QString& line : main.Lines()) {
        if (line == QLatin1String("Commands:"))
            inCommands = true;
        else if (line.isEmpty())
            inCommands = false;
        else if (inCommands)
            commands << line.trimmed().section(QLatin1Char(' '), 0, 0);
    }
    ASSERT_GE(commands.size(), 8) << main.out.toStdString();

    static const QRegularExpression optionLine(QStringLiteral(R"(^  (-[^\s,]+,? )*-[^\s,]+( [^\s-]\S*)?(  +\S.*)?$)"));
    for (const QString& command : QStringList{QString()} + commands) {
        SCOPED_TRACE(command.toStdString());
        const Outcome help = command.isEmpty() ? main : Zelkctl({command, "--help"});
        EXPECT_EQ(help.exitCode, 0);
        for (const QString& line : help.Lines()) {
            EXPECT_LE(line.size(), 80) << line.toStdString();
            if (line.startsWith(QLatin1String("  -"))) {
                EXPECT_TRUE(optionLine.match(line).hasMatch()) << line.toStdString();
            }
        }
    }
}

} // namespace
