// What a batch shows while it runs: on a real terminal of 80 x 24 (tmux) with 30
// devices, the live block never leaves a stale line behind; redirected, or with
// TERM=dumb, plain lines without any terminal control.
#include "SimProcess.h"
#include "TmuxRun.h"
#include "ZelkctlRun.h"

#include <QDir>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QThread>

#include <gtest/gtest.h>

using namespace clitest;

namespace {

TEST(ZelkctlLiveDisplay, ThirtyDevicesOnAnEightyByTwentyFourTerminalLeaveNoStaleLine)
{
    if (!Tmux::Available())
        GTEST_SKIP() << "tmux is not installed (scripts/install-deps installs it)";
    // Two devices fail (one refuses, one drops mid-transfer); one is slow, so the
    // block is still there when the failures are printed above it.
    SimProcess sim(30, {"--no-discovery", "--set", "3:flash-delay=15", "--fault", "5:refuse", "--fault",
                        "7:drop@file_transfer#3"});
    QTemporaryDir dir;
    const QString file = WriteFile(dir.filePath("web.bin"), Pattern(120000, 3));
    QStringList words{ShellQuote(ZELKCTL_PATH), "update", "--parallel", "8"};
    for (int n = 1; n <= 30; ++n)
        words << sim.Address(n);
    words << ShellQuote(file);
    Tmux tmux(dir.path(), 80, 24);
    tmux.Start("cd " + ShellQuote(dir.path()) + " && XDG_STATE_HOME=" + ShellQuote(dir.filePath("state")) + " "
               + words.join(' '));
    const int exitCode = tmux.WaitForExit(50000);
    const QString all = tmux.Capture();
    ASSERT_EQ(exitCode, 1) << all.toStdString();

    // Nothing of the live block is left: neither a device's live line nor the
    // overall line, anywhere in the scroll-back.
    const QStringList lines = NonBlankLines(all);
    for (const QString& line : lines) {
        EXPECT_FALSE(line.contains(QRegularExpression("^\\d+/30 done, "))) << line.toStdString();
        EXPECT_FALSE(line.contains(QRegularExpression("^127\\.\\S+ +(connecting|sending|sent| +\\d+%)")))
            << line.toStdString();
    }
    // What stays is what a fresh print of the run shows: each failure once, when it
    // happened, then the table with every device once, in address order.
    EXPECT_EQ(lines.filter(QRegularExpression("^FAILED " + QRegularExpression::escape(sim.Address(5)) + ": ")).size(),
              1);
    EXPECT_EQ(lines.filter(QRegularExpression("^FAILED " + QRegularExpression::escape(sim.Address(7)) + ": ")).size(),
              1);
    const qsizetype header = lines.indexOf(QRegularExpression("DEVICE +RESULT +TIME.*"));
    ASSERT_GE(header, 0) << all.toStdString();
    for (int n = 1; n <= 30; ++n) {
        const QString& row = lines.value(header + n);
        EXPECT_TRUE(row.startsWith(sim.Address(n).leftJustified(15) + "  " + (n == 5 || n == 7 ? "FAILED" : "ok")))
            << n << ": " << row.toStdString();
    }
    EXPECT_EQ(lines.value(header + 31), "28 of 30 devices succeeded, 2 failed.");
    EXPECT_TRUE(lines.value(header + 32).startsWith("2 devices to try again, listed in " + dir.path()));
    EXPECT_EQ(QDir(dir.filePath("state/zelkctl")).entryList({"failed-update-*.txt"}).size(), 1);
    // Every line fits the terminal: no line of the program's own reached the last column.
    for (const QString& line : NonBlankLines(tmux.Screen()))
        EXPECT_LE(line.size(), 80);
}

// Redirected output and TERM=dumb: one plain line per phase and per tenth of
// progress, never an escape sequence; the transcript stays on stdout.
TEST(ZelkctlLiveDisplay, PlainLinesWhenRedirectedOrOnADumbTerminal)
{
    SimProcess sim(2, {"--no-discovery", "--set", "all:flash-delay=1"});
    QTemporaryDir dir;
    const QString file = WriteFile(dir.filePath("web.bin"), Pattern(20000, 4));
    const Outcome redirected = Zelkctl({"update", sim.Address(1), sim.Address(2), file});
    qputenv("TERM", "dumb");
    const Outcome dumb = ZelkctlOnTerminal({"update", sim.Address(1), sim.Address(2), file}, 50000, true);
    qunsetenv("TERM");
    for (const Outcome* run : {&redirected, &dumb}) {
        const QString all = run->out + run->err;
        EXPECT_EQ(run->exitCode, 0) << all.toStdString();
        EXPECT_FALSE(all.contains(QChar(0x1b))) << all.toStdString();
        for (int n : {1, 2}) {
            const QString device = "[" + sim.Address(n) + "] ";
            EXPECT_TRUE(all.contains(device + "connecting")) << all.toStdString();
            EXPECT_TRUE(all.contains(device + "sending web.bin"));
            for (int tenth = 1; tenth <= 10; ++tenth)
                EXPECT_TRUE(all.contains(QRegularExpression(QRegularExpression::escape(device) + "web\\.bin "
                                                            + QString::number(tenth) + "\\d?%")))
                    << n << " at " << tenth * 10 << "%";
            EXPECT_TRUE(all.contains(device + "File send to Zelk complete."));
        }
    }
    // Quiet: the summary alone.
    const Outcome quiet = Zelkctl({"update", sim.Address(1), sim.Address(2), file, "-q"});
    EXPECT_EQ(quiet.Problems(), QString()) << quiet.err.toStdString();
    EXPECT_FALSE(quiet.err.contains("] "));
    EXPECT_FALSE(quiet.out.contains("File send to Zelk complete."));
    EXPECT_TRUE(quiet.out.contains("2 of 2 devices succeeded, 0 failed."));
}

// Colours on a terminal, unless NO_COLOR is set or --no-color is given.
TEST(ZelkctlLiveDisplay, ColoursOnlyWhereWanted)
{
    SimProcess sim(2, {"--no-discovery", "--fault", "2:refuse"});
    QTemporaryDir dir;
    const QString file = WriteFile(dir.filePath("web.bin"), Pattern(2000, 4));
    const QStringList args{"update", sim.Address(1), sim.Address(2), file};
    const QString red = "\x1b[31mFAILED \x1b[0m" + sim.Address(2) + ": ";
    qputenv("TERM", "xterm");
    const Outcome coloured = ZelkctlOnTerminal(args, 50000, true);
    const Outcome option = ZelkctlOnTerminal(args + QStringList{"--no-color"}, 50000, true);
    qputenv("NO_COLOR", "1");
    const Outcome environment = ZelkctlOnTerminal(args, 50000, true);
    qunsetenv("NO_COLOR");
    qunsetenv("TERM");
    EXPECT_TRUE(coloured.out.contains(red)) << coloured.out.toStdString();
    for (const Outcome* plain : {&option, &environment}) {
        EXPECT_EQ(plain->exitCode, 1);
        EXPECT_FALSE(plain->out.contains("\x1b[31m")) << plain->out.toStdString();
        EXPECT_TRUE(plain->out.contains("FAILED " + sim.Address(2) + ": the device refused the connection."));
    }
}

} // namespace
