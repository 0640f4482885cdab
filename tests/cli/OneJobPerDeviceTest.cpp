// What zelkctl does to a device or a file that is not its own alone: a device another
// job on this PC works on is left alone (exit code 5), the list of failed devices is
// never written through another user's link, and a peripheral load the device took is
// never started again.
#include "OtherUser.h"
#include "SimProcess.h"
#include "ZelkctlRun.h"

#include <QDir>
#include <QJsonArray>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <memory>

namespace {

using namespace clitest;

const QString NoDiscovery = QStringLiteral("--no-discovery");

// Two updates of one device at once never both run: the second is refused while the
// first holds the device (here in its wait after the activation), with its own exit
// code, and so are info and a reset; the device is activated once.
TEST(ZelkctlOneJobPerDevice, ASecondJobOnTheDeviceIsRefusedAndNeverInterleaves)
{
    SimProcess sim(2, {NoDiscovery});
    QTemporaryDir dir;
    const QString firmware = WriteFile(dir.filePath("07-12-008_main.s37"), Pattern(3000, 1));
    Started first({"update", sim.Address(1), firmware, "--json"});
    ASSERT_TRUE(sim.WaitForRecords("activate", 1, 1, 20000));

    const Outcome json = Zelkctl({"update", sim.Address(1), firmware, "--json"});
    EXPECT_EQ(json.exitCode, 5) << json.err.toStdString();
    const QJsonObject result = JsonLines(json).last();
    EXPECT_EQ(result.value("exitCode").toInt(), 5);
    const QJsonObject device = result.value("devices").toArray().first().toObject();
    EXPECT_EQ(device.value("result").toString(), "failed");
    EXPECT_EQ(device.value("code").toString(), "device-busy");
    EXPECT_EQ(device.value("attempts").toInt(), 0);
    EXPECT_TRUE(device.value("error").toString().startsWith(
        QStringLiteral("Another job on this PC is working on the Zelk at %1 (zelkctl update, process ")
            .arg(sim.Address(1))))
        << device.value("error").toString().toStdString();

    const Outcome inventory = Zelkctl({"inventory", sim.Address(1), "--json"});
    EXPECT_EQ(inventory.exitCode, 5) << inventory.err.toStdString();
    EXPECT_TRUE(inventory.out.contains("Another job on this PC is working on the Zelk at " + sim.Address(1)))
        << inventory.out.toStdString();

    const Outcome info = Zelkctl({"info", sim.Address(1)});
    EXPECT_EQ(info.exitCode, 5);
    EXPECT_TRUE(info.err.contains("Another job on this PC is working on the Zelk at " + sim.Address(1)))
        << info.err.toStdString();

    // With another device that succeeds, the busy one alone failed: still 5; the
    // device to try again is listed.
    const QString web = WriteFile(dir.filePath("web.bin"), Pattern(500, 2));
    const Outcome batch = Zelkctl({"update", sim.Address(1), sim.Address(2), web});
    EXPECT_EQ(batch.exitCode, 5) << batch.err.toStdString();
    EXPECT_TRUE(batch.err.contains("another job on this PC is working on the device")) << batch.err.toStdString();
    EXPECT_TRUE(batch.err.contains("1 device to try again")) << batch.err.toStdString();
    EXPECT_EQ(sim.Records("file", 2).size(), 1);

    const Outcome done = first.Finish();
    EXPECT_EQ(done.exitCode, 0) << done.err.toStdString();
    EXPECT_EQ(sim.Records("activate", 1).size(), 1);
    EXPECT_EQ(sim.Records("file", 1).size(), 1);
    // Free again once the first has ended.
    EXPECT_EQ(Zelkctl({"info", sim.Address(1)}).exitCode, 0);
}

// The list of failed devices goes to zelkctl's private state folder: when another
// user made that folder a link into one of ours, nothing is written there, and
// zelkctl says why.
TEST(ZelkctlOneJobPerDevice, TheFailedDevicesListIsNeverWrittenThroughAnotherUsersLink)
{
    SKIP_UNLESS_OTHER_USER();
    othertest::SharedFolder shared;
    ASSERT_TRUE(othertest::AsOtherUser({"mkdir", "-m", "0777", shared.Path("state")}));
    ASSERT_TRUE(othertest::AsOtherUser({"ln", "-s", shared.Private(), shared.Path("state/zelkctl")}));
    SimProcess sim(2, {NoDiscovery, "--set", "2:refuse-connections=99"});
    QTemporaryDir dir;
    const QString web = WriteFile(dir.filePath("web.bin"), Pattern(500, 2));
    QProcessEnvironment env;
    env.insert("XDG_STATE_HOME", shared.Path("state"));
    const Outcome run = Started({"update", sim.Address(1), sim.Address(2), web}, env).Finish();
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_TRUE(run.err.contains(
        QStringLiteral("zelkctl: the list of failed devices was not written: Cannot use the folder \"%1\": it is a "
                       "symbolic link")
            .arg(shared.Path("state/zelkctl"))))
        << run.err.toStdString();
    EXPECT_EQ(QDir(shared.Private()).entryList(QDir::NoDotAndDotDot | QDir::AllEntries), QStringList{});
}

// The connection drops while the panel's result is polled: the device has taken the
// load, so it is not tried again whatever --retries says, and the result says the
// load was started and its outcome is unknown.
TEST(ZelkctlOneJobPerDevice, APeripheralLoadTheDeviceTookIsNeverStartedAgain)
{
    SimProcess sim(1, {NoDiscovery, "--fault", "1:drop@presult#1"});
    QTemporaryDir dir;
    const QString panel = WriteFile(dir.filePath("panel.4XE"), Pattern(700, 3));
    const Outcome json = Zelkctl({"pload", sim.Address(1), panel, "--channel", "1", "--retries", "3", "--json"});
    EXPECT_EQ(json.exitCode, 1);
    const QJsonObject device = JsonLines(json).last().value("devices").toArray().first().toObject();
    EXPECT_EQ(device.value("result").toString(), "failed");
    EXPECT_EQ(device.value("attempts").toInt(), 1);
    EXPECT_EQ(device.value("peripheralOutcome").toString(), "unknown");
    int ploads = 0;
    for (const QJsonObject& r : sim.Records("command", 1))
        ploads += r.value("cmd") == "pload";
    EXPECT_EQ(ploads, 1);

    const Outcome text = Zelkctl({"pload", sim.Address(1), panel, "--channel", "1", "--retries", "3"});
    EXPECT_TRUE(text.err.contains("the device had started loading its peripheral when the device closed the "
                                  "connection: the load's outcome is unknown"))
        << text.err.toStdString();
    EXPECT_TRUE(text.err.contains("It was not tried again, so the peripheral is not loaded twice"))
        << text.err.toStdString();
}

// The activation request goes unanswered (no reply, the connection dropped, a reply
// that is no JSON): the job goes on as the device may have restarted, but when the
// device comes back with its old version the update has failed, also without
// --expect-version. The transcript keeps its own lines.
TEST(ZelkctlOneJobPerDevice, AnActivationNeverConfirmedThatChangedNothingFails)
{
    SimProcess sim(3, {NoDiscovery, "--fault", "1:no-reply@update_fw", "--fault", "2:drop@update_fw", "--fault",
                       "3:malformed-json@update_fw"});
    QTemporaryDir dir;
    const QString firmware = WriteFile(dir.filePath("07-12-008_main.s37"), Pattern(2000, 4));
    QList<std::shared_ptr<Started>> runs;
    for (int d = 1; d <= 3; ++d)
        runs << std::make_shared<Started>(QStringList{"update", sim.Address(d), firmware, "--json", "-v"});
    for (int d = 1; d <= 3; ++d) {
        SCOPED_TRACE(d);
        const Outcome run = runs[d - 1]->Finish(50000);
        EXPECT_EQ(run.exitCode, 1) << run.err.toStdString();
        const QList<QJsonObject> events = JsonLines(run);
        const QJsonObject device = events.last().value("devices").toArray().first().toObject();
        EXPECT_EQ(device.value("code").toString(), "activation-not-confirmed");
        EXPECT_EQ(device.value("error").toString(), "Activation not confirmed: the device still runs 3.8.0.");
        EXPECT_EQ(device.value("versionAfter").toString(), "3.8.0");
        bool completedLine = false;
        for (const QJsonObject& e : events)
            completedLine |= e.value("event") == "transcript"
                             && e.value("text").toString() == QLatin1String("Zelk Firmware update completed.");
        EXPECT_TRUE(completedLine) << run.out.toStdString();
    }
}

} // namespace
