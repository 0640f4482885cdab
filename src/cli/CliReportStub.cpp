// Temporary: replaced by the report writer.
#include "CliReport.h"
#include "Cli.h"
namespace cli {
ReportFormat ReportFormatFor(const QString&) { return ReportFormat::Csv; }
QByteArray RunReportBytes(ReportFormat, const RunReport&) { return {}; }
void WriteRunReport(const QString&, const RunReport&) {}
}
