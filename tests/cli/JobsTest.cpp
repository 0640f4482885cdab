// zelkctl info, update, pload, lcd and reset against zelk-sim: the transcript on
// stdout, the failure text on stderr, the exit code, and what the device received.
#include "SimProcess.h"
#include "ZelkctlRun.h"
#include "ZipBuilder.h"

#include "image/PanelComposition.h"
#include "image/PanelConversion.h"

#include <QFile>
#include <QImage>
#include <QJsonArray>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <memory>
#include <vector>

using namespace clitest;

namespace {

// Each test starts a simulator whose devices can be given properties and faults, passes their
// addresses to zelkctl, and checks both ends: what the command printed and what the simulator
// recorded. The simulator must come first, because the command line is built from its addresses.
// Zelkctl() hands back a finished Outcome, while Started launches a run that goes on until
// Finish() collects it, which lets slow cases overlap. Records add up over the life of one
// simulator, so a test that runs the command twice counts both runs.
const QString NoDiscovery = QStringLiteral("--no-discovery");

// GoogleTest builds a new fixture object for each test, so every test gets its own empty
// directory. QTemporaryDir deletes it with its contents when the fixture is destroyed, so no test
// can rely on files written by another.
class ZelkctlJobs : public ::testing::Test
{
protected:
    // Only composes a path inside the temporary directory; nothing is created until a caller
    // writes or copies to it.
    QString Path(const char* name) const { return dir.filePath(QString::fromUtf8(name)); }
    QTemporaryDir dir;
};

TEST_F(ZelkctlJobs, InfoPrintsThePropertiesAsTextAndAsJson)
{
    SimProcess sim(1, {NoDiscovery, "--set", "1:firmware=3.10.2", "--set", "1:serial=00:12:AB:34", "--set",
                       "1:mac=00-1B-5A-12-34-56"});
    const Outcome text = Zelkctl({"info", sim.Address(1)});
    EXPECT_EQ(text.exitCode, 0) << text.err.toStdString();
    EXPECT_EQ(text.Lines(),
              QStringList({"IP Address:            " + sim.Address(1), "Ethernet MAC Address:  00-1B-5A-12-34-56",
                           "Product Code:          QXTRPMLV0815", "Firmware Version:      3.10.2",
                           "Serial Number:         00:12:AB:34"}));

    const Outcome json = Zelkctl({"info", sim.Address(1), "--json"});
    EXPECT_EQ(json.exitCode, 0) << json.err.toStdString();
    const QList<QJsonObject> objects = JsonLines(json);
    ASSERT_EQ(objects.size(), 1);
    EXPECT_EQ(objects[0], (QJsonObject{{"ip", sim.Address(1)},
                                       {"mac", "00-1B-5A-12-34-56"},
                                       {"productCode", "QXTRPMLV0815"},
                                       {"firmwareVersion", "3.10.2"},
                                       {"serialNumber", "00:12:AB:34"}}));

    // Each run unlocked the device.
    const auto unlocks = sim.Records("unlock", 1);
    ASSERT_EQ(unlocks.size(), 2);
    EXPECT_TRUE(unlocks[0].value("ok").toBool() && unlocks[1].value("ok").toBool());
}

TEST_F(ZelkctlJobs, InfoOfADeviceThatRefusesFails)
{
    SimProcess sim(1, {NoDiscovery, "--fault", "1:refuse"});
    const Outcome run = Zelkctl({"info", sim.Address(1), "--json"});
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_EQ(run.out, QString());
    // The error's lines with plain line ends: no carriage return reaches the terminal.
    EXPECT_EQ(run.err, "CEncryptedZelk::Open: Could not open connection to Zelk:\nConnection refused\n");
}

// A device that resets the connection after its first reply: the next request
// cannot be sent. That is the device's failure (exit 1), not zelkctl's.
TEST_F(ZelkctlJobs, InfoOfADeviceThatResetsTheConnectionFails)
{
    SimProcess sim(1, {NoDiscovery, "--fault", "1:reset#1"});
    const Outcome run = Zelkctl({"info", sim.Address(1)});
    EXPECT_EQ(run.exitCode, 1) << run.err.toStdString();
    // The wording is left open here. What is fixed is that the failure is not reported as an
    // internal error and that the message names the Zelk.
    EXPECT_FALSE(run.err.contains("internal error")) << run.err.toStdString();
    EXPECT_TRUE(run.err.contains("Zelk")) << run.err.toStdString();
}

TEST_F(ZelkctlJobs, UpdateWithAPlainFileStoresItWithoutActivation)
{
    SimProcess sim(1, {NoDiscovery});
    const QByteArray bytes = Pattern(5000, 1);
    const Outcome run = Zelkctl({"update", sim.Address(1), WriteFile(Path("web.bin"), bytes)});
    EXPECT_EQ(run.exitCode, 0) << run.err.toStdString();
    // The transcript shows the bare file name, although the command was given the full path in the
    // temporary directory.
    EXPECT_EQ(run.Lines(), QStringList({"Load to Zelk starting for: web.bin", "File send to Zelk complete."}));
    EXPECT_EQ(run.Problems(), QString());

    const auto files = sim.Records("file", 1);
    ASSERT_EQ(files.size(), 1);
    EXPECT_EQ(files[0].value("name").toString(), "web.bin");
    EXPECT_EQ(files[0].value("sha256").toString(), Sha256(bytes));
    EXPECT_TRUE(sim.Records("activate").isEmpty());
}

// The exchange is one request, one reply: a reply the device sends twice is read and
// dropped before the next request goes out (a note in a verbose run), so later
// replies are never shifted by one. Cases run side by side (one waits 10 s for a
// reply that never comes).
TEST_F(ZelkctlJobs, AReplySentTwiceIsNeverTakenForALaterRequest)
{
    const QByteArray firmware = Pattern(6 * 512, 4); // six chunks
    const QString main = WriteFile(Path("07-12-008 rel.s37"), firmware);
    const QString plain = WriteFile(Path("web.bin"), firmware);
    const QString refused = "CZelk::LoadFirmwareUpdate: Update firmware on Zelk failed - bad filename?";
    struct Case
    {
        QStringList faults;
        QString file;
        int exitCode;
        QString error;
    };
    const Case cases[] = {
        // The device refuses the activation: the update fails.
        {{"1:twice@file_transfer#2", "1:wrong-cmd@update_fw=error"}, main, 1, refused},
        // Chunk 5 is never answered: the transfer fails after the reply timeout.
        {{"1:twice@file_transfer#2", "1:no-reply@file_transfer#5"},
         plain,
         1,
         "CLoad: Error sending stream to Zelk:\r\nCEncryptedZelk::Read: Error reading prefix."},
        // The duplicate arrives late, just before the next chunk's reply: taken for
        // that chunk's reply, which is then the stale one.
        {{"1:twice-late@file_transfer#2", "1:wrong-cmd@update_fw=error"}, main, 1, refused},
        {{"1:twice-late@file_transfer#2"}, plain, 0, QString()},
    };
    std::vector<std::unique_ptr<SimProcess>> sims;
    std::vector<std::unique_ptr<Started>> runs;
    for (const Case& c : cases) {
        QStringList options{NoDiscovery};
        for (const QString& fault : c.faults)
            options << "--fault" << fault;
        sims.push_back(std::make_unique<SimProcess>(1, options));
        runs.push_back(std::make_unique<Started>(QStringList{"update", sims.back()->Address(1), c.file, "--verbose"}));
    }
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.faults.join(' ').toStdString());
        const Outcome run = runs[i]->Finish();
        EXPECT_EQ(run.exitCode, c.exitCode) << run.err.toStdString();
        if (c.error.isEmpty())
            EXPECT_EQ(run.Problems(), QString()) << run.err.toStdString();
        else
            EXPECT_TRUE(run.ShowsError(c.error)) << run.err.toStdString();
        EXPECT_FALSE(run.out.contains("Zelk Firmware update completed."));
        EXPECT_TRUE(run.out.contains("Note: Discarded a reply that came before its request was sent: "
                                     "{\"type\":\"dgcm\",\"ver\":1,"))
            << run.out.toStdString();
        if (c.exitCode == 0) {
            const auto files = sims[i]->Records("file", 1);
            ASSERT_EQ(files.size(), 1);
            EXPECT_EQ(files[0].value("sha256").toString(), Sha256(firmware));
        }
    }
}

// A device that trickles its reply one byte at a time keeps every read alive; with
// --job-timeout its job is stopped through the job's cancellation and the device
// fails as timed out, while the others go on.
TEST_F(ZelkctlJobs, AJobThatRunsTooLongIsStoppedAsTimedOut)
{
    SimProcess sim(3, {NoDiscovery, "--fault", "1,3:trickle@file_transfer#2=400"});
    const QString file = WriteFile(Path("web.bin"), Pattern(3000, 5));
    const QString stopped =
        QStringLiteral("Timed out: the job on %1 was stopped after 2 s (--job-timeout)").arg(sim.Address(1));
    Started table({"update", sim.Address(1), sim.Address(2), file, "--job-timeout", "2"});
    // Side by side on a device of its own: one device takes one job at a time.
    Started json({"update", sim.Address(3), file, "--job-timeout", "2", "--json"});

    const Outcome text = table.Finish(30000); // the trickle alone would take about a minute
    EXPECT_EQ(text.exitCode, 1) << text.err.toStdString();
    const QStringList rows = text.Lines().filter(sim.Address(1) + " ");
    ASSERT_FALSE(rows.isEmpty()) << text.out.toStdString();
    EXPECT_TRUE(rows.last().contains("TIMEOUT") && rows.last().contains(stopped)) << rows.last().toStdString();
    EXPECT_TRUE(text.out.contains("1 of 2 devices succeeded, 1 failed."));
    ASSERT_TRUE(sim.WaitForRecords("file", 2));

    const Outcome events = json.Finish(30000);
    EXPECT_EQ(events.exitCode, 1);
    const QJsonObject result = JsonLines(events).last();
    const QJsonObject device = result.value("devices").toArray().first().toObject();
    EXPECT_EQ(device.value("result").toString(), "timeout");
    EXPECT_TRUE(device.value("error").toString().startsWith(
        QStringLiteral("Timed out: the job on %1 was stopped after 2 s (--job-timeout)").arg(sim.Address(3))));
}

TEST_F(ZelkctlJobs, UpdateWithAZipPackageSendsEveryEntryInOrder)
{
    SimProcess sim(1, {NoDiscovery});
    const QByteArray web = Pattern(3000, 2), panel = Pattern(1200, 3);
    const QString package =
        WriteFile(Path("pkg.zip"), BuildZip({{"fw/web.bin", web}, {"docs/", {}}, {"panel.4XE", panel}}));

    const Outcome run = Zelkctl({"update", sim.Address(1), package});
    EXPECT_EQ(run.exitCode, 0) << run.err.toStdString();
    EXPECT_EQ(run.Lines(),
              QStringList({"Load to Zelk starting for: pkg.zip", "Extracting ZIP archive.", "Sending: fw/web.bin",
                           "Sending: docs/", "Sending: panel.4XE", "File send to Zelk complete."}));
    const auto files = sim.Records("file", 1);
    ASSERT_EQ(files.size(), 2);
    EXPECT_EQ(files[0].value("name").toString(), "web.bin");
    EXPECT_EQ(files[0].value("sha256").toString(), Sha256(web));
    EXPECT_EQ(files[1].value("name").toString(), "panel.4XE");
    EXPECT_EQ(files[1].value("sha256").toString(), Sha256(panel));
    EXPECT_TRUE(sim.Records("activate").isEmpty());
}

TEST_F(ZelkctlJobs, OnATerminalEachRunningDeviceHasALiveLineWithTheEntrysBytes)
{
    SimProcess sim(2, {NoDiscovery, "--set", "all:flash-delay=10"});
    const QString package =
        WriteFile(Path("pkg.zip"), BuildZip({{"fw/web.bin", Pattern(40000, 11)}, {"panel.4XE", Pattern(12000, 12)}}));
    const Outcome run =
        ZelkctlOnTerminal({"update", "--ip", sim.Address(1), "--ip", sim.Address(2), package}, 50000, true);
    EXPECT_EQ(run.exitCode, 0) << run.out.toStdString();
    for (int n : {1, 2}) {
        // The device's live line: its address, the entry's progress and size.
        const QRegularExpression live(QRegularExpression::escape(sim.Address(n).leftJustified(15))
                                      + " +\\d+%.*of 39\\.1 KiB  fw/web\\.bin");
        EXPECT_TRUE(run.out.contains(live)) << n << run.out.toStdString();
        // Several devices on one terminal: their transcripts are in their lines.
        EXPECT_FALSE(run.out.contains("[" + sim.Address(n) + "] File send to Zelk complete."));
    }
    EXPECT_TRUE(run.out.contains("/2 done, ")); // the overall line
    EXPECT_TRUE(run.out.contains("\x1b[2K"));   // the lines are erased and redrawn
    EXPECT_TRUE(run.out.endsWith("2 of 2 devices succeeded, 0 failed.\r\n")) << run.out.right(200).toStdString();
}

TEST_F(ZelkctlJobs, UpdateWithAnEmbeddedPackageSendsItsEntries)
{
    SimProcess sim(1, {NoDiscovery});
    // The package is added to a copy, so the probe program that was built for the tests stays as
    // it is.
    const QString program = Path("loader");
    ASSERT_TRUE(QFile::copy(QStringLiteral(ZELK_TEST_PROBE), program));
    const QByteArray web = Pattern(4000, 10);
    const QString package = WriteFile(Path("pkg.zip"), BuildZip({{"web.bin", web}}));
    // The stored name has a folder, mixed case and a space. The update below asks for it in
    // capitals, and its transcript must show "Web 1.2.zip".
    ASSERT_EQ(Zelkctl({"embedded", "add", package, "--name", "fw/Web 1.2.zip", "--exe", program}).exitCode, 0);

    // Looked up without letter case; shown as the store lists it, without its folder.
    const Outcome run = Zelkctl({"update", sim.Address(1), "--embedded", "FW/WEB 1.2.ZIP", "--exe", program});
    EXPECT_EQ(run.exitCode, 0) << run.err.toStdString();
    EXPECT_EQ(run.Lines(), QStringList({"Load to Zelk starting for: Web 1.2.zip", "Extracting ZIP archive.",
                                        "Sending: web.bin", "File send to Zelk complete."}));
    ASSERT_EQ(sim.Records("file", 1).size(), 1);
    EXPECT_EQ(sim.Records("file", 1)[0].value("sha256").toString(), Sha256(web));

    const Outcome unknown = Zelkctl({"update", sim.Address(1), "--embedded", "Other.zip", "--exe", program});
    EXPECT_EQ(unknown.exitCode, 1);
    EXPECT_TRUE(unknown.err.contains("Unable to open firmware resource.")) << unknown.err.toStdString();
    // The one connection is from the successful update above. An unknown package name is therefore
    // detected before the device is contacted.
    EXPECT_EQ(sim.Records("connect", 1).size(), 1);
}

TEST_F(ZelkctlJobs, UpdateWithADamagedPackageEntryFails)
{
    SimProcess sim(1, {NoDiscovery});
    // A run of one repeated byte is easy to find in the finished archive, and its 3000 bytes leave
    // offset 100 well inside the entry's data, clear of the ZIP headers.
    const QByteArray second(3000, 'B');
    QByteArray zip = BuildZip({{"a.bin", Pattern(3000, 4)}, {"b.bin", second}});
    zip[zip.indexOf(second) + 100] = 'C'; // stored uncompressed: its CRC no longer matches
    const Outcome run = Zelkctl({"update", sim.Address(1), WriteFile(Path("bad.zip"), zip)});

    EXPECT_EQ(run.exitCode, 1);
    // The damaged entry is announced before its CRC error is found, so "Sending: b.bin" appears,
    // but the completion line must not.
    EXPECT_EQ(run.Lines(), QStringList({"Load to Zelk starting for: bad.zip", "Extracting ZIP archive.",
                                        "Sending: a.bin", "Sending: b.bin"}));
    EXPECT_TRUE(run.ShowsError("CRC error")) << run.err.toStdString();
    // The first entry was already delivered and stays on the device: a package that fails halfway
    // is not rolled back.
    ASSERT_EQ(sim.Records("file", 1).size(), 1);
}

TEST_F(ZelkctlJobs, UpdateFailureMidTransferPrintsTheJobsText)
{
    // 5000 bytes need ten chunks of 512, so dropping the connection at the third leaves most of
    // the file unsent.
    SimProcess sim(1, {NoDiscovery, "--fault", "1:drop@file_transfer#3"});
    const Outcome run = Zelkctl({"update", sim.Address(1), WriteFile(Path("web.bin"), Pattern(5000, 5))});
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_EQ(run.Lines(), QStringList({"Load to Zelk starting for: web.bin"}));
    EXPECT_TRUE(run.ShowsError("CLoad: Error sending stream to Zelk:\r\nCEncryptedZelk::Read: Error reading prefix."))
        << run.err.toStdString();
    // A plain explanation with advice is printed in addition to the job's own text, which was
    // checked just above.
    EXPECT_TRUE(run.err.contains("the device closed the connection during the transfer. Check its power and network, "
                                 "then retry.\n"))
        << run.err.toStdString();
    // The simulator records no file for an incomplete transfer, so an empty list means that
    // nothing was stored.
    EXPECT_TRUE(sim.Records("file").isEmpty());
}

TEST_F(ZelkctlJobs, PeripheralLoadsRefusedBeforeFirmware380)
{
    SimProcess sim(1, {NoDiscovery, "--set", "1:firmware=3.7.9"});
    const Outcome run =
        Zelkctl({"pload", sim.Address(1), WriteFile(Path("panel.4XE"), Pattern(700, 6)), "--channel", "1"});
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_EQ(run.out, QString());
    EXPECT_TRUE(run.ShowsError("Loading to peripherals only supported on Zelk 3.8.0 and later."))
        << run.err.toStdString();
    EXPECT_TRUE(sim.Records("file").isEmpty());
    EXPECT_TRUE(sim.Records("pload").isEmpty());
}

// Every peripheral load waits 5 s before its first status query: one pload batch and
// one lcd batch run side by side and share that wait.
TEST_F(ZelkctlJobs, PeripheralAndPanelBatchesReportEachDevicesResult)
{
    // pload: 1 succeeds, 2 has nothing on the channel, 3 runs old firmware.
    // lcd: 4 succeeds, 5 finds the picture incompatible.
    SimProcess sim(5, {NoDiscovery, "--set", "2:presult=1", "--set", "3:firmware=3.7.9", "--set", "5:presult=6"});
    const QByteArray firmware = Pattern(2000, 7);
    QImage picture(80, 60, QImage::Format_RGB32);
    picture.fill(qRgb(200, 40, 90));
    ASSERT_TRUE(picture.save(Path("logo.png"), "PNG"));

    Started pload({"pload", "--ip", sim.Address(1), "--ip", sim.Address(2), "--ip", sim.Address(3),
                   WriteFile(Path("panel.4XE"), firmware), "--channel", "2"});
    Started lcd({"lcd", "--ip", sim.Address(4), "--ip", sim.Address(5), Path("logo.png"), "--channel", "0", "--json"});
    const Outcome ploaded = pload.Finish();
    const Outcome panels = lcd.Finish();

    // The pload batch: each device's transcript, prefixed, then the summary table.
    EXPECT_EQ(ploaded.exitCode, 1);
    const QString one = "[" + sim.Address(1) + "] ";
    QStringList ofOne;
    for (const QString& line : ploaded.Lines())
        if (line.startsWith(one))
            ofOne << line.mid(one.size());
    EXPECT_EQ(ofOne, QStringList({"Sending panel.4XE", "(This is an LCD panel firmware update.)",
                                  "Starting send of file from Zelk to peripheral.", "Waiting for transfer to complete.",
                                  "Update was transmitted successfully"}));
    const QStringList table = ploaded.Lines().mid(ploaded.Lines().indexOf(QString()) + 1);
    ASSERT_EQ(table.size(), 6) << ploaded.out.toStdString();
    EXPECT_TRUE(table[1].startsWith(sim.Address(1).leftJustified(15) + "  ok    ")) << table[1].toStdString();
    EXPECT_TRUE(table[2].startsWith(sim.Address(2).leftJustified(15) + "  FAILED"));
    // What happened in plain words, then the job's own text.
    EXPECT_TRUE(table[2].endsWith("  The peripheral load failed. | Channel has nothing connected"))
        << table[2].toStdString();
    EXPECT_TRUE(table[3].endsWith("  The device's firmware cannot load peripherals. | Loading to peripherals only "
                                  "supported on Zelk 3.8.0 and later."))
        << table[3].toStdString();
    EXPECT_EQ(table[4], "1 of 3 devices succeeded, 2 failed.");
    // Device 2 had been asked to load its peripheral: not one to send the file again.
    EXPECT_EQ(table[5], sim.Address(2)
                            + " is not in the list of devices to try again: it had been asked to load its peripheral; "
                              "check the peripheral before loading it again.");

    for (int device : {1, 2}) {
        const auto loads = sim.Records("pload", device);
        ASSERT_EQ(loads.size(), 1);
        EXPECT_EQ(loads[0].value("channel").toString(), "2");
        EXPECT_EQ(loads[0].value("name").toString(), "KORVA50.4XE");
        ASSERT_EQ(sim.Records("file", device).size(), 1);
        EXPECT_EQ(sim.Records("file", device)[0].value("sha256").toString(), Sha256(firmware));
    }
    EXPECT_TRUE(sim.Records("file", 3).isEmpty());

    // The lcd batch in JSON: the converted picture reached both panels as logo.gci.
    EXPECT_EQ(panels.exitCode, 1);
    EXPECT_EQ(panels.Problems(), QString());
    const QList<QJsonObject> events = JsonLines(panels);
    ASSERT_FALSE(events.isEmpty());
    QStringList ofFour;
    int busyOn = 0, busyOff = 0;
    for (const QJsonObject& e : events) {
        if (e.value("ip").toString() != sim.Address(4))
            continue;
        if (e.value("event").toString() == "transcript")
            ofFour << e.value("text").toString();
        if (e.value("event").toString() == "busy")
            ++(e.value("on").toBool() ? busyOn : busyOff);
    }
    EXPECT_EQ(ofFour, QStringList({"Converting image to LCD panel format.", "Starting transfer to LCD panel.",
                                   "Sending logo.gci", "Starting send of file from Zelk to peripheral.",
                                   "Waiting for transfer to complete.", "Update was transmitted successfully"}));
    EXPECT_EQ(busyOn, 1);
    EXPECT_EQ(busyOff, 1);
    const QJsonObject result = events.last();
    EXPECT_EQ(result.value("event").toString(), "result");
    EXPECT_EQ(result.value("command").toString(), "lcd");
    const QJsonArray devices = result.value("devices").toArray();
    ASSERT_EQ(devices.size(), 2);
    EXPECT_EQ(devices[0].toObject().value("result").toString(), "ok");
    EXPECT_EQ(devices[1].toObject().value("result").toString(), "failed");
    EXPECT_EQ(devices[1].toObject().value("error").toString(), "Firmware is not compatible");

    const QString gci = Sha256(ConvertImageToGCI(picture, PanelImageOptions::ForModel(DisplayModel::Large)));
    for (int device : {4, 5}) {
        ASSERT_EQ(sim.Records("file", device).size(), 1);
        EXPECT_EQ(sim.Records("file", device)[0].value("name").toString(), "logo.gci");
        EXPECT_EQ(sim.Records("file", device)[0].value("sha256").toString(), gci);
        ASSERT_EQ(sim.Records("pload", device).size(), 1);
        EXPECT_EQ(sim.Records("pload", device)[0].value("channel").toString(), "0");
    }
}

TEST_F(ZelkctlJobs, ResetNeedsYesThenWritesThreeTranscriptLines)
{
    SimProcess sim(1, {NoDiscovery});
    const Outcome refused = Zelkctl({"reset", sim.Address(1)});
    // Exit code 2 sets a missing confirmation apart from a failed job, which gives 1 in the tests
    // above.
    EXPECT_EQ(refused.exitCode, 2);
    EXPECT_EQ(refused.out, QString());
    EXPECT_TRUE(refused.err.startsWith(
        "This will ask the Zelk to change ALL of its\nsettings to their out-of-the-box factory defaults.\n\n"
        "This includes resetting the IP address to DHCP,\nclearing the Xi Extended Address, and clearing\n"
        "the device name.\n\nDo you really want to do this?\n"))
        << refused.err.toStdString();
    // The refusal comes before any connection is made, so the device's settings cannot have been
    // touched.
    EXPECT_TRUE(sim.Records("connect").isEmpty());

    const Outcome reset = Zelkctl({"reset", sim.Address(1), "--yes"});
    EXPECT_EQ(reset.exitCode, 0) << reset.err.toStdString();
    EXPECT_EQ(reset.Lines(), QStringList({"Connecting to Zelk.", "Factory Reset Zelk.", "Factory Reset complete."}));
    // Exactly one reset in total, which also confirms that the refused run sent none.
    EXPECT_EQ(sim.Records("reset", 1).size(), 1);
}

} // namespace
