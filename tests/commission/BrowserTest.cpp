// The HTML report as a real browser shows and prints it: headless Chromium opens the
// page from a file (no network: a network namespace of its own where one can be made,
// every name unresolvable, and the browser's own services off), renders the table,
// and prints it on A4 landscape. The screenshot and the PDF are kept for a person to
// look at.
#include "commission/Report.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QUrl>

#include <gtest/gtest.h>

namespace {

// The page's rows: a site of twelve devices with every result, a hostile name and
// an error of several lines.
RunReport SiteReport()
{
    RunReport report;
    report.command = QStringLiteral("update");
    report.commandLine = QStringLiteral("zelkctl update --targets site-b.txt \"Zelk Firmware 3.8.0.zip\" "
                                        "--report handover.html --retries 2");
    report.source = QStringLiteral("Zelk Firmware 3.8.0.zip");
    report.sourceSha256 = QStringLiteral("3b1c5e0f4a9d27c6b8e2f1a0d9c8b7a6e5f4d3c2b1a09f8e7d6c5b4a39281706");
    report.toolVersion = QStringLiteral("1.0.0.0");
    report.started = QDateTime(QDate(2024, 5, 6), QTime(9, 14, 2), Qt::UTC);
    // 187 s after 09:14:02 makes the run end at 09:17:09 UTC.
    report.finished = report.started.addSecs(187);
    const char* names[] = {"Boiler room",   "AHU 1 roof",    "AHU 2 roof",
                           "Chiller plant", "Lobby panel",   "<script>alert(\"x\")</script> & co",
                           "Kühlraum Süd",  "Car park east", "Car park west",
                           "Server room",   "Level 3 riser", "Level 4 riser"};
    for (int i = 0; i < 12; ++i) {
        ReportRow r;
        r.ip = QStringLiteral("10.20.1.%1").arg(11 + i);
        // The last two bytes are hexadecimal: the first row ends in 10:A0, the last in 1B:C1. The
        // second number needs no fill character because 160 to 193 always takes two digits.
        r.mac =
            QStringLiteral("00:50:C2:7A:%1:%2").arg(16 + i, 2, 16, QLatin1Char('0')).arg(160 + 3 * i, 2, 16).toUpper();
        // The names hold a non-ASCII letter, so they are decoded as UTF-8; the test can then show
        // such text beside the markup in row 5.
        r.name = QString::fromUtf8(names[i]);
        r.productCode = QStringLiteral("ZLK-200");
        r.serial = QStringLiteral("21-%1").arg(40517 + i * 7);
        r.versionBefore = QStringLiteral("3.7.2");
        r.versionAfter = QStringLiteral("3.8.0");
        r.result = QStringLiteral("ok");
        r.seconds = 41.2 + i * 3.1;
        r.activated = true;
        report.rows.append(r);
    }
    // References into the list are taken only after the last append, since an append may move the
    // rows and leave an earlier reference dangling.
    ReportRow& failed = report.rows[3];
    failed.result = QStringLiteral("failed");
    failed.versionAfter.clear();
    failed.activated = false;
    failed.attempts = 3;
    failed.code = QStringLiteral("connection-lost");
    // The line break inside this text matters: the test looks for it, with the words on both
    // sides, in the page the browser gives back.
    failed.error = QStringLiteral("10.20.1.14: the device closed the connection during the transfer "
                                  "(CEncryptedZelk::Read: Error reading prefix.).\nCheck its power and network, "
                                  "then retry.");
    ReportRow& skipped = report.rows[7];
    skipped.result = QStringLiteral("skipped");
    skipped.versionBefore = skipped.versionAfter = QStringLiteral("3.8.0");
    skipped.activated = false;
    skipped.seconds = 0.4;
    // This row keeps activated set from the loop: the device was lost after its restart, so the
    // activation had already happened, unlike in the failed and skipped rows.
    ReportRow& timedOut = report.rows[10];
    timedOut.result = QStringLiteral("timeout");
    timedOut.versionAfter.clear();
    timedOut.code = QStringLiteral("not-back-after-restart");
    timedOut.error = QStringLiteral("10.20.1.21 did not answer within 60 s after the restart.");
    return report;
}

QString Chromium()
{
    // The first name found on the PATH wins; an empty result means neither exists, and the test is
    // then skipped.
    for (const char* name : {"chromium", "chromium-browser"}) {
        const QString path = QStandardPaths::findExecutable(QLatin1String(name));
        if (!path.isEmpty())
            return path;
    }
    return {};
}

struct BrowserRun
{
    // The defaults describe a run that did not succeed. The exit code counts only when finished is
    // true, so callers check that first.
    bool finished = false;
    int exitCode = -1;
    QByteArray out;
    QByteArray err;
};

// Runs the browser on the page with the given action flags, its profile and caches
// in the test's folder.
BrowserRun RunBrowser(const QString& chromium, const QString& home, const QString& page, const QStringList& action)
{
    // Name lookups are made to fail, and the proxy setting sends requests that need no lookup to a
    // loopback port instead of the network. These hold even where no network namespace can be
    // made.
    QStringList args{QStringLiteral("--headless"),
                     QStringLiteral("--no-sandbox"),
                     QStringLiteral("--disable-gpu"),
                     QStringLiteral("--no-first-run"),
                     QStringLiteral("--no-default-browser-check"),
                     QStringLiteral("--disable-background-networking"),
                     QStringLiteral("--disable-component-update"),
                     QStringLiteral("--disable-sync"),
                     QStringLiteral("--disable-extensions"),
                     QStringLiteral("--disable-default-apps"),
                     QStringLiteral("--disable-breakpad"),
                     QStringLiteral("--metrics-recording-only"),
                     QStringLiteral("--hide-scrollbars"),
                     QStringLiteral("--host-resolver-rules=MAP * ~NOTFOUND"),
                     QStringLiteral("--proxy-server=127.0.0.1:9"),
                     QStringLiteral("--user-data-dir=") + home + QStringLiteral("/profile")};
    args += action;
    args << QUrl::fromLocalFile(page).toString();

    // The browser is started directly unless the trial run of unshare below exits with 0. A
    // missing unshare gives a negative code and so also ends up here.
    QString program = chromium;
    // In a network namespace of its own (nothing but a loopback that is down) where
    // the system lets the test make one.
    if (QProcess::execute(QStringLiteral("unshare"), {QStringLiteral("--net"), QStringLiteral("true")}) == 0) {
        // Prepending twice puts the last one first: unshare receives --net, then the browser's
        // path, then the browser's own flags.
        args.prepend(chromium);
        args.prepend(QStringLiteral("--net"));
        program = QStringLiteral("unshare");
    }
    QProcess process;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // With these three variables, settings and caches that are not covered by the profile flag
    // also stay out of the user's own home.
    env.insert(QStringLiteral("HOME"), home);
    env.insert(QStringLiteral("XDG_CONFIG_HOME"), home + QStringLiteral("/config"));
    env.insert(QStringLiteral("XDG_CACHE_HOME"), home + QStringLiteral("/cache"));
    env.remove(QStringLiteral("DISPLAY"));
    process.setProcessEnvironment(env);
    process.start(program, args);
    BrowserRun run;
    // Waits up to 50 s, and also returns false when the program could not be started. Output is
    // collected while waiting, so a long page dump does not block the browser on a full pipe.
    run.finished = process.waitForFinished(50000);
    if (!run.finished) {
        process.kill();
        // The second wait lets the killed process end before the QProcess object is destroyed.
        process.waitForFinished();
    }
    run.exitCode = process.exitCode();
    run.out = process.readAllStandardOutput();
    run.err = process.readAllStandardError();
    return run;
}

TEST(BrowserTest, HtmlReportRendersAndPrints)
{
    const QString chromium = Chromium();
    if (chromium.isEmpty())
        GTEST_SKIP() << "SKIPPED: chromium is not installed (scripts/install-deps installs it)";

    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString page = dir.filePath(QStringLiteral("handover.html"));
    const RunReport report = SiteReport();
    WriteRunReport(QStringLiteral("zelkctl update --report"), page, report);

    // The page as the browser builds it: every row, and the hostile name as text.
    const BrowserRun dom = RunBrowser(chromium, dir.path(), page, {QStringLiteral("--dump-dom")});
    ASSERT_TRUE(dom.finished) << "chromium did not finish";
    ASSERT_EQ(dom.exitCode, 0) << dom.err.toStdString();
    const QString html = QString::fromUtf8(dom.out);
    // The text before the first match is the page's head and is dropped by mid(1), leaving one
    // piece for each table row that carries a class. The last piece also holds everything after
    // the table.
    const auto rows = html.split(QStringLiteral("<tr class=")).mid(1);
    ASSERT_EQ(rows.size(), report.rows.size()) << html.toStdString();
    for (int i = 0; i < rows.size(); ++i) {
        // The angle brackets tie the match to the whole text of an element, so "ok" inside a
        // longer word does not count. Piece i must belong to report row i, so the order is checked
        // too.
        EXPECT_TRUE(rows[i].contains(QStringLiteral(">%1<").arg(report.rows[i].ip))) << i;
        EXPECT_TRUE(rows[i].contains(QStringLiteral(">%1<").arg(report.rows[i].result))) << i;
    }
    // The dump is written out from the parsed page: a real element shows as a tag, while text
    // shows with its brackets escaped. Any script element fails this, so the report page itself
    // must have none.
    EXPECT_FALSE(html.contains(QStringLiteral("<script"))) << "markup from a device name became an element";
    // Quotes stay plain here because a browser escapes only brackets, ampersands and non-breaking
    // spaces when it writes out text.
    EXPECT_TRUE(html.contains(QStringLiteral("&lt;script&gt;alert(\"x\")&lt;/script&gt; &amp; co")));
    EXPECT_TRUE(html.contains(QStringLiteral("transfer (CEncryptedZelk::Read: Error reading prefix.).\nCheck its")));

    // What a person sees, kept as a test artifact.
    const QString shots = QStringLiteral(ZELK_SCREENSHOT_DIR);
    ASSERT_TRUE(QDir().mkpath(shots));
    // QFile::copy does not overwrite, so without this the page of an earlier run would stay in
    // place.
    QFile::remove(shots + QStringLiteral("/report.html"));
    QFile::copy(page, shots + QStringLiteral("/report.html"));
    const QString screenshot = shots + QStringLiteral("/report.png");
    // A picture left by an earlier run would otherwise pass the check below even if the browser
    // wrote nothing.
    QFile::remove(screenshot);
    const BrowserRun shot =
        RunBrowser(chromium, dir.path(), page,
                   {QStringLiteral("--screenshot=") + screenshot, QStringLiteral("--window-size=1280,800")});
    ASSERT_TRUE(shot.finished && shot.exitCode == 0) << shot.err.toStdString();
    QFile png(screenshot);
    ASSERT_TRUE(png.open(QIODevice::ReadOnly));
    // The hex escape ends at the P, which is no hex digit, so this compares the first four bytes
    // of the PNG signature.
    EXPECT_TRUE(png.read(8).startsWith("\x89PNG")) << "no screenshot";

    // Printed: A4 landscape pages (842 x 595 points).
    const QString pdf = shots + QStringLiteral("/report.pdf");
    QFile::remove(pdf);
    const BrowserRun print =
        RunBrowser(chromium, dir.path(), page,
                   {QStringLiteral("--print-to-pdf=") + pdf, QStringLiteral("--no-pdf-header-footer")});
    ASSERT_TRUE(print.finished && print.exitCode == 0) << print.err.toStdString();
    QFile printed(pdf);
    ASSERT_TRUE(printed.open(QIODevice::ReadOnly));
    // Latin-1 below maps each byte to one character, so the binary parts of the PDF cannot upset
    // the search.
    const QByteArray bytes = printed.readAll();
    // Only a box starting at 0 0 is matched, and only the first one found is measured.
    const QRegularExpression box(QStringLiteral("/MediaBox\\s*\\[\\s*0\\s+0\\s+([0-9.]+)\\s+([0-9.]+)\\s*\\]"));
    const auto match = box.match(QString::fromLatin1(bytes));
    ASSERT_TRUE(match.hasMatch()) << "no page size in the PDF";
    // A4 is 297 x 210 mm, which is 841.9 x 595.3 points. The tolerance of 2 allows for rounding,
    // while a portrait page, with the two numbers swapped, fails both checks.
    EXPECT_NEAR(match.captured(1).toDouble(), 842, 2);
    EXPECT_NEAR(match.captured(2).toDouble(), 595, 2);
}

} // namespace
