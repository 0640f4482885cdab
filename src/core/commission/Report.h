#pragma once

#include <QByteArray>
#include <QDateTime>
#include <QList>
#include <QString>

#include <optional>

// The hand-over report of a site run: one row per device with what
// it was before and after, written as CSV, JSON or a self-contained HTML page.
enum class ReportFormat
{
    Csv,
    Json,
    Html,
};

// The format named by the file's extension (".csv", ".json", ".html" or ".htm", any
// letter case); none for any other name.
std::optional<ReportFormat> ReportFormatFor(const QString& path);

struct ReportRow
{
    QString ip;
    QString mac; // empty when the device never answered
    QString name;
    QString productCode;
    QString serial;
    QString versionBefore; // firmware version read before the job, empty when unknown
    QString versionAfter;  // read again after an activation, empty when not read
    QString result;        // "ok", "failed", "timeout", "cancelled", "skipped"
    QString error;         // the full error text (line breaks kept), empty when ok
    QString code;          // the error's stable code, empty when ok
    double seconds = 0;
    int attempts = 1;
    bool activated = false; // the device was asked to activate new firmware
};

struct RunReport
{
    QString tool = QStringLiteral("zelkctl"); // the program that ran the jobs
    QString command;                          // "update", "pload", "lcd", "reset"
    QString commandLine;                      // the command as given, for the record
    QString source;                           // the file, package or picture sent; empty for reset
    QString sourceSha256;                     // of the source's bytes, lower-case hex; empty when none
    QString toolVersion;
    QDateTime started;  // UTC
    QDateTime finished; // UTC
    QList<ReportRow> rows;
};

struct DeviceResult;
// The row of a device's result: what is known of it, its result and code, and for
// a failure the error as the technician reads it: what happened in plain words,
// then the job's own text; for a cancelled device what it was left with.
ReportRow ReportRowOf(const DeviceResult& result);

// The run in one line: "12 devices: 10 ok, 1 failed, 1 skipped" (the results with
// at least one device, ok, failed, timeout, cancelled, skipped first).
QString ReportSummaryText(const RunReport& report);

// The report's bytes in the given format.
QByteArray RunReportBytes(ReportFormat format, const RunReport& report);

// Writes the report to path in the format of its extension, through a temporary file
// renamed into place (WriteOutputFile). Throws CException, with where as its prefix,
// when the name has no report extension (kind BadInput) or the file cannot be written.
void WriteRunReport(const QString& where, const QString& path, const RunReport& report);
