// How a run on several devices ends: the summary, what it says about the devices that
// failed, the message that says when updated devices may be powered off, and the
// hand-over reports of every format written by one run.
#include "SimProcess.h"
#include "ZelkctlRun.h"

#include "load/CLoad.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <memory>
#include <vector>

using namespace clitest;

namespace {

const QString NoDiscovery = QStringLiteral("--no-discovery");

QString ReadText(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
}

// The end-of-update message, without the line ends a terminal adds.
QStringList MessageLines()
{
    QStringList lines = CLoad::LoadCompleteText.split(QLatin1Char('\n'));
    while (!lines.isEmpty() && lines.last().isEmpty())
        lines.removeLast();
    return lines;
}

// Three devices are updated with a main image; the second never comes back after
// its restart. Several devices get the end-of-update message once, after the
// summary (also on a terminal, where it used to come when the first device got
// there); the summary says why the second is not to be tried again. One device gets
// it where the job gives it, before the transcript's last line.
TEST(ZelkctlSummary, EndOfUpdateMessageComesOnceAfterTheSummary)
{
    QTemporaryDir dir;
    const QString firmware = WriteFile(dir.filePath("07-12-008_main.s37"), Pattern(3000, 4));
    const QStringList lines = MessageLines();
    ASSERT_GE(lines.size(), 3);
    const QString first = lines.first();
    const QString last = lines.last();

    struct Case
    {
        const char* what;
        int devices;
        bool terminal;
    };
    const Case cases[] = {
        {"several, on a terminal", 3, true}, {"several, plain output", 3, false}, {"one device", 1, false}};
    // Each case on simulated devices of its own; the others run while the one on a
    // terminal (which is waited for as it runs) goes on.
    std::vector<std::unique_ptr<SimProcess>> sims;
    std::vector<std::unique_ptr<Started>> started;
    std::vector<QStringList> args;
    for (const Case& c : cases) {
        QStringList simArgs{NoDiscovery, "--set", "all:restart-ms=300"};
        if (c.devices > 1)
            simArgs << "--set"
                    << "2:restart-ms=-1";
        sims.push_back(std::make_unique<SimProcess>(c.devices, simArgs));
        QStringList a{"update"};
        for (int n = 1; n <= c.devices; ++n)
            a << sims.back()->Address(n);
        args.push_back(a << firmware << "--verify-timeout"
                         << "2");
        started.push_back(c.terminal ? nullptr : std::make_unique<Started>(args.back()));
    }
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        const SimProcess& sim = *sims[i];
        SCOPED_TRACE(c.what);
        // On a terminal the live block and the output share it.
        const Outcome run = c.terminal ? ZelkctlOnTerminal(args[i], 60000, true) : started[i]->Finish();
        EXPECT_EQ(run.exitCode, c.devices == 1 ? 0 : 1) << run.err.toStdString();
        QString out = run.out;
        out.replace(QLatin1String("\r\n"), QLatin1String("\n"));
        EXPECT_EQ(out.count(first), 1) << out.toStdString();
        EXPECT_EQ(out.count(last), 1) << out.toStdString();
        EXPECT_TRUE(out.contains(lines.join(QLatin1Char('\n')))) << out.toStdString();
        EXPECT_EQ(sim.Records("activate").size(), c.devices);
        if (c.devices == 1) {
            const qsizetype completed = out.indexOf(QStringLiteral("Zelk Firmware update completed."));
            EXPECT_GT(completed, out.indexOf(last)) << out.toStdString();
            continue;
        }
        const qsizetype summary = out.indexOf(QStringLiteral("2 of 3 devices succeeded, 1 failed."));
        ASSERT_GE(summary, 0) << out.toStdString();
        const QString why =
            sim.Address(2)
            + QStringLiteral(" is not in the list of devices to try again: it had been asked to activate new "
                             "firmware; check its version before sending it again.");
        EXPECT_GT(out.indexOf(why), summary) << out.toStdString();
        EXPECT_GT(out.indexOf(first), out.indexOf(why)) << out.toStdString();
    }
}

// One run writes a report in each format. The error column, and the summary's, say
// in plain words what the failure's kind is (a device that closed the connection, one
// that went silent), then give the job's own text.
TEST(ZelkctlSummary, EveryReportFormatInOneRunWithThePlainWordsFirst)
{
    SimProcess sim(3, {NoDiscovery, "--fault", "2:drop@file_transfer#3", "--fault", "3:no-reply@file_transfer#3"});
    QTemporaryDir dir;
    const QString file = WriteFile(dir.filePath("web.bin"), Pattern(5000, 2));
    const QString csv = dir.filePath("handover.csv");
    const QString json = dir.filePath("handover.json");
    const QString html = dir.filePath("handover.html");
    const Outcome run = Zelkctl({"update", sim.Address(1), sim.Address(2), sim.Address(3), file, "--report", csv,
                                 "--report", json, "--report", html});
    EXPECT_EQ(run.exitCode, 1) << run.err.toStdString();

    const QString jobText = QStringLiteral("CLoad: Error sending stream to Zelk:\r\nCEncryptedZelk::Read: Error "
                                           "reading prefix.");
    struct Failure
    {
        int device;
        QString code;
        QString words;
    };
    const Failure failures[] = {
        {2, "connection-lost", "The device closed the connection during the transfer."},
        {3, "no-answer", "The device stopped answering during the transfer."},
    };
    const QJsonArray rows = QJsonDocument::fromJson(ReadText(json).toUtf8()).object().value("devices").toArray();
    ASSERT_EQ(rows.size(), 3) << ReadText(json).toStdString();
    EXPECT_EQ(rows[0].toObject().value("result").toString(), "ok");
    const QString table = ReadText(csv);
    const QString page = ReadText(html);
    for (const Failure& f : failures) {
        SCOPED_TRACE(f.device);
        const QJsonObject row = rows[f.device - 1].toObject();
        EXPECT_EQ(row.value("ip").toString(), sim.Address(f.device));
        EXPECT_EQ(row.value("code").toString(), f.code);
        EXPECT_EQ(row.value("error").toString(), f.words + "\r\n" + jobText);
        EXPECT_TRUE(table.contains(QStringLiteral(",failed,%1,\"%2\r\n%3\",").arg(f.code, f.words, jobText)))
            << table.toStdString();
        EXPECT_EQ(page.count(f.words), 1) << page.toStdString();
        const QStringList summaryRow = run.Lines().filter(QRegularExpression("^" + sim.Address(f.device) + " +FAILED"));
        ASSERT_EQ(summaryRow.size(), 1) << run.out.toStdString();
        EXPECT_TRUE(summaryRow[0].endsWith("  " + f.words + " | " + QString(jobText).replace("\r\n", " | ")))
            << summaryRow[0].toStdString();
    }
}

} // namespace
