// Ctrl-C in zelkctl: the jobs under way end promptly and close their connections, the
// devices report "cancelled", and the exit code is 130.
#include "SimProcess.h"
#include "ZelkctlRun.h"

#include <QJsonArray>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <csignal>

using namespace clitest;

namespace {

using Clock = std::chrono::steady_clock;

// Interrupts the run once the simulator has recorded `count` events of the kind;
// returns the run's outcome and how long it took to end after the interrupt.
std::pair<Outcome, Clock::duration> InterruptWhen(Started& run, const SimProcess& sim, const QString& event, int count)
{
    EXPECT_TRUE(sim.WaitForRecords(event, 0, count, 20000)) << event.toStdString();
    const auto at = Clock::now();
    run.Signal(SIGINT);
    Outcome outcome = run.Finish(20000);
    return {outcome, Clock::now() - at};
}

// Every connection has ended, with no file stored.
void ExpectClosedAndNothingStored(const SimProcess& sim, int devices)
{
    for (int d = 1; d <= devices; ++d) {
        const int connections = int(sim.Records("connect", d).size());
        EXPECT_TRUE(sim.WaitForRecords("disconnect", d, connections)) << d;
        EXPECT_TRUE(sim.Records("file", d).isEmpty()) << d;
    }
}

TEST(ZelkctlCancel, InfoWaitingForTheDevice)
{
    SimProcess sim(1, {"--no-discovery", "--fault", "1:late-handshake=20000"});
    Started run({"info", sim.Address(1)});
    const auto [outcome, took] = InterruptWhen(run, sim, "connect", 1);
    EXPECT_EQ(outcome.exitCode, 130);
    EXPECT_EQ(outcome.out, QString());
    EXPECT_EQ(outcome.err, "cancelled\n");
    EXPECT_LT(took, std::chrono::seconds(3));
    ExpectClosedAndNothingStored(sim, 1);
}

// Two devices are being updated, the third waits its turn: all three are cancelled,
// the third never contacted.
TEST(ZelkctlCancel, BatchTableShowsEveryDeviceCancelled)
{
    SimProcess sim(3, {"--no-discovery", "--record-chunks", "--set", "all:flash-delay=20000"});
    QTemporaryDir dir;
    const QString file = WriteFile(dir.filePath("web.bin"), Pattern(3000, 1));
    Started run(
        {"update", "--parallel", "2", "--ip", sim.Address(1), "--ip", sim.Address(2), "--ip", sim.Address(3), file});
    const auto [outcome, took] = InterruptWhen(run, sim, "chunk", 2);
    EXPECT_EQ(outcome.exitCode, 130) << outcome.err.toStdString();
    EXPECT_LT(took, std::chrono::seconds(3));
    EXPECT_TRUE(outcome.err.contains("3 devices to try again")) << outcome.err.toStdString();
    const QStringList lines = outcome.Lines();
    const QStringList table = lines.mid(lines.indexOf(QString()) + 1);
    ASSERT_EQ(table.size(), 5) << outcome.out.toStdString();
    EXPECT_TRUE(table[0].startsWith("DEVICE           RESULT         TIME  ")) << table[0].toStdString();
    for (int d = 1; d <= 3; ++d)
        EXPECT_TRUE(table[d].startsWith(sim.Address(d).leftJustified(15) + "  cancelled")) << table[d].toStdString();
    // What each device was left with: two in the middle of their file, one never started.
    EXPECT_EQ(table.filter("left with a partly sent file: send it again").size(), 2) << outcome.out.toStdString();
    EXPECT_TRUE(table[3].endsWith("not started")) << table[3].toStdString();
    EXPECT_EQ(table[4], "0 of 3 devices succeeded, 0 failed, 3 cancelled.");
    ExpectClosedAndNothingStored(sim, 3);
    EXPECT_TRUE(sim.Records("connect", 3).isEmpty());
}

// In the wait before the first peripheral status query: the marquee goes off, and the
// JSON result names the device cancelled.
TEST(ZelkctlCancel, PeripheralLoadInJson)
{
    SimProcess sim(1, {"--no-discovery", "--set", "1:presult=0"});
    QTemporaryDir dir;
    Started run(
        {"pload", sim.Address(1), WriteFile(dir.filePath("panel.4XE"), Pattern(700, 2)), "--channel", "1", "--json"});
    const auto [outcome, took] = InterruptWhen(run, sim, "pload", 1);
    EXPECT_EQ(outcome.exitCode, 130);
    EXPECT_LT(took, std::chrono::seconds(3));
    const QList<QJsonObject> events = JsonLines(outcome);
    ASSERT_GE(events.size(), 2);
    EXPECT_EQ(events[events.size() - 2],
              (QJsonObject{{"event", "busy"}, {"ip", sim.Address(1)}, {"on", false}, {"schema", 1}}));
    const QJsonObject result = events.last();
    EXPECT_EQ(result.value("ok").toBool(true), false);
    const QJsonArray devices = result.value("devices").toArray();
    ASSERT_EQ(devices.size(), 1);
    EXPECT_EQ(devices[0].toObject().value("result").toString(), "cancelled");
    EXPECT_FALSE(devices[0].toObject().contains("error"));
    EXPECT_TRUE(sim.WaitForRecords("disconnect", 1));
    for (const QJsonObject& r : sim.Records("command", 1))
        EXPECT_NE(r.value("cmd").toString(), "presult");
}

} // namespace
