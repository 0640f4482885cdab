/*
 * Turns the results of a run into a report and writes it as CSV, JSON or HTML. ReportRowOf
 * flattens a DeviceResult into the plain strings and numbers of a ReportRow, and the rows travel
 * in a RunReport. WriteRunReport takes the format from the file name, has RunReportBytes build the
 * whole document in memory through one builder per format, and hands the bytes to WriteOutputFile.
 * The HTML badges, the JSON summary and the one-line text share ResultCounts, so their figures
 * agree. Each format has its own treatment of outside text: formula and quote handling for CSV,
 * visible escapes and entities for HTML, Qt's own escaping for JSON.
 */
#include "commission/Report.h"

#include "commission/DeviceResult.h"

#include "common/CException.h"
#include "common/DisplayText.h"
#include "common/OutputFile.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMap>

#include <algorithm>
#include <cmath>

namespace {

// The results every report counts, in the order they are listed.
const QStringList KnownResults{QStringLiteral("ok"), QStringLiteral("failed"), QStringLiteral("timeout"),
                               QStringLiteral("cancelled"), QStringLiteral("skipped")};

// The machine-readable form of a time, used by CSV and JSON. Qt::ISODate drops the milliseconds
// and marks UTC with a trailing Z. A time that was never set becomes an empty string, so the
// column or key is still there.
QString IsoUtc(const QDateTime& time)
{
    return time.isValid() ? time.toUTC().toString(Qt::ISODate) : QString();
}

// Seconds to the millisecond: a report shows no floating-point noise.
double Rounded(double seconds)
{
    // Scales to milliseconds, rounds, and scales back: 1.23456 becomes 1234.56, then 1235, then
    // 1.235.
    return std::round(seconds * 1000.0) / 1000.0;
}

// The devices of each result, known results first (every one, even at zero), then
// any other result in the order met.
QList<QPair<QString, int>> ResultCounts(const RunReport& report)
{
    // A list rather than a map, because the order matters to the readers of the result: the badges
    // and the summary text follow it as it stands.
    QList<QPair<QString, int>> counts;
    // Seeding with zeros fixes the leading order and lets the HTML page and the JSON summary show
    // a result that no device had. ReportSummaryText drops the zeros again.
    for (const QString& result : KnownResults)
        counts.append({result, 0});
    // Each row adds exactly one to one entry, so the counts add up to the number of rows. A result
    // word outside KnownResults is appended at its first row with 1, and later rows with the same
    // word find that entry. The linear search is cheap as long as there are few distinct words.
    for (const ReportRow& row : report.rows) {
        auto it = std::find_if(counts.begin(), counts.end(), [&](const auto& c) { return c.first == row.result; });
        if (it == counts.end())
            counts.append({row.result, 1});
        else
            ++it->second;
    }
    return counts;
}

// ---- CSV -------------------------------------------------------------------

// A cell that a spreadsheet would take for a formula (= + - @, or a tab or carriage
// return before one) gets a leading apostrophe: it is then shown as the text it is.
QString DefusedCell(const QString& text)
{
    // Only the first character is looked at, so a MAC address or a date with a dash inside it
    // stays as it is, while "-5" becomes "'-5".
    static const QString formulaStarts = QStringLiteral("=+-@\t\r");
    if (!text.isEmpty() && formulaStarts.contains(text.front()))
        return QLatin1Char('\'') + text;
    // Text that comes back from here is still raw: separators and quotes are CsvField's business.
    return text;
}

// Quotes a field only when it holds a comma, a quote or a line break, the characters that would
// otherwise end the field or the record early. Other text goes out bare.
QString CsvField(const QString& text)
{
    if (!text.contains(QLatin1Char(',')) && !text.contains(QLatin1Char('"')) && !text.contains(QLatin1Char('\n'))
        && !text.contains(QLatin1Char('\r')))
        return text;
    QString quoted = text;
    // Quotes inside are doubled before the outer pair is added; the other way round the outer pair
    // would be doubled too. The text 3" pipe, red comes out as "3"" pipe, red".
    quoted.replace(QLatin1Char('"'), QLatin1String("\"\""));
    return QLatin1Char('"') + quoted + QLatin1Char('"');
}

// One record with its line end. The header and the device rows both pass through here, so they are
// escaped alike.
QString CsvRecord(const QStringList& cells)
{
    QStringList fields;
    fields.reserve(cells.size());
    // The formula check has to come before the quoting, because it looks at the first character
    // and a quoted field starts with a quote. The cell =A1,B1 first gets its apostrophe and is
    // then wrapped, giving "'=A1,B1".
    for (const QString& cell : cells)
        fields.append(CsvField(DefusedCell(cell)));
    return fields.join(QLatin1Char(',')) + QLatin1String("\r\n");
}

// A header record, then one record for each device; a run without devices gives the header alone.
// The 19 column names and the 19 values are matched by position only, so a new column must go into
// the same place in both lists.
QByteArray CsvBytes(const RunReport& report)
{
    // Each row carries the run's own facts too, so rows of several runs can be put
    // into one sheet and still say where they came from.
    QString text =
        CsvRecord({QStringLiteral("address"), QStringLiteral("mac"), QStringLiteral("name"), QStringLiteral("product"),
                   QStringLiteral("serial"), QStringLiteral("version_before"), QStringLiteral("version_after"),
                   QStringLiteral("result"), QStringLiteral("code"), QStringLiteral("error"), QStringLiteral("seconds"),
                   QStringLiteral("attempts"), QStringLiteral("activated"), QStringLiteral("command"),
                   QStringLiteral("source"), QStringLiteral("source_sha256"), QStringLiteral("tool_version"),
                   QStringLiteral("started"), QStringLiteral("finished")});
    // The run's times are the same in every row, so they are formatted once before the loop.
    const QString started = IsoUtc(report.started);
    const QString finished = IsoUtc(report.finished);
    for (const ReportRow& row : report.rows) {
        // The seconds are written with exactly three decimals and a point whatever the locale,
        // since QString::number uses the C locale. Line breaks in the error stay in the cell;
        // CsvField quotes it for them.
        text += CsvRecord({row.ip, row.mac, row.name, row.productCode, row.serial, row.versionBefore, row.versionAfter,
                           row.result, row.code, row.error, QString::number(Rounded(row.seconds), 'f', 3),
                           QString::number(row.attempts), row.activated ? QStringLiteral("yes") : QStringLiteral("no"),
                           report.command, report.source, report.sourceSha256, report.toolVersion, started, finished});
    }
    return text.toUtf8();
}

// ---- JSON ------------------------------------------------------------------

QByteArray JsonBytes(const RunReport& report)
{
    // QJsonObject keeps its keys sorted, so the order ResultCounts gives is lost here. Readers
    // must look the counts up by name; the results with zero devices are included.
    QJsonObject summary;
    for (const auto& [result, count] : ResultCounts(report))
        summary.insert(result, count);
    QJsonArray devices;
    for (const ReportRow& row : report.rows) {
        // Numbers and the activated flag stay typed here, unlike in the CSV, where they are text.
        // Strings go in unaltered, with neither the apostrophe of the CSV nor the visible escapes
        // of the HTML page. The key names are what a consumer depends on, and some differ from the
        // CSV headers, such as ip for address.
        devices.append(QJsonObject{
            {"ip", row.ip},
            {"mac", row.mac},
            {"name", row.name},
            {"productCode", row.productCode},
            {"serial", row.serial},
            {"versionBefore", row.versionBefore},
            {"versionAfter", row.versionAfter},
            {"result", row.result},
            {"code", row.code},
            {"error", row.error},
            {"seconds", Rounded(row.seconds)},
            {"attempts", row.attempts},
            {"activated", row.activated},
        });
    }
    // Facts of the run stand once at the top instead of in each device. The full command line is
    // here and in the HTML page, but not in the CSV.
    const QJsonObject root{
        {"schema", 1},
        {"tool", report.tool},
        {"toolVersion", report.toolVersion},
        {"command", report.command},
        {"commandLine", report.commandLine},
        {"source", report.source},
        {"sourceSha256", report.sourceSha256},
        {"started", IsoUtc(report.started)},
        {"finished", IsoUtc(report.finished)},
        {"summary", summary},
        {"devices", devices},
    };
    return QJsonDocument(root).toJson(QJsonDocument::Indented);
}

// ---- HTML ------------------------------------------------------------------

// Text from outside (a device, a file name, the command line) as HTML text: every
// control or reordering character shown as a visible escape, then the characters
// HTML gives a meaning escaped.
QString Html(const QString& text, bool keepLineBreaks = false)
{
    // The order of the steps matters. toHtmlEscaped turns & into an entity, so the apostrophe,
    // which it leaves alone, is replaced afterwards; done earlier, the & of its own entity would
    // be escaped again and the reader would see the code instead of the character.
    return (keepLineBreaks ? VisibleText(text) : VisibleLine(text))
        .toHtmlEscaped()
        .replace(QLatin1Char('\''), QLatin1String("&#39;"));
}

// What a cell shows for a field that is empty.
QString HtmlOrDash(const QString& text)
{
    // The result is markup, not text: it may hold a span, so it belongs in element content and
    // must not go through Html a second time or into an attribute.
    return text.isEmpty() ? QStringLiteral("<span class=\"none\">\u2014</span>") : Html(text);
}

// The form for people: a space instead of the T, and the zone spelled out. An unset time shows a
// dash, where IsoUtc gives an empty string.
QString HumanUtc(const QDateTime& time)
{
    return time.isValid() ? time.toUTC().toString(QStringLiteral("yyyy-MM-dd HH:mm:ss")) + QStringLiteral(" UTC")
                          : QStringLiteral("\u2014");
}

// Coarser units the longer it took: 12.34 gives "12.3 s", 125.4 gives "2 min 05 s", 7325 gives "2
// h 02 min" with the odd seconds dropped.
QString Duration(double seconds)
{
    if (seconds < 60)
        return QStringLiteral("%1 s").arg(seconds, 0, 'f', 1);
    // Rounding to whole seconds before splitting lets the carry reach the minutes: 119.6 becomes
    // 120 and reads "2 min 00 s", where rounding the remainder alone would give 60 seconds.
    const qint64 whole = std::llround(seconds);
    if (whole < 3600)
        return QStringLiteral("%1 min %2 s").arg(whole / 60).arg(whole % 60, 2, 10, QLatin1Char('0'));
    return QStringLiteral("%1 h %2 min").arg(whole / 3600).arg(whole % 3600 / 60, 2, 10, QLatin1Char('0'));
}

// The result's badge class: the colour that goes with its word.
QString ResultClass(const QString& result)
{
    // Returns one of four fixed words, each with a .badge rule in HtmlStyle, and never the input
    // itself. That keeps an unexpected result word out of the class attribute; such a result shows
    // its own word on a red badge.
    if (result == QLatin1String("ok"))
        return QStringLiteral("ok");
    if (result == QLatin1String("skipped"))
        return QStringLiteral("skipped");
    if (result == QLatin1String("cancelled"))
        return QStringLiteral("cancelled");
    return QStringLiteral("failed"); // failed, timeout, and anything unknown
}

// Builds markup for the firmware column from what was read before and after. With 1.0 and 1.2 it
// shows 1.0, an arrow and a bold 1.2; with 1.0 twice, 1.0 and "unchanged"; with no second reading,
// just 1.0.
QString VersionCell(const ReportRow& row)
{
    QString cell;
    // An empty second version means it was not read, which is no proof that nothing changed, so
    // the "unchanged" note is added only when both readings exist and match.
    if (row.versionAfter.isEmpty() || row.versionAfter == row.versionBefore) {
        cell = HtmlOrDash(row.versionBefore);
        if (!row.versionAfter.isEmpty())
            cell += QStringLiteral(" <span class=\"note\">unchanged</span>");
    } else {
        // Both strings go into one arg call, which fills the markers in a single pass. With two
        // chained calls a version text containing %2 would be taken for a marker. An unknown first
        // version shows as a dash before the arrow.
        cell = QStringLiteral("%1 <span class=\"arrow\">\u2192</span> <b>%2</b>")
                   .arg(HtmlOrDash(row.versionBefore), Html(row.versionAfter));
    }
    // Independent of the versions: the note says the activation was asked for, even when no new
    // version was read afterwards.
    if (row.activated)
        cell += QStringLiteral("<div class=\"note\">activated</div>");
    return cell;
}

// The class names are tied to the markup in HtmlBytes, VersionCell, HtmlOrDash and ResultClass, so
// a rename must be made on both sides. For print, table-header-group repeats the column heads on
// each page, break-inside keeps a device's row together, and print-color-adjust asks the browser
// to keep the badge and header colours. pre-wrap on the error cell is what makes the line breaks
// kept by Html visible.
const char* const HtmlStyle = R"css(
:root { color-scheme: light; }
* { box-sizing: border-box; }
body { margin: 24px 28px; font: 13px/1.45 "DejaVu Sans", "Segoe UI", Arial, Helvetica, sans-serif;
       color: #1d232a; background: #fff; }
header { border-bottom: 3px solid #1f4e79; padding-bottom: 10px; margin-bottom: 14px;
         display: flex; justify-content: space-between; align-items: flex-end; gap: 24px; }
h1 { font-size: 21px; margin: 0; color: #1f4e79; letter-spacing: .2px; }
.subtitle { color: #5a6470; margin-top: 2px; }
.stamp { text-align: right; color: #5a6470; white-space: nowrap; }
.stamp b { color: #1d232a; }
dl.facts { display: grid; grid-template-columns: max-content 1fr; gap: 3px 16px; margin: 0 0 14px; }
dl.facts dt { color: #5a6470; }
dl.facts dd { margin: 0; overflow-wrap: anywhere; }
code, .mono { font-family: "DejaVu Sans Mono", Consolas, monospace; font-size: 12.5px; }
.summary { display: flex; flex-wrap: wrap; align-items: center; gap: 8px; padding: 9px 12px; margin-bottom: 14px;
           background: #f3f6f9; border: 1px solid #d5dde5; border-radius: 4px; }
.summary .total { font-weight: bold; margin-right: 6px; }
.badge { display: inline-block; padding: 1px 8px; border-radius: 10px; font-weight: bold; font-size: 11.5px;
         letter-spacing: .3px; text-transform: uppercase; border: 1px solid transparent; white-space: nowrap; }
.badge.ok { background: #e3f4e6; color: #17692b; border-color: #9fd3aa; }
.badge.failed { background: #fbe5e5; color: #a61b1b; border-color: #eba5a5; }
.badge.skipped { background: #e6eef8; color: #24518a; border-color: #a9c1e2; }
.badge.cancelled { background: #f8f0dc; color: #7a5a00; border-color: #e2cd91; }
.badge.zero { opacity: .45; }
table { width: 100%; border-collapse: collapse; }
thead th { background: #1f4e79; color: #fff; text-align: left; font-weight: 600; padding: 6px 8px;
           font-size: 12px; white-space: nowrap; }
tbody td { padding: 5px 8px; border-bottom: 1px solid #dfe4ea; vertical-align: top; }
tbody tr:nth-child(even) td { background: #f8fafc; }
td.num, th.num { text-align: right; white-space: nowrap; }
td.ip, td.mac, td.serial { white-space: nowrap; }
td.name { overflow-wrap: anywhere; min-width: 10em; }
td.error { white-space: pre-wrap; overflow-wrap: anywhere; color: #7b1f1f; min-width: 16em; }
td.error .code { display: block; color: #5a6470; font-size: 11px; margin-bottom: 1px; }
.none { color: #a0a8b0; }
.note { color: #5a6470; font-size: 11px; }
.arrow { color: #5a6470; }
.signoff { display: grid; grid-template-columns: repeat(3, 1fr); gap: 28px; margin-top: 34px; }
.signoff div { border-top: 1px solid #1d232a; padding-top: 4px; color: #5a6470; font-size: 11.5px; }
footer { margin-top: 18px; color: #8a939c; font-size: 11px; }
@page { size: A4 landscape; margin: 12mm; }
@media print {
  body { margin: 0; font-size: 10.5px; }
  code, .mono { font-size: 10px; }
  thead th { font-size: 10px; padding: 4px 6px; }
  tbody td { padding: 4px 6px; }
  .badge { font-size: 9.5px; }
  * { -webkit-print-color-adjust: exact; print-color-adjust: exact; }
  thead { display: table-header-group; }
  tr { break-inside: avoid; }
  .summary, header { break-after: avoid; }
}
)css";

// Builds the page as one string from top to bottom. Values from the report go through Html,
// HtmlOrDash or VersionCell on the way in; the pieces added without them are fixed words, numbers
// and formatted times.
QByteArray HtmlBytes(const RunReport& report)
{
    // Without a command the heading is just the tool's name, with no trailing space.
    const QString command = report.command.isEmpty() ? report.tool : report.tool + QLatin1Char(' ') + report.command;
    const QString date =
        report.started.isValid() ? report.started.toUTC().toString(QStringLiteral("yyyy-MM-dd")) : QString();
    QString h;
    h += QStringLiteral("<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
                        // Nothing from outside the page: no scripts, no fetches, styles inline only.
                        "<meta http-equiv=\"Content-Security-Policy\" content=\"default-src 'none'; "
                        "style-src 'unsafe-inline'\">\n"
                        "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n");
    // Html and not HtmlOrDash, because this is an attribute value: the dash comes wrapped in a
    // span, which has no place here. The title below holds plain text for the same reason.
    h += QStringLiteral("<meta name=\"generator\" content=\"%1 %2\">\n")
             .arg(Html(report.tool), Html(report.toolVersion));
    // The separator belongs to the date, so a run without a valid start time gets a title that
    // ends after the command.
    h += QStringLiteral("<title>Commissioning record \u2014 %1%2</title>\n")
             .arg(Html(command), date.isEmpty() ? QString() : QStringLiteral(" \u2014 ") + date);
    h += QStringLiteral("<style>") + QString::fromUtf8(HtmlStyle) + QStringLiteral("</style>\n</head>\n<body>\n");

    // Header: what was done, by which tool, when.
    h += QStringLiteral("<header>\n<div>\n<h1>Commissioning record: %1</h1>\n"
                        "<div class=\"subtitle\">KORVA Zelk devices \u2014 %2</div>\n</div>\n")
             .arg(Html(command), Html(report.command == QLatin1String("update")  ? QStringLiteral("firmware update")
                                      : report.command == QLatin1String("pload") ? QStringLiteral("peripheral load")
                                      : report.command == QLatin1String("lcd")   ? QStringLiteral("LCD panel picture")
                                      : report.command == QLatin1String("reset") ? QStringLiteral("factory reset")
                                                                                 : report.command));
    h += QStringLiteral("<div class=\"stamp\">%1 <b>%2</b><br>%3</div>\n</header>\n")
             .arg(Html(report.tool), HtmlOrDash(report.toolVersion), HumanUtc(report.started));

    h += QStringLiteral("<dl class=\"facts\">\n");
    h += QStringLiteral("<dt>Command</dt><dd><code>%1</code></dd>\n").arg(HtmlOrDash(report.commandLine));
    // The two source lines appear together or not at all. A command that sends nothing has
    // neither; when just one of the values is known, the other line shows a dash.
    if (!report.source.isEmpty() || !report.sourceSha256.isEmpty()) {
        h += QStringLiteral("<dt>Source</dt><dd>%1</dd>\n").arg(HtmlOrDash(report.source));
        h += QStringLiteral("<dt>SHA-256</dt><dd><code>%1</code></dd>\n").arg(HtmlOrDash(report.sourceSha256));
    }
    QString finished = HumanUtc(report.finished);
    // The length is given only when both ends are known. A run of 95,400 ms becomes 95.4 s and
    // reads "1 min 35 s". This is wall-clock time for the whole run, not the sum of the devices'
    // times.
    if (report.started.isValid() && report.finished.isValid())
        finished += QStringLiteral(" (%1)").arg(Duration(report.started.msecsTo(report.finished) / 1000.0));
    h += QStringLiteral("<dt>Started</dt><dd>%1</dd>\n<dt>Finished</dt><dd>%2</dd>\n</dl>\n")
             .arg(HumanUtc(report.started), finished);

    // Summary line: every result with its count.
    h += QStringLiteral("<div class=\"summary\"><span class=\"total\">%1</span>").arg(Html(ReportSummaryText(report)));
    // Results without a device keep their badge but get the extra class zero, which fades it. The
    // result's text is filled in last, so a percent sign in it cannot be mistaken for a marker
    // still to be filled.
    for (const auto& [result, count] : ResultCounts(report))
        h += QStringLiteral("<span class=\"badge %1%2\">%3 %4</span>")
                 .arg(ResultClass(result), count ? QString() : QStringLiteral(" zero"))
                 .arg(count)
                 .arg(Html(result));
    h += QStringLiteral("</div>\n");

    // Ten columns; the cells of each row below and the colspan of the empty-table row have to
    // follow when one is added or removed.
    h += QStringLiteral(
        "<table>\n<thead><tr><th class=\"num\">#</th><th>Address</th><th>MAC</th><th>Name</th><th>Serial</th>"
        "<th>Firmware before \u2192 after</th><th>Result</th><th class=\"num\">Time</th>"
        "<th class=\"num\">Attempts</th>"
        "<th>Error</th></tr></thead>\n<tbody>\n");
    int number = 0;
    for (const ReportRow& row : report.rows) {
        // The error cell starts with the code, when there is one, on a line of its own (its span
        // is a block), followed by the message with its line breaks kept.
        QString error;
        if (!row.code.isEmpty())
            error += QStringLiteral("<span class=\"code mono\">%1</span>").arg(Html(row.code));
        error += Html(row.error, true);
        // %1 stands twice, for the row's class and the badge's, and the first arg call fills both.
        // The first two calls insert only a fixed word and a number. The seven texts then go in
        // through one call, so a device name such as "A%7" stays as it is instead of drawing in
        // another cell's value.
        h += QStringLiteral("<tr class=\"%1\"><td class=\"num\">%2</td><td class=\"ip mono\">%3</td>"
                            "<td class=\"mac mono\">%4</td><td class=\"name\">%5</td><td class=\"serial mono\">%6</td>"
                            "<td class=\"version\">%7</td><td class=\"result\"><span class=\"badge %1\">%8</span></td>"
                            "<td class=\"num\">%9</td>")
                 .arg(ResultClass(row.result))
                 .arg(++number)
                 .arg(HtmlOrDash(row.ip), HtmlOrDash(row.mac), HtmlOrDash(row.name), HtmlOrDash(row.serial),
                      VersionCell(row), Html(row.result), Duration(row.seconds));
        // The error is filled in after the attempts, again so that markers inside its text are
        // left alone.
        h += QStringLiteral("<td class=\"num\">%1</td><td class=\"error\">%2</td></tr>\n").arg(row.attempts).arg(error);
    }
    // Keeps the table from looking cut off when the run had no devices.
    if (report.rows.isEmpty())
        h += QStringLiteral("<tr><td colspan=\"10\" class=\"none\">No devices.</td></tr>\n");
    h += QStringLiteral("</tbody>\n</table>\n");

    h += QStringLiteral("<div class=\"signoff\"><div>Commissioned by</div><div>Signature</div><div>Date</div></div>\n");
    // The finishing time stands for the time of writing; a report without one falls back to the
    // start, and to a dash when that is missing too.
    h += QStringLiteral("<footer>Written by %1 %2 on %3. Times are in UTC.</footer>\n</body>\n</html>\n")
             .arg(Html(report.tool), HtmlOrDash(report.toolVersion),
                  HumanUtc(report.finished.isValid() ? report.finished : report.started));
    return h.toUtf8();
}

} // namespace

ReportRow ReportRowOf(const DeviceResult& r)
{
    ReportRow row;
    row.ip = r.device;
    row.mac = r.facts.mac;
    row.name = r.facts.name;
    row.productCode = r.facts.productCode;
    row.serial = r.facts.serialNumber;
    row.versionBefore = r.facts.versionBefore;
    row.versionAfter = r.facts.versionAfter;
    row.result = ResultWord(r.outcome);
    // The condition is Ok or Skipped, since || binds tighter than the conditional operator. A
    // skipped device is explained by its error text alone, while a cancelled one does carry its
    // advice's code.
    row.code = r.Ok() || r.outcome == DeviceOutcome::Skipped ? QString() : r.advice.code;
    // The error text depends on the outcome. Done leaves it empty, and a cancelled device tells
    // what it was left with rather than an error. There is no default label, so a compiler can
    // warn when DeviceOutcome gains a value that is not handled here.
    switch (r.outcome) {
    case DeviceOutcome::Done: break;
    case DeviceOutcome::Skipped: row.error = r.error; break;
    case DeviceOutcome::Cancelled: row.error = LeftWithText(r.leftWith); break;
    case DeviceOutcome::TimedOut: row.error = r.error; break;
    case DeviceOutcome::Failed: {
        QString what = r.advice.what;
        // The advice starts a sentence here, hence the capital. The check comes first because an
        // empty string has no character 0.
        if (!what.isEmpty())
            what[0] = what[0].toUpper();
        // Advice "no answer" with the error "read timed out" gives "No answer." and, on the next
        // line, "read timed out". Without advice the job's own text stands alone, with no stray
        // full stop.
        row.error = what.isEmpty() ? r.error : what + QStringLiteral(".\r\n") + r.error;
        break;
    }
    }
    row.seconds = r.seconds;
    row.attempts = r.attempts;
    // True once the activation was requested; it does not say that the device came back with the
    // new firmware.
    row.activated = r.activationRequested;
    return row;
}

std::optional<ReportFormat> ReportFormatFor(const QString& path)
{
    // The folder part goes first, so that a dot in a folder name is not taken for the extension:
    // out.json/report has none.
    const QString name = path.mid(path.lastIndexOf(QLatin1Char('/')) + 1);
    const qsizetype dot = name.lastIndexOf(QLatin1Char('.'));
    // The dot must not be the first character: a file named just ".csv" has no extension here.
    // Only the last dot counts, so site.2.CSV gives csv.
    const QString extension = dot > 0 ? name.mid(dot + 1).toLower() : QString();
    if (extension == QLatin1String("csv"))
        return ReportFormat::Csv;
    if (extension == QLatin1String("json"))
        return ReportFormat::Json;
    if (extension == QLatin1String("html") || extension == QLatin1String("htm"))
        return ReportFormat::Html;
    return std::nullopt;
}

QString ReportSummaryText(const RunReport& report)
{
    QStringList parts;
    // Skips the zeros that ResultCounts puts in for the known results. Three rows with ok, ok and
    // failed give "3 devices: 2 ok, 1 failed".
    for (const auto& [result, count] : ResultCounts(report))
        if (count)
            parts.append(QStringLiteral("%1 %2").arg(count).arg(result));
    const QString devices =
        report.rows.size() == 1 ? QStringLiteral("1 device") : QStringLiteral("%1 devices").arg(report.rows.size());
    // Without rows there are no parts, and the text is "0 devices" with no colon after it.
    return parts.isEmpty() ? devices : devices + QStringLiteral(": ") + parts.join(QStringLiteral(", "));
}

QByteArray RunReportBytes(ReportFormat format, const RunReport& report)
{
    switch (format) {
    case ReportFormat::Csv: return CsvBytes(report);
    case ReportFormat::Json: return JsonBytes(report);
    case ReportFormat::Html: return HtmlBytes(report);
    }
    // Reached only by a value outside the enumeration; each of the three formats returns above.
    return {};
}

void WriteRunReport(const QString& where, const QString& path, const RunReport& report)
{
    // The name is checked before any bytes are built, so an unusable extension throws without a
    // file being started. The path is passed through VisibleLine for the message only; the file is
    // written to the path as given.
    const std::optional<ReportFormat> format = ReportFormatFor(path);
    if (!format)
        throw CException(QStringLiteral("%1: \"%2\": the file name's extension chooses the report's format; "
                                        "name it .csv, .json or .html")
                             .arg(where, VisibleLine(path)),
                         ErrorKind::BadInput);
    WriteOutputFile(where, path, RunReportBytes(*format, report));
}
