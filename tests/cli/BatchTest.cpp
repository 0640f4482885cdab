// zelkctl update over twenty devices of which the simulator's fault plan makes three
// fail: the others are never held up, the summary (table or JSON result) names each
// failure with its text, and the exit code is 1.
#include "SimProcess.h"
#include "ZelkctlRun.h"

#include <QJsonArray>
#include <QProcess>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <map>

using namespace clitest;

namespace {

// The failing devices and the texts their jobs end with.
const std::map<int, QString> Failures{
    {4, "CLoad: Error sending stream to Zelk:\r\nCEncryptedZelk::Read: Error reading prefix."},
    {11, "CEncryptedZelk::Open: Could not open connection to Zelk:\r\nConnection refused"},
    {17, "CLoad: Could not initialise connection to Zelk:\r\nCZelk::Unlock: Controller was not saline."},
};
// What each failure is, in plain words, as the summary puts it before the text.
const std::map<int, QString> PlainWords{
    {4, "The device closed the connection during the transfer."},
    {11, "The device refused the connection."},
    {17, "The device did not accept the unlock."},
};

class ZelkctlBatch : public ::testing::Test
{
protected:
    ZelkctlBatch()
        : sim(20, {"--no-discovery", "--fault", "4:drop@file_transfer#3", "--fault", "11:refuse", "--fault",
                   "17:wrong-cmd@get_salt_by_mac=nak"}),
          firmware(Pattern(6000, 9)), file(WriteFile(dir.filePath("web.bin"), firmware))
    {}

    // Exactly the devices that did not fail stored the whole file, once.
    void ExpectStoredOnTheOthers() const
    {
        for (int n = 1; n <= 20; ++n) {
            const auto files = sim.Records("file", n);
            if (Failures.count(n)) {
                EXPECT_TRUE(files.isEmpty()) << "device " << n;
                continue;
            }
            // A failed ASSERT returns from this helper only, not from the calling test. That is
            // enough to keep files[0] from being read on an empty list.
            ASSERT_EQ(files.size(), 1) << "device " << n;
            EXPECT_EQ(files[0].value("sha256").toString(), Sha256(firmware));
        }
    }

    // Members are initialised in this order, whatever the constructor's list says. file is written
    // into dir from firmware, so both must be declared before it.
    QTemporaryDir dir;
    SimProcess sim;
    QByteArray firmware;
    QString file;
};

TEST_F(ZelkctlBatch, SummaryTableListsEveryDeviceAndTheThreeFailures)
{
    QStringList args{"update", "--parallel", "6"};
    for (int n = 1; n <= 20; ++n)
        args << "--ip" << sim.Address(n);
    Started zelkctl(args << file);
    const Outcome run = zelkctl.Finish();
    EXPECT_EQ(run.exitCode, 1);
    // Each failure is told on stderr when it happens, then the devices to try again,
    // listed in a file of zelkctl's state folder, never in the current folder.
    for (const auto& [n, error] : Failures)
        EXPECT_TRUE(run.err.contains(sim.Address(n) + ": ")) << run.err.toStdString();
    EXPECT_TRUE(
        run.err.contains("3 devices to try again, listed in " + zelkctl.StateHome() + "/zelkctl/failed-update-"))
        << run.err.toStdString();

    EXPECT_FALSE(run.out.contains(QChar(0x1b))) << "progress display on a file";
    const QStringList lines = run.Lines();
    const qsizetype blank = lines.indexOf(QString());
    ASSERT_GE(blank, 0) << run.out.toStdString();
    // Each device's transcript, prefixed with its address, comes before the table.
    for (int n = 1; n <= 20; ++n) {
        const QString done = "[" + sim.Address(n) + "] File send to Zelk complete.";
        EXPECT_EQ(lines.indexOf(done) >= 0 && lines.indexOf(done) < blank, !Failures.count(n)) << "device " << n;
    }

    const QStringList table = lines.mid(blank + 1);
    ASSERT_EQ(table.size(), 22) << run.out.toStdString();
    EXPECT_TRUE(table[0].startsWith("DEVICE           RESULT      TIME  FIRMWARE  ERROR")) << table[0].toStdString();
    for (int n = 1; n <= 20; ++n) {
        const QString& row = table[n];
        SCOPED_TRACE(row.toStdString());
        const auto failure = Failures.find(n);
        if (failure == Failures.end()) {
            EXPECT_TRUE(row.startsWith(sim.Address(n).leftJustified(15) + "  ok    "));
            EXPECT_TRUE(row.endsWith("s  3.8.0"));
        } else {
            EXPECT_TRUE(row.startsWith(sim.Address(n).leftJustified(15) + "  FAILED"));
            EXPECT_TRUE(
                row.endsWith("  " + PlainWords.at(n) + " | " + QString(failure->second).replace("\r\n", " | ")));
        }
    }
    EXPECT_EQ(table[21], "17 of 20 devices succeeded, 3 failed.");
    ExpectStoredOnTheOthers();
}

TEST_F(ZelkctlBatch, JsonFromATargetsFileIsEventsThenOneResult)
{
    QByteArray targets = "# the rack\n\n";
    for (int n = 1; n <= 20; ++n)
        targets += "  " + sim.Address(n).toUtf8() + (n == 7 ? "\r\n" : n == 9 ? "   # bench 9\n" : "\n");
    const Outcome run =
        Zelkctl({"update", "--targets", WriteFile(dir.filePath("targets.txt"), targets), "--json", file});
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_EQ(run.Problems(), QString()) << run.err.toStdString();

    const QList<QJsonObject> events = JsonLines(run);
    ASSERT_FALSE(events.isEmpty());
    for (qsizetype i = 0; i + 1 < events.size(); ++i)
        EXPECT_NE(events[i].value("event").toString(), "result") << i;
    std::map<QString, int> completions, fullProgress;
    for (const QJsonObject& e : events) {
        if (e.value("event") == "transcript" && e.value("text") == "File send to Zelk complete.")
            ++completions[e.value("ip").toString()];
        if (e.value("event") == "progress" && e.value("percent").toInt() == 100)
            ++fullProgress[e.value("ip").toString()];
    }

    const QJsonObject result = events.last();
    EXPECT_EQ(result.value("event").toString(), "result");
    EXPECT_EQ(result.value("command").toString(), "update");
    EXPECT_FALSE(result.value("ok").toBool(true));
    const QJsonArray devices = result.value("devices").toArray();
    ASSERT_EQ(devices.size(), 20);
    for (int n = 1; n <= 20; ++n) {
        const QJsonObject d = devices[n - 1].toObject();
        SCOPED_TRACE(n);
        EXPECT_EQ(d.value("ip").toString(), sim.Address(n));
        EXPECT_TRUE(d.value("seconds").isDouble());
        const auto failure = Failures.find(n);
        if (failure == Failures.end()) {
            EXPECT_EQ(d.value("result").toString(), "ok");
            EXPECT_FALSE(d.contains("error"));
            EXPECT_EQ(completions[sim.Address(n)], 1);
            EXPECT_EQ(fullProgress[sim.Address(n)], 1);
        } else {
            EXPECT_EQ(d.value("result").toString(), "failed");
            EXPECT_EQ(d.value("error").toString(), failure->second);
            EXPECT_EQ(completions[sim.Address(n)], 0);
        }
    }
    ExpectStoredOnTheOthers();
}

// A batch wider than the open-file limit allows works on fewer devices at a time
// (saying so) instead of failing most of them for want of files.
TEST_F(ZelkctlBatch, ParallelIsCappedByTheOpenFileLimit)
{
    QStringList args{"update", "--parallel", "20"};
    for (int n = 1; n <= 20; ++n)
        args << sim.Address(n);
    QProcess process;
    process.setStandardInputFile(QProcess::nullDevice());
    process.start("/bin/sh", QStringList{"-c", "ulimit -n 40; exec \"$@\"", "sh", ZELKCTL_PATH} + args << file);
    ASSERT_TRUE(process.waitForFinished(50000));
    const QString err = QString::fromUtf8(process.readAllStandardError());
    EXPECT_EQ(process.exitCode(), 1) << err.toStdString(); // the three planned failures
    EXPECT_TRUE(err.contains("--parallel 20 needs more open files than this process may have (40); working on "))
        << err.toStdString();
    ExpectStoredOnTheOthers();
}

} // namespace
