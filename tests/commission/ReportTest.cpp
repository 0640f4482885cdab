// The hand-over report: what a spreadsheet, a JSON reader and a browser get back.
#include "commission/DeviceResult.h"
#include "commission/Report.h"
#include "common/CException.h"

#include "ErrorText.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <optional>

namespace {


// A strict RFC 4180 reader: records of fields, quoted fields with doubled quotes and
// line breaks inside, CRLF between records. Returns nothing for malformed input.
std::optional<QList<QStringList>> ParseCsv(const QByteArray& bytes)
{
    const QString text = QString::fromUtf8(bytes);
    QList<QStringList> records;
    QStringList record;
    QString field;
    bool quoted = false; // inside a quoted field
    // Stays set after the closing quote until the field ends, so that text following it, as in
    // "a"b, can be told from an unquoted field and refused.
    bool wasQuoted = false;
    for (qsizetype i = 0; i < text.size(); ++i) {
        const QChar c = text[i];
        // Tested before the separators, so commas and line breaks inside quotes are kept as text.
        // A doubled quote adds one quote and skips its partner: in "Say ""hi""" the first two of
        // the last three quotes give one character and the third closes the field.
        if (quoted) {
            if (c != QLatin1Char('"'))
                field += c;
            else if (i + 1 < text.size() && text[i + 1] == QLatin1Char('"'))
                field += text[++i];
            else
                quoted = false;
        } else if (c == QLatin1Char('"')) {
            if (!field.isEmpty() || wasQuoted)
                return std::nullopt; // a quote inside an unquoted field
            quoted = wasQuoted = true;
        } else if (c == QLatin1Char(',')) {
            // A comma ends a field even when nothing was read, so a,,b gives three fields with an
            // empty one in the middle.
            record.append(field);
            field.clear();
            wasQuoted = false;
        } else if (c == QLatin1Char('\r')) {
            // The line feed is checked here and skipped below, so one that reaches the next branch
            // has no carriage return before it and is refused.
            if (i + 1 >= text.size() || text[i + 1] != QLatin1Char('\n'))
                return std::nullopt; // a bare CR outside quotes
            record.append(field);
            records.append(record);
            record.clear();
            field.clear();
            wasQuoted = false;
            ++i;
        } else if (c == QLatin1Char('\n')) {
            return std::nullopt; // records end with CRLF
        } else {
            if (wasQuoted)
                return std::nullopt; // text after a closing quote
            field += c;
        }
    }
    // A CRLF clears both field and record, so anything left over here belongs to an unfinished
    // record. Empty input gets through as a list of no records; the caller's count has to catch
    // that.
    if (quoted || !field.isEmpty() || !record.isEmpty())
        return std::nullopt; // the last record must end with CRLF
    return records;
}

// Device texts that break naive writers: separators, quotes, line breaks, formula
// starts, placeholders, markup and text outside ASCII.
const QList<ReportRow>& HostileRows()
{
    // Built once, on first use, and then shared by reference between the tests.
    static const QList<ReportRow> rows = [] {
        QList<ReportRow> r;
        // Values the caller does not give come from the row's index, so that rows put in the wrong
        // order or mixed up show in the comparison. The first row gets MAC part 10, serial 12-3400
        // and 1 attempt, the second 11, 12-3401 and 2; attempts run 1, 2, 3 and start over.
        auto row = [&](QString ip, QString name, QString result, QString error = {}, QString code = {}) {
            ReportRow x;
            x.ip = std::move(ip);
            x.mac = QStringLiteral("00:50:C2:%1:00:01").arg(r.size() + 10);
            x.name = std::move(name);
            x.productCode = QStringLiteral("ZLK-200");
            x.serial = QStringLiteral("12-%1").arg(3400 + r.size());
            x.versionBefore = QStringLiteral("3.7.2");
            // Must come before result is moved away two lines down. For the same reason activated
            // reads x.result and not the parameter.
            x.versionAfter = result == QLatin1String("ok") ? QStringLiteral("3.8.0") : QString();
            x.result = std::move(result);
            x.error = std::move(error);
            x.code = std::move(code);
            // Has more decimals than the tests ask back: a writer that rounds 12.3456 to 12.346 is
            // within their 0.001.
            x.seconds = 12.3456 + r.size();
            x.attempts = 1 + static_cast<int>(r.size() % 3);
            x.activated = x.result == QLatin1String("ok");
            r.append(x);
        };
        row(QStringLiteral("10.0.0.2"), QStringLiteral("Pump, hall 2"), QStringLiteral("ok"));
        row(QStringLiteral("10.0.0.3"), QStringLiteral("Say \"hi\""), QStringLiteral("ok"));
        // The name is a formula with commas and quotes of its own, so it needs the apostrophe, the
        // quoting and the doubling together. The error mixes a bare line feed with a CRLF; both
        // must come back as they were, not made alike.
        row(QStringLiteral("10.0.0.4"), QStringLiteral("=HYPERLINK(\"http://x\",\"y\")"), QStringLiteral("failed"),
            QStringLiteral("CEncryptedZelk::Read: Error reading prefix.\nCheck its power and network,\r\nthen retry."),
            QStringLiteral("connection-lost"));
        row(QStringLiteral("10.0.0.5"), QStringLiteral("+1 line"), QStringLiteral("skipped"));
        row(QStringLiteral("10.0.0.6"), QStringLiteral("-2+3"), QStringLiteral("timeout"),
            QStringLiteral("Timed out: the job on 10.0.0.6 was stopped after 60 s."), QStringLiteral("timeout"));
        row(QStringLiteral("10.0.0.7"), QStringLiteral("@SUM(A1)"), QStringLiteral("cancelled"));
        row(QStringLiteral("10.0.0.8"), QStringLiteral("\tTabbed"), QStringLiteral("ok"));
        // Without quotes this carriage return would break the record, and it is also one of the
        // characters a cell may not start with.
        row(QStringLiteral("10.0.0.9"), QStringLiteral("\rReturn"), QStringLiteral("ok"));
        row(QStringLiteral("10.0.0.10"), QStringLiteral("Kühlraum Süd \u65e5\u672c \U0001F680"), QStringLiteral("ok"));
        // The percent signs catch a page filled in by repeated QString::arg calls, where a later
        // call would replace the %1 that came in with a device's name.
        row(QStringLiteral("10.0.0.11"), QStringLiteral("<script>alert('x')</script> & \"co\" %1 %9"),
            QStringLiteral("failed"), QStringLiteral("<b>bold</b> & more\n%2"), QStringLiteral("bad-reply"));
        row(QStringLiteral("10.0.0.12"), QStringLiteral("Line\nbreak"), QStringLiteral("ok"));
        row(QStringLiteral("10.0.0.13"), QString(), QStringLiteral("failed"),
            QStringLiteral("Cannot connect to 10.0.0.13: Connection refused."), QStringLiteral("connect-refused"));
        // Index 11 is the last row, 10.0.0.13. A row added before it would shift the index, so
        // these two lines must move along with it.
        r[11].mac.clear(); // never answered
        r[11].versionBefore.clear();
        return r;
    }();
    return rows;
}

// Everything here is fixed, times included, so the tests can compare whole texts. The source and
// command line carry quotes and markup too, as they reach the report from outside just like the
// device texts.
RunReport Fixture()
{
    RunReport report;
    report.command = QStringLiteral("update");
    report.commandLine =
        QStringLiteral("zelkctl update --targets site \"B, 2\".txt \"Zelk Firmware 3.8.0.zip\" --report r.html");
    report.source = QStringLiteral("Zelk Firmware 3.8.0 <final> & \"signed\".zip");
    report.sourceSha256 = QStringLiteral("9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08");
    report.toolVersion = QStringLiteral("1.0.0.0");
    report.started = QDateTime(QDate(2024, 5, 6), QTime(7, 8, 9), Qt::UTC);
    // 95 s after 07:08:09 is 07:09:44, the finish time the CSV and JSON tests expect.
    report.finished = report.started.addSecs(95);
    // The report gets its own copy of the rows, so a test may change or remove some without
    // touching the shared list.
    report.rows = HostileRows();
    return report;
}

TEST(ReportFormatTest, FollowsTheExtension)
{
    struct Case
    {
        const char* path;
        std::optional<ReportFormat> format; // none: refused as a usage error
    };
    // The last extension of the file name decides, in either case of letters. Dots in folder names
    // do not count, nor does a name that is nothing but an extension, such as .csv.
    const Case cases[] = {
        {"report.csv", ReportFormat::Csv},
        {"SITE.CSV", ReportFormat::Csv},
        {"/tmp/a.b/run.Json", ReportFormat::Json},
        {"handover.html", ReportFormat::Html},
        {"handover.HTM", ReportFormat::Html},
        {"dir.csv/report.json", ReportFormat::Json},
        {"report.csv.bak", std::nullopt},
        {"report.txt", std::nullopt},
        {"report", std::nullopt},
        {"dir.html/report", std::nullopt},
        {".csv", std::nullopt},
        {"report.", std::nullopt},
        {"-", std::nullopt},
        {"", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        const QString path = QString::fromUtf8(c.path);
        EXPECT_EQ(ReportFormatFor(path), c.format);
        // Writing is tried only with the refused names: an accepted relative one such as
        // report.csv would leave a file in the working folder.
        if (!c.format) {
            // Writing to such a name is refused as the operator's mistake, naming the formats.
            const QString where = QStringLiteral("zelkctl update --report");
            try {
                WriteRunReport(where, path, Fixture());
                ADD_FAILURE() << "accepted";
            } catch (const CException& e) {
                EXPECT_EQ(e.Kind(), ErrorKind::BadInput);
                EXPECT_TRUE(e.Message().contains(QStringLiteral(".csv, .json or .html"))) << e.what();
            }
        }
    }
}

// The bytes go through ParseCsv, which shares no code with the writer, so a quoting mistake cannot
// cancel itself out.
TEST(ReportTest, CsvReadsBackFieldForField)
{
    const RunReport report = Fixture();
    const auto records = ParseCsv(RunReportBytes(ReportFormat::Csv, report));
    // Stops the test here, because reading an empty optional below would be undefined behaviour.
    ASSERT_TRUE(records) << "not RFC 4180";
    // One record more than there are rows, for the header: 12 devices give 13.
    ASSERT_EQ(records->size(), report.rows.size() + 1);
    const QStringList header = records->front();
    // Equal lengths are required before any lookup, since cell uses a position found in the header
    // to index into the other records.
    for (const QStringList& record : *records)
        ASSERT_EQ(record.size(), header.size());
    // Finds a column by its header name, so the order of the columns is left open. Row 0 is the
    // first device, one past the header. A missing column returns an empty text, which could equal
    // an empty expected value; the check on the index is what reports it.
    auto cell = [&](qsizetype row, const char* column) {
        const qsizetype index = header.indexOf(QString::fromLatin1(column));
        EXPECT_GE(index, 0) << column;
        return index < 0 ? QString() : records->at(row + 1).at(index);
    };
    // What a spreadsheet would run as a formula starts with an apostrophe; the rest is as given.
    const QString formulaStarts = QStringLiteral("=+-@\t\r");
    // Works out the expected cell: =HYPERLINK(... comes back as '=HYPERLINK(..., while Pump, hall
    // 2 is unchanged. Empty text is ruled out first because front() needs at least one character.
    auto shown = [&](const QString& text) {
        return !text.isEmpty() && formulaStarts.contains(text.front()) ? QLatin1Char('\'') + text : text;
    };
    for (qsizetype i = 0; i < report.rows.size(); ++i) {
        const ReportRow& r = report.rows[i];
        SCOPED_TRACE(r.ip.toStdString());
        EXPECT_EQ(cell(i, "address"), r.ip);
        EXPECT_EQ(cell(i, "mac"), r.mac);
        // The names are the fixture's only cells that begin with a formula character, so the other
        // columns are compared without the apostrophe.
        EXPECT_EQ(cell(i, "name"), shown(r.name));
        EXPECT_EQ(cell(i, "serial"), r.serial);
        EXPECT_EQ(cell(i, "version_before"), r.versionBefore);
        EXPECT_EQ(cell(i, "version_after"), r.versionAfter);
        EXPECT_EQ(cell(i, "result"), r.result);
        EXPECT_EQ(cell(i, "code"), r.code);
        EXPECT_EQ(cell(i, "error"), r.error);
        EXPECT_NEAR(cell(i, "seconds").toDouble(), r.seconds, 0.001);
        EXPECT_EQ(cell(i, "attempts").toInt(), r.attempts);
        EXPECT_EQ(cell(i, "activated"), r.activated ? QStringLiteral("yes") : QStringLiteral("no"));
        EXPECT_EQ(cell(i, "source"), report.source);
        EXPECT_EQ(cell(i, "source_sha256"), report.sourceSha256);
        EXPECT_EQ(cell(i, "tool_version"), report.toolVersion);
        EXPECT_EQ(cell(i, "started"), QStringLiteral("2024-05-06T07:08:09Z"));
        EXPECT_EQ(cell(i, "finished"), QStringLiteral("2024-05-06T07:09:44Z"));
    }
    // Only those: a hyphen or a plus inside a text is no formula.
    EXPECT_EQ(cell(0, "name"), QStringLiteral("Pump, hall 2"));
}

TEST(ReportTest, JsonReadsBackFieldForField)
{
    const RunReport report = Fixture();
    // Checked before anything is read: after a parse error the document is empty, and each field
    // below would just read as empty or 0.
    QJsonParseError error;
    const QJsonDocument doc = QJsonDocument::fromJson(RunReportBytes(ReportFormat::Json, report), &error);
    ASSERT_EQ(error.error, QJsonParseError::NoError) << error.errorString().toStdString();
    const QJsonObject root = doc.object();
    EXPECT_EQ(root["schema"].toInt(), 1);
    EXPECT_EQ(root["tool"].toString(), QStringLiteral("zelkctl"));
    EXPECT_EQ(root["toolVersion"].toString(), report.toolVersion);
    EXPECT_EQ(root["command"].toString(), report.command);
    EXPECT_EQ(root["commandLine"].toString(), report.commandLine);
    EXPECT_EQ(root["source"].toString(), report.source);
    EXPECT_EQ(root["sourceSha256"].toString(), report.sourceSha256);
    EXPECT_EQ(root["started"].toString(), QStringLiteral("2024-05-06T07:08:09Z"));
    EXPECT_EQ(root["finished"].toString(), QStringLiteral("2024-05-06T07:09:44Z"));
    const QJsonObject summary = root["summary"].toObject();
    // Counted from the fixture's rows by their result; together they make its 12 devices. A row
    // added to the fixture changes these numbers and the summary lines in the tests below.
    const std::pair<const char*, int> counts[] = {
        {"ok", 6}, {"failed", 3}, {"timeout", 1}, {"cancelled", 1}, {"skipped", 1}};
    // The default of -1 lets a failure tell a missing key from a count of 0.
    for (const auto& [result, count] : counts)
        EXPECT_EQ(summary[QLatin1String(result)].toInt(-1), count) << result;

    const QJsonArray devices = root["devices"].toArray();
    // Must hold before the loop, which uses the same index for the JSON array and the report's
    // rows.
    ASSERT_EQ(devices.size(), report.rows.size());
    for (qsizetype i = 0; i < devices.size(); ++i) {
        const ReportRow& r = report.rows[i];
        const QJsonObject d = devices[i].toObject();
        SCOPED_TRACE(r.ip.toStdString());
        // Exactly as given: JSON needs no defusing.
        EXPECT_EQ(d["ip"].toString(), r.ip);
        EXPECT_EQ(d["mac"].toString(), r.mac);
        EXPECT_EQ(d["name"].toString(), r.name);
        EXPECT_EQ(d["productCode"].toString(), r.productCode);
        EXPECT_EQ(d["serial"].toString(), r.serial);
        EXPECT_EQ(d["versionBefore"].toString(), r.versionBefore);
        EXPECT_EQ(d["versionAfter"].toString(), r.versionAfter);
        EXPECT_EQ(d["result"].toString(), r.result);
        EXPECT_EQ(d["code"].toString(), r.code);
        EXPECT_EQ(d["error"].toString(), r.error);
        EXPECT_NEAR(d["seconds"].toDouble(), r.seconds, 0.001);
        EXPECT_EQ(d["attempts"].toInt(), r.attempts);
        EXPECT_EQ(d["activated"].toBool(), r.activated);
    }
}

// Results that do not occur are left out instead of shown as 0, and the noun follows the number: 1
// device, but 0 devices.
TEST(ReportTest, SummaryLineNamesTheResultsThatOccur)
{
    RunReport report = Fixture();
    EXPECT_EQ(ReportSummaryText(report),
              QStringLiteral("12 devices: 6 ok, 3 failed, 1 timeout, 1 cancelled, 1 skipped"));
    // Keeps the first row, whose result is ok.
    report.rows.resize(1);
    EXPECT_EQ(ReportSummaryText(report), QStringLiteral("1 device: 1 ok"));
    report.rows.clear();
    EXPECT_EQ(ReportSummaryText(report), QStringLiteral("0 devices"));
}

// Outside text is checked from both sides: the raw form must be absent and the escaped form
// present. Absence alone would also hold for a page that dropped the text.
TEST(ReportTest, HtmlShowsOutsideTextAsText)
{
    RunReport report = Fixture();
    // Replaces a name in this test's copy with one that holds an escape character and a
    // right-to-left override, which makes the letters after it display in reverse.
    report.rows[0].name = QStringLiteral("Esc\x1b[2J \u202Egnp.exe");
    const QString html = QString::fromUtf8(RunReportBytes(ReportFormat::Html, report));

    // No markup of the devices' or the command line's: only the page's own.
    EXPECT_FALSE(html.contains(QStringLiteral("<script"), Qt::CaseInsensitive));
    EXPECT_FALSE(html.contains(QStringLiteral("<b>bold")));
    // This one comes from the source's file name, not from a device.
    EXPECT_FALSE(html.contains(QStringLiteral("<final>")));
    // The %1 and %9 at the end must survive as well, which shows that filling in the page did not
    // treat them as placeholders.
    EXPECT_TRUE(
        html.contains(QStringLiteral("&lt;script&gt;alert(&#39;x&#39;)&lt;/script&gt; &amp; &quot;co&quot; %1 %9")));
    EXPECT_TRUE(html.contains(QStringLiteral("&lt;b&gt;bold&lt;/b&gt; &amp; more\n%2")));
    EXPECT_TRUE(html.contains(QStringLiteral("Zelk Firmware 3.8.0 &lt;final&gt; &amp; &quot;signed&quot;.zip")));
    EXPECT_TRUE(html.contains(QStringLiteral("site &quot;B, 2&quot;.txt")));
    // Terminal escapes and reordering marks shown, not passed on.
    EXPECT_FALSE(html.contains(QChar(0x1b)));
    EXPECT_FALSE(html.contains(QChar(0x202E)));
    // Both characters are spelled out as a backslash and their code, so a reader can see they were
    // there. Ordinary text outside ASCII, as in the next check, stays as it is.
    EXPECT_TRUE(html.contains(QStringLiteral("Esc\\x1b[2J \\u202egnp.exe")));
    EXPECT_TRUE(html.contains(QStringLiteral("Kühlraum Süd \u65e5\u672c \U0001F680")));
    // Self-contained: nothing fetched, nothing run.
    for (const char* outside : {"src=", "href=", "<link", "<img", "<iframe", "<object", "@import", "url("})
        EXPECT_FALSE(html.contains(QLatin1String(outside), Qt::CaseInsensitive)) << outside;
    // The record's facts.
    EXPECT_TRUE(html.contains(report.sourceSha256));
    // The same sentence ReportSummaryText gives for these rows.
    EXPECT_TRUE(html.contains(QStringLiteral("12 devices: 6 ok, 3 failed, 1 timeout, 1 cancelled, 1 skipped")));
    // The page writes the time for people, with a space and UTC, where CSV and JSON use the ISO
    // form with T and Z.
    EXPECT_TRUE(html.contains(QStringLiteral("2024-05-06 07:08:09 UTC")));
    EXPECT_TRUE(html.contains(QStringLiteral("@page { size: A4 landscape")));
}

// The file must hold exactly the bytes RunReportBytes gives for that format, so no line ending may
// be changed on the way to disk. As the bytes are made twice, once by the writer and once here,
// the report may depend on nothing but its input, such as the current time.
TEST(ReportTest, WritesTheFormatOfTheExtension)
{
    // Removes the folder and the files written into it when the test ends.
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const RunReport report = Fixture();
    for (const auto& [name, format] : {std::pair{"r.csv", ReportFormat::Csv}, std::pair{"r.JSON", ReportFormat::Json},
                                       std::pair{"r.htm", ReportFormat::Html}}) {
        const QString path = dir.filePath(QLatin1String(name));
        WriteRunReport(QStringLiteral("zelkctl update --report"), path, report);
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::ReadOnly)) << name;
        EXPECT_EQ(file.readAll(), RunReportBytes(format, report)) << name;
    }
    // A folder that is not there: the run's report is an error with the path and the reason.
    const QString missing = dir.filePath(QStringLiteral("no/such/r.csv"));
    // The caller's own words come first, so the operator sees which option the path was given to,
    // followed by the path in the platform's notation and the system's reason.
    EXPECT_EQ(ErrorOf([&] { WriteRunReport(QStringLiteral("zelkctl update --report"), missing, report); }),
              QStringLiteral("zelkctl update --report: Cannot write \"%1\": No such file or directory.")
                  .arg(QDir::toNativeSeparators(missing)));
}

// A device's row: for a failure, what happened in plain words from the failure's
// kind (the same error text reads differently for a device that closed the connection
// and for one that went silent), then the job's text whole; the other outcomes keep
// their own words. Table of outcomes.
TEST(ReportTest, RowOfAResultPutsThePlainWordsBeforeTheJobsText)
{
    // Has a line break of its own, to show that the job's text follows the plain words uncut.
    const QString jobText = QStringLiteral("CLoad: Error sending stream to Zelk:\r\nCEncryptedZelk::Read: Error "
                                           "reading prefix.");
    struct Case
    {
        DeviceOutcome outcome;
        ErrorKind kind;
        bool sending;
        DeviceLeftWith leftWith;
        QString result, code, error;
    };
    // The three Failed rows share one job text, and only kind and sending change the sentence
    // before it. A timeout and a skip show the job's text alone, and a cancelled job shows what
    // the device was left with in its place. An Unknown kind gives an empty code.
    const Case cases[] = {
        {DeviceOutcome::Failed, ErrorKind::ConnectionLost, true, DeviceLeftWith::PartialFile, "failed",
         "connection-lost", "The device closed the connection during the transfer.\r\n" + jobText},
        {DeviceOutcome::Failed, ErrorKind::NoAnswer, true, DeviceLeftWith::PartialFile, "failed", "no-answer",
         "The device stopped answering during the transfer.\r\n" + jobText},
        {DeviceOutcome::Failed, ErrorKind::NoAnswer, false, DeviceLeftWith::NothingStored, "failed", "no-answer",
         "The device stopped answering.\r\n" + jobText},
        // The deadline's own text says what happened.
        {DeviceOutcome::TimedOut, ErrorKind::JobTimeout, false, DeviceLeftWith::NothingStored, "timeout", "timeout",
         jobText},
        {DeviceOutcome::Cancelled, ErrorKind::Cancelled, true, DeviceLeftWith::PartialFile, "cancelled", "cancelled",
         "left with a partly sent file: send it again"},
        {DeviceOutcome::Skipped, ErrorKind::Unknown, false, DeviceLeftWith::NotStarted, "skipped", "", jobText},
        {DeviceOutcome::Done, ErrorKind::Unknown, false, DeviceLeftWith::NotStarted, "ok", "", ""},
    };
    for (const Case& c : cases) {
        DeviceResult r;
        r.device = QStringLiteral("10.0.0.5");
        r.outcome = c.outcome;
        // A finished device has neither error nor advice, so its row must come out with both code
        // and error empty.
        r.error = c.outcome == DeviceOutcome::Done ? QString() : jobText;
        r.kind = c.kind;
        // Here sending reaches the result through the advice alone, so this call decides whether
        // the row says "during the transfer".
        r.advice = c.outcome == DeviceOutcome::Done ? ErrorAdvice{} : AdviceFor(c.kind, c.sending);
        r.leftWith = c.leftWith;
        const ReportRow row = ReportRowOf(r);
        // Names the failing case by its expected text, as the table has no names; for the Done
        // case the trace is empty.
        SCOPED_TRACE(c.error.toStdString());
        EXPECT_EQ(row.result, c.result);
        EXPECT_EQ(row.code, c.code);
        EXPECT_EQ(row.error, c.error);
    }
}

} // namespace
