// Commissioning a site with zelkctl: devices already at the version left alone, the
// run's log, and a reset confirmed by typing on a terminal.
#include "SimProcess.h"
#include "TmuxRun.h"
#include "ZelkctlRun.h"

#include <QFile>
#include <QJsonArray>
#include <QTemporaryDir>

#include <gtest/gtest.h>

using namespace clitest;

namespace {

const QString NoDiscovery = QStringLiteral("--no-discovery");

QString ReadText(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
}

// Devices at the version asked for are skipped without a file sent; when every
// device is, the exit code says there was nothing to do.
TEST(ZelkctlSite, SkipIfVersionLeavesDevicesAtThatVersionAlone)
{
    SimProcess sim(3, {NoDiscovery, "--set", "1,3:firmware=3.9.0"});
    QTemporaryDir dir;
    const QString file = WriteFile(dir.filePath("web.bin"), Pattern(2000, 1));

    const Outcome some = Zelkctl({"update", sim.Address(1), sim.Address(2), sim.Address(3), file,
                                  "--skip-if-version", "3.9.0", "--json"});
    EXPECT_EQ(some.exitCode, 0) << some.err.toStdString();
    const QJsonArray devices = JsonLines(some).last().value("devices").toArray();
    ASSERT_EQ(devices.size(), 3);
    const QStringList expected{"skipped", "ok", "skipped"};
    for (int n = 0; n < 3; ++n) {
        EXPECT_EQ(devices[n].toObject().value("result").toString(), expected[n]) << n;
        EXPECT_EQ(devices[n].toObject().value("versionBefore").toString(), n == 1 ? "3.8.0" : "3.9.0") << n;
    }
    EXPECT_EQ(devices[0].toObject().value("reason").toString(), "already at 3.9.0");
    EXPECT_TRUE(sim.Records("file", 1).isEmpty());
    EXPECT_EQ(sim.Records("file", 2).size(), 1);
    EXPECT_TRUE(sim.Records("file", 3).isEmpty());

    const Outcome none = Zelkctl({"update", sim.Address(1), sim.Address(3), file, "--skip-if-version", "3.9.0"});
    EXPECT_EQ(none.exitCode, 4) << none.err.toStdString();
    EXPECT_TRUE(none.out.contains("0 of 2 devices succeeded, 0 failed, 2 skipped.")) << none.out.toStdString();
    EXPECT_TRUE(none.Lines().filter(QRegularExpression("^127\\S+ +skipped .*already at 3\\.9\\.0$")).size() == 2)
        << none.out.toStdString();
}

// --log keeps every transcript line with its time and device, failures included.
TEST(ZelkctlSite, LogHasEveryTranscriptLineWithTimeAndDevice)
{
    SimProcess sim(2, {NoDiscovery, "--fault", "2:refuse"});
    QTemporaryDir dir;
    const QString file = WriteFile(dir.filePath("web.bin"), Pattern(2000, 1));
    const QString log = dir.filePath("run.log");
    const Outcome run = Zelkctl({"update", sim.Address(1), sim.Address(2), file, "--log", log, "-q"});
    EXPECT_EQ(run.exitCode, 1);
    const QStringList lines = ReadText(log).split('\n', Qt::SkipEmptyParts);
    const QString stamp = "^\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d\\.\\d{3}Z ";
    for (const QString& line : lines)
        EXPECT_TRUE(line.contains(QRegularExpression(stamp))) << line.toStdString();
    for (const QString& text : {QString("Load to Zelk starting for: web.bin"),
                                QString("File send to Zelk complete.")})
        EXPECT_EQ(lines.filter(QRegularExpression(stamp + QRegularExpression::escape(sim.Address(1) + " transcript " + text) + "$")).size(), 1)
            << text.toStdString();
    EXPECT_EQ(lines.filter(QRegularExpression(stamp + QRegularExpression::escape(sim.Address(2)) + " failed .*Connection refused")).size(), 1)
        << ReadText(log).toStdString();
}

// On a terminal a reset lists the devices and goes on only when RESET is typed;
// afterwards it says where the devices went.
TEST(ZelkctlSite, ResetOnATerminalAsksForRESET)
{
    if (!Tmux::Available())
        GTEST_SKIP() << "tmux is not installed (scripts/install-deps installs it)";
    SimProcess sim(2, {NoDiscovery});
    QTemporaryDir dir;
    const QString command = ShellQuote(ZELKCTL_PATH) + " reset " + sim.Address(2) + " " + sim.Address(1);
    {
        Tmux tmux(dir.path(), 100, 40);
        tmux.Start("cd " + ShellQuote(dir.path()) + " && " + command);
        ASSERT_TRUE(tmux.WaitFor("Type RESET to reset them", 10000)) << tmux.Capture().toStdString();
        const QString asked = tmux.Capture();
        EXPECT_TRUE(asked.contains("Devices to reset (2):\n  " + sim.Address(1) + "\n  " + sim.Address(2)))
            << asked.toStdString();
        tmux.Type("reset");
        EXPECT_EQ(tmux.WaitForExit(10000), 1);
        EXPECT_TRUE(tmux.Capture().contains("Not confirmed: no device was reset."));
        EXPECT_TRUE(sim.Records("connect").isEmpty());
    }
    Tmux tmux(dir.path(), 100, 40);
    tmux.Start("cd " + ShellQuote(dir.path()) + " && " + command);
    ASSERT_TRUE(tmux.WaitFor("Type RESET to reset them", 10000));
    tmux.Type("RESET");
    EXPECT_EQ(tmux.WaitForExit(20000), 0) << tmux.Capture().toStdString();
    EXPECT_TRUE(tmux.Capture().contains("come back on addresses from DHCP"));
    EXPECT_EQ(sim.Records("reset", 1).size(), 1);
    EXPECT_EQ(sim.Records("reset", 2).size(), 1);
}

} // namespace
