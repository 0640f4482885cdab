// Commissioning a site with zelkctl: devices already at the version left alone, the
// run's log, and a reset confirmed by typing on a terminal.
#include "SimProcess.h"
#include "TmuxRun.h"
#include "ZipBuilder.h"
#include "ZelkctlRun.h"

#include <QFile>
#include <QJsonDocument>
#include <QImage>
#include <QJsonArray>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <vector>

using namespace clitest;

namespace {

// Passed to each simulator these tests start. The zelkctl runs name their devices by the
// simulator's own addresses on the command line instead.
const QString NoDiscovery = QStringLiteral("--no-discovery");

// A file that cannot be opened reads as an empty string, so a log or report that was never written
// shows up as a failed expectation on its content. The file is opened without QIODevice::Text, so
// line ends arrive as written; the CSV test depends on that when it looks for "\r\n".
QString ReadText(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
}

// Devices at the version asked for are skipped without a file sent; when every
// device is, the exit code says there was nothing to do.
TEST(ZelkctlSite, SkipIfVersionLeavesDevicesAtThatVersionAlone)
{
    // Devices 1 and 3 start at 3.9.0, the version passed to --skip-if-version; device 2 keeps the
    // simulator's 3.8.0 and is the one that has to be updated.
    SimProcess sim(3, {NoDiscovery, "--set", "1,3:firmware=3.9.0"});
    QTemporaryDir dir;
    const QString file = WriteFile(dir.filePath("web.bin"), Pattern(2000, 1));

    const Outcome some = Zelkctl(
        {"update", sim.Address(1), sim.Address(2), sim.Address(3), file, "--skip-if-version", "3.9.0", "--json"});
    // Skipped devices do not count as failures: with one update done and two skipped, the run
    // still ends with 0.
    EXPECT_EQ(some.exitCode, 0) << some.err.toStdString();
    const QJsonArray devices = JsonLines(some).last().value("devices").toArray();
    // Stops the test here if the summary is short, because the loop below indexes three entries.
    ASSERT_EQ(devices.size(), 3);
    const QStringList expected{"skipped", "ok", "skipped"};
    for (int n = 0; n < 3; ++n) {
        EXPECT_EQ(devices[n].toObject().value("result").toString(), expected[n]) << n;
        // The index counts from 0, so n == 1 is device 2. A skipped device must report its version
        // too, since that version is the reason for the skip.
        EXPECT_EQ(devices[n].toObject().value("versionBefore").toString(), n == 1 ? "3.8.0" : "3.9.0") << n;
    }
    EXPECT_EQ(devices[0].toObject().value("reason").toString(), "already at 3.9.0");
    // The simulator's own records show what was sent, independent of what zelkctl says about
    // itself.
    EXPECT_TRUE(sim.Records("file", 1).isEmpty());
    EXPECT_EQ(sim.Records("file", 2).size(), 1);
    EXPECT_TRUE(sim.Records("file", 3).isEmpty());

    // Device 2 is left out, so both devices named are already at 3.9.0 and no work remains. That
    // gives exit code 4, where the mixed run above gave 0.
    const Outcome none = Zelkctl({"update", sim.Address(1), sim.Address(3), file, "--skip-if-version", "3.9.0"});
    EXPECT_EQ(none.exitCode, 4) << none.err.toStdString();
    EXPECT_TRUE(none.out.contains("0 of 2 devices succeeded, 0 failed, 2 skipped.")) << none.out.toStdString();
    // The pattern is anchored at both ends, so a row must start with the address and end with the
    // reason. Exactly two rows may match, one for each skipped device.
    EXPECT_TRUE(none.Lines().filter(QRegularExpression("^127\\S+ +skipped .*already at 3\\.9\\.0$")).size() == 2)
        << none.out.toStdString();
}

// --log keeps every transcript line with its time and device, failures included.
TEST(ZelkctlSite, LogHasEveryTranscriptLineWithTimeAndDevice)
{
    // Device 2 refuses its connection, so one run puts both a complete transcript and a failure in
    // the log.
    SimProcess sim(2, {NoDiscovery, "--fault", "2:refuse"});
    QTemporaryDir dir;
    const QString file = WriteFile(dir.filePath("web.bin"), Pattern(2000, 1));
    const QString log = dir.filePath("run.log");
    const Outcome run = Zelkctl({"update", sim.Address(1), sim.Address(2), file, "--log", log, "-q"});
    EXPECT_EQ(run.exitCode, 1);
    // The log's last newline would otherwise leave an empty string at the end of the list, which
    // the time stamp check below would reject.
    const QStringList lines = ReadText(log).split('\n', Qt::SkipEmptyParts);
    // Date and time in UTC with milliseconds, then one space. The leading ^ stays in force when
    // this is put in front of the longer patterns below, so there the address must follow the time
    // directly.
    const QString stamp = "^\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d\\.\\d{3}Z ";
    // This loop passes on an empty log; the counts of exactly one line below are what fail in that
    // case.
    for (const QString& line : lines)
        EXPECT_TRUE(line.contains(QRegularExpression(stamp))) << line.toStdString();
    // The run is quiet (-q), yet the log must still hold the transcript. The count of 1 catches a
    // line logged twice as well as one left out.
    for (const QString& text : {QString("Load to Zelk starting for: web.bin"), QString("File send to Zelk complete.")})
        EXPECT_EQ(lines
                      .filter(QRegularExpression(
                          stamp + QRegularExpression::escape(sim.Address(1) + " transcript " + text) + "$"))
                      .size(),
                  1)
            << text.toStdString();
    EXPECT_EQ(lines
                  .filter(QRegularExpression(stamp + QRegularExpression::escape(sim.Address(2))
                                             + " failed .*Connection refused"))
                  .size(),
              1)
        << ReadText(log).toStdString();
}

// --report: the hand-over record of the run, read back from its JSON and CSV forms.
TEST(ZelkctlSite, ReportFilesHoldEveryDeviceAndTheSource)
{
    // The comma and the quotes in device 3's name force the CSV form to quote the field and double
    // the quotes inside it, while the JSON form must give the name back unchanged.
    SimProcess sim(3, {NoDiscovery, "--fault", "2:refuse", "--set", "3:name=Boiler, \"east\""});
    QTemporaryDir dir;
    const QString file = WriteFile(dir.filePath("web.bin"), Pattern(2000, 1));
    const QString json = dir.filePath("handover.json");
    const QString csv = dir.filePath("handover.csv");
    // Given as 3, 1, 2 on purpose: the rows are expected as 1, 2, 3, so a report that merely kept
    // the order of the command line would fail.
    const QStringList devices{sim.Address(3), sim.Address(1), sim.Address(2)};
    // The two runs differ only in the report's file name, whose ending decides between JSON and
    // CSV. Both end with 1 because device 2 refuses.
    EXPECT_EQ(Zelkctl(QStringList{"update"} + devices + QStringList{file, "--report", json, "-q"}).exitCode, 1);
    EXPECT_EQ(Zelkctl(QStringList{"update"} + devices + QStringList{file, "--report", csv, "-q"}).exitCode, 1);

    const QJsonObject report = QJsonDocument::fromJson(ReadText(json).toUtf8()).object();
    EXPECT_EQ(report.value("command").toString(), "update");
    EXPECT_EQ(report.value("source").toString(), "web.bin");
    // Pattern is called with the same arguments as for the file, so this is the hash of the exact
    // bytes that were sent.
    EXPECT_EQ(report.value("sourceSha256").toString(), Sha256(Pattern(2000, 1)));
    EXPECT_FALSE(report.value("toolVersion").toString().isEmpty());
    const QJsonArray rows = report.value("devices").toArray();
    ASSERT_EQ(rows.size(), 3);
    for (int n = 1; n <= 3; ++n) {
        const QJsonObject row = rows[n - 1].toObject(); // in address order
        SCOPED_TRACE(n);
        EXPECT_EQ(row.value("ip").toString(), sim.Address(n));
        EXPECT_EQ(row.value("result").toString(), n == 2 ? "failed" : "ok");
        // Checks both directions at once: device 2 was never reached, so its mac must be empty,
        // and the other two must have one.
        EXPECT_EQ(row.value("mac").toString().isEmpty(), n == 2);
        EXPECT_EQ(row.value("versionBefore").toString(), n == 2 ? "" : "3.8.0");
    }
    EXPECT_EQ(rows[1].toObject().value("code").toString(), "connect-refused");
    EXPECT_EQ(rows[2].toObject().value("name").toString(), "Boiler, \"east\"");

    // One record a device; the error's line break stays inside its quoted field.
    const QString table = ReadText(csv);
    EXPECT_TRUE(table.startsWith("address,mac,name,")) << table.toStdString();
    // Counts records by a line break followed by the start of an address. The break after the
    // header introduces the first record, and the break inside device 2's error text is not
    // followed by "127.", so the total is 3.
    EXPECT_EQ(table.count(QRegularExpression("\r\n127\\.")), 3) << table.toStdString();
    // The name Boiler, "east" becomes one quoted field with each inner quote doubled: "Boiler,
    // ""east""".
    EXPECT_TRUE(table.contains(",\"Boiler, \"\"east\"\"\",")) << table.toStdString();
    // The plain words first, then the job's own text.
    EXPECT_TRUE(table.contains(",failed,connect-refused,\"The device refused the connection.\r\nCEncryptedZelk::Open: "
                               "Could not open connection to Zelk:\r\n"))
        << table.toStdString();
}

// On a terminal a reset lists the devices and goes on only when RESET is typed;
// afterwards it says where the devices went.
TEST(ZelkctlSite, ResetOnATerminalAsksForRESET)
{
    if (!Tmux::Available())
        GTEST_SKIP() << "tmux is not installed (scripts/install-deps installs it)";
    SimProcess sim(2, {NoDiscovery});
    QTemporaryDir dir;
    // Device 2 is named before device 1, while the prompt is expected to list them in address
    // order.
    const QString command = ShellQuote(ZELKCTL_PATH) + " reset " + sim.Address(2) + " " + sim.Address(1);
    {
        // This session lives in its own block, so it is destroyed before the second one starts in
        // the same folder.
        Tmux tmux(dir.path(), 100, 40);
        tmux.Start("cd " + ShellQuote(dir.path()) + " && " + command);
        // Nothing is typed until the prompt is on the screen, so the answer cannot arrive before
        // zelkctl asks for it.
        ASSERT_TRUE(tmux.WaitFor("Type RESET to reset them", 10000)) << tmux.Capture().toStdString();
        const QString asked = tmux.Capture();
        EXPECT_TRUE(asked.contains("Devices to reset (2):\n  " + sim.Address(1) + "\n  " + sim.Address(2)))
            << asked.toStdString();
        // Lower case is not accepted: the word must match exactly, and any other answer ends the
        // run with 1.
        tmux.Type("reset");
        EXPECT_EQ(tmux.WaitForExit(10000), 1);
        EXPECT_TRUE(tmux.Capture().contains("Not confirmed: no device was reset."));
        // Not even a connection may be opened before the confirmation. This has to be checked
        // before the second session, which does connect.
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

// --dry-run: the warnings about the source and what each device would get, with no
// device contacted. Table of sources and the warning each gives.
TEST(ZelkctlSite, DryRunWarnsAboutTheSourceAndTouchesNoDevice)
{
    SimProcess sim(2, {NoDiscovery});
    QTemporaryDir dir;
    // The same ZIP bytes are used under two names below. As package.bin they are sent as they are,
    // with a warning; as fw.zip the image inside is planned for sending and activation.
    const QByteArray zip = BuildZip({{"07-12-008_main.s37", Pattern(3000, 1)}});
    QImage big(900, 700, QImage::Format_RGB32);
    big.fill(Qt::red);
    const QString picture = dir.filePath("big.png");
    ASSERT_TRUE(big.save(picture));
    struct Case
    {
        // Command word first, then the source and its options; the loop puts the device addresses
        // in between.
        QStringList args;
        // Empty means that no warning at all may be given.
        QString warning; // code of the warning expected
        QString line;    // a line every device gets
    };
    // WriteFile runs while the table is being built, so all the sources exist before the first
    // case starts.
    const Case cases[] = {
        {{"update", WriteFile(dir.filePath("package.bin"), zip)}, "zip-without-zip-name", "would send \"package.bin\""},
        {{"update", WriteFile(dir.filePath("web.bin"), Pattern(100, 2))}, "no-activation", "would send \"web.bin\""},
        {{"update", WriteFile(dir.filePath("fw.zip"), zip)}, "", "as \"vostrak_dih.s37\", then activate it"},
        {{"update", WriteFile(dir.filePath("notes.zip"),
                              BuildZip({{"07-12-008_main.s37", Pattern(3000, 1)}, {"notes.txt", {}}}))},
         "empty-file",
         "would send \"notes.txt\" (0 B)"},
        {{"pload", WriteFile(dir.filePath("panel.4XE"), Pattern(500, 3)), "--channel", "1"}, "", "on channel 1"},
        {{"lcd", picture, "--channel", "0"}, "picture-cropped", "\"logo.gci\""},
        {{"reset"}, "", "would be reset to its factory defaults"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args.join(' ').toStdString());
        // For example, pload panel.4XE --channel 1 becomes pload, address 1, address 2, panel.4XE
        // --channel 1 --dry-run. For reset, mid(1) is empty and the addresses are followed by
        // --dry-run alone.
        const QStringList args =
            c.args.mid(0, 1) + QStringList{sim.Address(1), sim.Address(2)} + c.args.mid(1) + QStringList{"--dry-run"};
        const Outcome text = Zelkctl(args);
        EXPECT_EQ(text.exitCode, 0) << text.err.toStdString();
        // A device can have several plan lines, as with the two files in notes.zip, so its lines
        // are joined and the expected text may stand in any of them.
        for (int n : {1, 2})
            EXPECT_TRUE(text.Lines().filter(sim.Address(n) + ": ").join('\n').contains(c.line))
                << text.out.toStdString();
        EXPECT_TRUE(text.out.endsWith("Dry run: 2 devices, none was contacted.\n"));
        const Outcome json = Zelkctl(args + QStringList{"--json"});
        QStringList warnings;
        int plans = 0;
        for (const QJsonObject& e : JsonLines(json)) {
            if (e.value("event") == "warning")
                warnings << e.value("code").toString();
            // The comparison adds 1 for a plan event and 0 for others; the total must be 2, one
            // for each device.
            plans += e.value("event") == "plan";
        }
        EXPECT_EQ(plans, 2);
        if (c.warning.isEmpty()) {
            EXPECT_TRUE(warnings.isEmpty()) << warnings.join(' ').toStdString();
        } else {
            // Further warnings are allowed beside the expected one, unlike in the branch above,
            // where a single warning fails the case.
            EXPECT_TRUE(warnings.contains(c.warning)) << warnings.join(' ').toStdString();
            EXPECT_TRUE(text.err.contains("Warning: ")) << text.err.toStdString();
        }
    }
    // One simulator serves the whole table, so this covers all 14 runs: seven cases, each as text
    // and as JSON.
    EXPECT_TRUE(sim.Records("connect").isEmpty());
}

// An empty image to activate, or an empty peripheral file, would have the device
// activate or load whatever it stored before: refused, in a real run and in a dry
// run, before any device is contacted.
TEST(ZelkctlSite, AnEmptyImageOrPeripheralFileIsRefusedBeforeAnyDeviceIsContacted)
{
    SimProcess sim(2, {NoDiscovery});
    QTemporaryDir dir;
    struct Case
    {
        QStringList args;
        QString refusal;
    };
    // In site.zip only the firmware image is empty, and that alone refuses the whole job,
    // including the sound web.bin. An empty file that is not activated, like notes.txt in the dry
    // run test, gets just a warning.
    const Case cases[] = {
        {{"update", WriteFile(dir.filePath("07-12-008.s37"), QByteArray())}, "\"07-12-008.s37\" is empty (0 bytes)"},
        {{"update",
          WriteFile(dir.filePath("site.zip"), BuildZip({{"web.bin", Pattern(100, 1)}, {"MAIN_DIC.s37", {}}}))},
         "\"MAIN_DIC.s37\" in \"site.zip\", the main firmware image to be activated, is empty (0 bytes)"},
        {{"pload", WriteFile(dir.filePath("panel.4XE"), QByteArray()), "--channel", "1"},
         "\"panel.4XE\" is empty (0 bytes)"},
    };
    for (const Case& c : cases) {
        // The empty list is the plain real run. The refusal must be the same in all three forms,
        // on stderr and with exit code 1, even for a dry run or with --json.
        for (const QStringList& extra : {QStringList{}, QStringList{"--dry-run"}, QStringList{"--json"}}) {
            const QStringList args =
                c.args.mid(0, 1) + QStringList{sim.Address(1), sim.Address(2)} + c.args.mid(1) + extra;
            SCOPED_TRACE(args.join(' ').toStdString());
            const Outcome run = Zelkctl(args);
            EXPECT_EQ(run.exitCode, 1);
            EXPECT_TRUE(run.err.contains("CLoad: Refused: " + c.refusal)) << run.err.toStdString();
            EXPECT_TRUE(run.err.contains("Nothing was sent.")) << run.err.toStdString();
        }
    }
    EXPECT_TRUE(sim.Records("connect").isEmpty());
}

// After an activation the device restarts; zelkctl waits for it, reads its version
// and reports before and after. Table of what the device comes back with.
TEST(ZelkctlSite, VerifiedUpdatesReportTheVersionBeforeAndAfter)
{
    struct Case
    {
        QStringList sim;     // zelk-sim options of the device
        QStringList options; // of zelkctl
        QString result, code, before, after;
    };
    // The second row comes back with an unchanged 3.8.0 and is still ok, because the activation
    // was answered and no version was demanded. The third row does change to 3.8.1, but fails
    // against the 3.9.0 it was told to expect. In the last row the device never returns, so there
    // is no version after, and the short --verify-timeout ends the wait.
    const Case cases[] = {
        {{"--set", "1:restart-ms=500"}, {}, "ok", "", "3.8.0", "3.8.1"},
        {{"--set", "1:restart-ms=500", "--set", "1:version-after-update=same"}, {}, "ok", "", "3.8.0", "3.8.0"},
        {{"--set", "1:restart-ms=500"}, {"--expect-version", "3.9.0"}, "failed", "version-mismatch", "3.8.0", "3.8.1"},
        {{"--set", "1:restart-ms=-1"}, {"--verify-timeout", "2"}, "failed", "not-back-after-restart", "3.8.0", ""},
    };
    QTemporaryDir dir;
    const QString firmware = WriteFile(dir.filePath("07-12-008_main.s37"), Pattern(3000, 7));
    // Declared before the runs, so it is destroyed after them: a simulator outlives the zelkctl
    // run that talks to it, also when an ASSERT leaves the test early.
    std::vector<std::unique_ptr<SimProcess>> sims;
    std::vector<std::unique_ptr<Started>> runs;
    // All runs are started here and collected in the next loop, so their waits for restarting
    // devices overlap instead of adding up. The entries of cases, sims and runs share one index.
    for (const Case& c : cases) {
        sims.push_back(std::make_unique<SimProcess>(1, QStringList{NoDiscovery} + c.sim));
        runs.push_back(
            std::make_unique<Started>(QStringList{"update", sims.back()->Address(1), firmware, "--json"} + c.options));
    }
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.sim.join(' ').toStdString() + " " + c.options.join(' ').toStdString());
        const Outcome run = runs[i]->Finish(50000);
        EXPECT_EQ(run.exitCode, c.result == "ok" ? 0 : 1) << run.err.toStdString();
        const QList<QJsonObject> events = JsonLines(run);
        ASSERT_FALSE(events.isEmpty());
        const QJsonObject device = events.last().value("devices").toArray().first().toObject();
        EXPECT_EQ(device.value("result").toString(), c.result);
        EXPECT_EQ(device.value("code").toString(), c.code);
        EXPECT_EQ(device.value("versionBefore").toString(), c.before);
        EXPECT_EQ(device.value("versionAfter").toString(), c.after);
        // Holds for the failed rows too: the device had been told to activate, whatever the check
        // afterwards found.
        EXPECT_TRUE(device.value("activated").toBool());
        EXPECT_EQ(sims[i]->Records("activate", 1).size(), 1);
    }
}

// A device whose connection is refused is tried again with growing waits; one that
// was asked to activate is never tried again.
TEST(ZelkctlSite, RetriesAfterRefusedConnectionsButNeverAfterAnActivation)
{
    // Devices 1 and 2 each turn away their first two connections and then accept; device 3 never
    // comes back from its restart.
    SimProcess sim(3, {NoDiscovery, "--set", "1,2:refuse-connections=2", "--set", "3:restart-ms=-1"});
    QTemporaryDir dir;
    const QString file = WriteFile(dir.filePath("web.bin"), Pattern(2000, 1));
    const QString firmware = WriteFile(dir.filePath("07-12-008_main.s37"), Pattern(2000, 2));
    // Two retries allow three attempts: two are refused and the third gets through.
    Started twice({"update", sim.Address(1), file, "--retries", "2", "--json"});
    // One retry allows two attempts, and both fall on the two refusals, so this run fails on a
    // device that would have accepted a third.
    Started once({"update", sim.Address(2), file, "--retries", "1", "--json"});
    Started activated({"update", sim.Address(3), firmware, "--retries", "3", "--json", "--verify-timeout", "1"});

    const QJsonObject ok = JsonLines(twice.Finish()).last().value("devices").toArray().first().toObject();
    EXPECT_EQ(ok.value("result").toString(), "ok");
    EXPECT_EQ(ok.value("attempts").toInt(), 3);
    // The refused attempts delivered nothing, so the file arrived once in spite of three attempts.
    EXPECT_EQ(sim.Records("file", 1).size(), 1);

    const Outcome gaveUp = once.Finish();
    const QList<QJsonObject> events = JsonLines(gaveUp);
    const QJsonObject failed = events.last().value("devices").toArray().first().toObject();
    EXPECT_EQ(failed.value("result").toString(), "failed");
    // The device takes the connection and resets it at once.
    EXPECT_EQ(failed.value("code").toString(), "connection-lost") << failed.value("error").toString().toStdString();
    EXPECT_EQ(failed.value("attempts").toInt(), 2);
    const auto retry =
        std::find_if(events.begin(), events.end(), [](const QJsonObject& e) { return e.value("event") == "retry"; });
    // Must stop the test if no retry event was found, because the lines below dereference the
    // iterator.
    ASSERT_NE(retry, events.end());
    // The event carries the number of the attempt about to start, not of the one that failed,
    // together with the wait before it: one second ahead of the first retry.
    EXPECT_EQ(retry->value("attempt").toInt(), 2);
    EXPECT_EQ(retry->value("delaySeconds").toDouble(), 1.0);

    // It never comes back after the activation: a failure, but not one to try again.
    const QJsonObject dropped = JsonLines(activated.Finish()).last().value("devices").toArray().first().toObject();
    EXPECT_EQ(dropped.value("result").toString(), "failed");
    EXPECT_EQ(dropped.value("code").toString(), "not-back-after-restart");
    // Three retries were allowed and none was used. Trying again would have sent and activated the
    // image a second time, which the single file record below rules out.
    EXPECT_EQ(dropped.value("attempts").toInt(), 1);
    EXPECT_TRUE(dropped.value("activated").toBool());
    EXPECT_EQ(sim.Records("file", 3).size(), 1);
}

} // namespace
