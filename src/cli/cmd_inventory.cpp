// zelkctl inventory: what is on the site. Every device's identity read over its
// channel, many at once, as a table, one JSON document or CSV.
#include "Cli.h"
#include "CliBatch.h"
#include "CliInterrupt.h"

#include "commission/Inventory.h"
#include "commission/Targets.h"
#include "common/CException.h"
#include "common/DisplayText.h"
#include "dgcm/DiscoveryList.h"

#include <QCommandLineParser>
#include <QJsonArray>
#include <QJsonObject>
#include <QMap>

#include <algorithm>

namespace {

// A human table fits this many columns when the texts allow it.
constexpr int TableWidth = 80;
// Goes to the parser as the default of --parallel, so an absent option passes through
// ParseParallel like a typed one. The help spells the same number out and has to change with it.
constexpr int DefaultParallel = 32;

// Describes the keys JsonOf and PrintCsv write, the mark PrintTable sets and the exit codes
// RunInventory returns, so a change to one of these functions needs its counterpart here.
const QString Help =
    QStringLiteral("Usage: zelkctl inventory [IP...] [--ip ADDRESS]... [--targets FILE] [options]\n"
                   "       zelkctl inventory [--to ADDRESS]... [--all-products] [options]\n\n"
                   "Lists the devices with what each says about itself over its channel: address,\n"
                   "MAC address, name, product code, firmware version and serial number, one row a\n"
                   "device, in the numerical order of the addresses. The devices are read many at a\n"
                   "time; the device is not changed (the connection only reads its properties).\n\n"
                   "Devices: IP arguments, --ip and --targets; without any, a discovery search (as\n"
                   "\"zelkctl discover\" makes it) finds them.\n"
                   "  --ip ADDRESS          a device (repeatable)\n"
                   "  --targets FILE        one address a line ('#' starts a comment), or JSON: what\n"
                   "                        \"zelkctl inventory --json\" or \"zelkctl discover --json\"\n"
                   "                        write, or a list of addresses\n"
                   "  --to ADDRESS          search by sending to this address instead of every\n"
                   "                        adapter's broadcast address (repeatable; for\n"
                   "                        simulated devices on loopback: 127.255.255.255)\n"
                   "  --all-products        also list the devices of other products that answer the\n"
                   "                        search (without it they are left out and named in a\n"
                   "                        warning). Devices given by address are always listed.\n\n"
                   "Output (stdout): a table, with warnings and the devices that did not answer\n"
                   "following on stderr; or\n"
                   "  --json                one JSON document: {\"schema\":1, \"command\":\"inventory\",\n"
                   "                        \"devices\":[{ip, mac, name, productCode, firmwareVersion,\n"
                   "                        serialNumber, ok, and for a failure error and code}],\n"
                   "                        \"warnings\":[{code, text}]}\n"
                   "  --csv                 a header line and one line a device, the JSON keys as\n"
                   "                        columns; a text a spreadsheet would take for a formula\n"
                   "                        starts with ' (control characters are shown as escapes)\n\n"
                   "  --parallel N          devices read at the same time (default 32)\n"
                   "  --job-timeout S       give up on a device that takes longer than S seconds\n"
                   "                        (default: no limit beyond the connection's own timeouts)\n\n"
                   "Warnings (code in the JSON): \"duplicate-address\" two devices answered the search\n"
                   "with one address; \"duplicate-mac\" two devices report one MAC address;\n"
                   "\"other-product\" a listed device is not of product QXTRPMLV0815 (marked * in the\n"
                   "table; --targets leaves it out); \"other-product-left-out\", \"bad-address\" and\n"
                   "\"search-incomplete\" for answers of the search that are not listed.\n\n"
                   "Exit code 0 when every device answered (warnings do not change it), 1 when any\n"
                   "did not (all rows are printed first), 5 when those were all busy with another\n"
                   "job on this PC, 130 after Ctrl-C.\n\n"
                   "Examples:\n"
                   "  zelkctl inventory\n"
                   "  zelkctl inventory --to 192.168.10.255 --json > site.json\n"
                   "  zelkctl update --targets site.json firmware.zip\n"
                   "  zelkctl inventory 10.0.0.21 10.0.0.22 --csv > site.csv\n"
                   "  zelkctl inventory --targets site.json --parallel 8\n");

// Adds a failure's display texts to what ReadInventory returns. JSON and CSV use full, the table
// uses brief; RowOf fills both, so the printers need not know the kinds of error.
struct Row : InventoryRow
{
    QString full;  // for a failure: the error and its causes, one a line
    QString brief; // for a failure: the table's short form
};

// Only 1 takes the singular: 1 gives "1 device", 0 gives "0 devices".
QString Count(qsizetype n, const char* one, const char* many)
{
    return QStringLiteral("%1 %2").arg(n).arg(QString::fromLatin1(n == 1 ? one : many));
}

// The text on one line: line breaks shown as " | ", control characters escaped.
QString OneLine(QString text)
{
    // The pair \r\n goes first; if the single \n were replaced before it, each \r would be left
    // over for VisibleLine. So "refused\r\ntry later" becomes "refused | try later".
    text.replace(QLatin1String("\r\n"), QLatin1String(" | ")).replace(QLatin1Char('\n'), QLatin1String(" | "));
    return VisibleLine(text);
}

// The short text of a failure depends first on the outcome and, when that is neither done,
// cancelled nor timed out, on the kind of error. A device that is done keeps an empty brief.
Row RowOf(const InventoryRow& r)
{
    Row row;
    // Assigns the base part only; full and brief are still empty after it.
    static_cast<InventoryRow&>(row) = r;
    row.full = (QStringList{r.error} + r.causes).join(QLatin1Char('\n'));
    switch (r.outcome) {
    case DeviceOutcome::Done: break;
    // Replaces the full text as well, so the error and causes joined above do not show for a
    // device that was merely stopped.
    case DeviceOutcome::Cancelled: row.full = row.brief = QStringLiteral("cancelled"); break;
    case DeviceOutcome::TimedOut: row.brief = QStringLiteral("TIMEOUT: no answer within --job-timeout"); break;
    default:
        switch (r.kind) {
        // These four kinds share one wording, and just the last line of the error is kept: "No
        // connection\nConnection refused" gives "FAILED: cannot connect: Connection refused".
        // split returns at least one element, so last() is valid even for an empty error.
        case ErrorKind::ConnectRefused:
        case ErrorKind::ConnectTimeout:
        case ErrorKind::Unreachable:
        case ErrorKind::ConnectFailed:
            // The connection's text ends with the system's reason.
            row.brief =
                QStringLiteral("FAILED: cannot connect: ") + OneLine(r.error.split(QLatin1Char('\n')).last().trimmed());
            break;
        default: row.brief = QStringLiteral("FAILED: ") + OneLine(r.error);
        }
    }
    return row;
}

// The first seven keys are written for each device; error and code are there only when ok is
// false. The error is the full text with its causes, not the table's short form.
QJsonObject JsonOf(const Row& row)
{
    QJsonObject o{{"ip", row.ip},
                  {"mac", row.mac},
                  {"name", row.name},
                  {"productCode", row.productCode},
                  {"firmwareVersion", row.firmwareVersion},
                  {"serialNumber", row.serialNumber},
                  {"ok", row.Ok()}};
    if (!row.Ok()) {
        o.insert("error", row.full);
        o.insert("code", row.advice.code);
    }
    return o;
}

// One CSV field: quoted when it holds a separator or a quote; a text a spreadsheet
// would run as a formula gets a leading '.
QString CsvField(QString text)
{
    // The order of the steps matters. Line breaks go first, so they need no quoting; the
    // apostrophe comes before the quoting and so ends up inside it: =1+1,2 becomes "'=1+1,2". A
    // quote in the text is doubled: a"b becomes "a""b".
    text = OneLine(text);
    static const QString formulaStarts = QStringLiteral("=+-@\t\r");
    // The test for empty protects front(). Only the first character is looked at, so a plain -5
    // gets the apostrophe too.
    if (!text.isEmpty() && formulaStarts.contains(text.front()))
        text.prepend(QLatin1Char('\''));
    if (text.contains(QLatin1Char(',')) || text.contains(QLatin1Char('"')))
        text = QLatin1Char('"') + text.replace(QLatin1Char('"'), QLatin1String("\"\"")) + QLatin1Char('"');
    return text;
}

void PrintCsv(const QList<Row>& rows)
{
    cli::Out(QStringLiteral("ip,mac,name,productCode,firmwareVersion,serialNumber,ok,error,code"));
    for (const Row& row : rows) {
        // The order has to match the header line, as nothing else ties the two together. row.full
        // may span several lines, which CsvField joins so that a device stays one record.
        QStringList fields{row.ip,
                           row.mac,
                           row.name,
                           row.productCode,
                           row.firmwareVersion,
                           row.serialNumber,
                           row.Ok() ? QStringLiteral("true") : QStringLiteral("false"),
                           row.full,
                           row.advice.code};
        for (QString& f : fields)
            f = CsvField(f);
        cli::Out(fields.join(QLatin1Char(',')));
    }
}

// Works in three passes: rows become cells, the columns are measured over the cells, then the
// lines are printed. Escaping and the product mark come before the measuring, because they add to
// the width.
void PrintTable(const QList<Row>& rows)
{
    const QStringList header{QStringLiteral("ADDRESS"), QStringLiteral("MAC"),      QStringLiteral("NAME"),
                             QStringLiteral("PRODUCT"), QStringLiteral("FIRMWARE"), QStringLiteral("SERIAL")};
    constexpr int NameColumn = 2;
    bool otherProduct = false;
    QList<QStringList> cells;
    for (const Row& row : rows) {
        // A failed device gets two cells instead of six, and the cell count later tells the two
        // sorts of row apart: the message of a two-cell row does not widen a column and is never
        // cut.
        if (!row.Ok()) {
            cells << QStringList{row.ip, row.brief};
            continue;
        }
        QString product = VisibleLine(row.productCode);
        if (row.productCode != ZelkProductCode) {
            product += QStringLiteral(" *");
            otherProduct = true;
        }
        cells << QStringList{row.ip,
                             VisibleLine(row.mac),
                             VisibleLine(row.name),
                             product,
                             VisibleLine(row.firmwareVersion),
                             VisibleLine(row.serialNumber)};
    }
    QList<qsizetype> widths;
    for (const QString& h : header)
        widths << h.size();
    for (const QStringList& c : cells)
        if (c.size() == header.size())
            for (qsizetype i = 0; i < c.size(); ++i)
                widths[i] = std::max(widths[i], c[i].size());
    // The address column also holds the failed rows' addresses.
    for (const QStringList& c : cells)
        widths[0] = std::max(widths[0], c[0].size());
    // Too wide for the terminal: the name gives way, down to a few characters.
    qsizetype total = 2 * (widths.size() - 1);
    for (qsizetype w : widths)
        total += w;
    // With widths 15, 17, 30, 12, 8 and 10 and five gaps of two the total is 102, which is 22 too
    // many, so the name column goes from 30 to 8. Its floor is 7, the header's four characters and
    // three more; a table that would need less stays wider than TableWidth.
    if (total > TableWidth)
        widths[NameColumn] =
            std::max<qsizetype>(header[NameColumn].size() + 3, widths[NameColumn] - (total - TableWidth));

    const auto line = [&](const QStringList& c) {
        QString text;
        for (qsizetype i = 0; i < c.size(); ++i) {
            QString cell = c[i];
            const bool last = i + 1 == c.size();
            // The dots count towards the width: at width 8 a longer name keeps its first five
            // characters. The other columns are as wide as their widest cell, so this cuts names
            // only.
            if (c.size() == header.size() && cell.size() > widths[i])
                cell = cell.left(widths[i] - 3) + QStringLiteral("...");
            text += last ? cell : cell.leftJustified(widths[i]) + QStringLiteral("  ");
        }
        return text;
    };
    cli::Out(line(header));
    for (const QStringList& c : cells)
        cli::Out(line(c));
    if (otherProduct)
        cli::Out(QStringLiteral("* not a Zelk: another product than %1").arg(ZelkProductCode));
}

// Settles the arguments, gets the devices from a search or from the command line, reads them, then
// prints rows and warnings in the chosen format. A device that failed is a row like the others and
// shows in the exit code at the end.
int RunInventory(const QStringList& args)
{
    QCommandLineParser parser;
    parser.addOption({QStringLiteral("ip"), QString(), QStringLiteral("address")});
    parser.addOption({QStringLiteral("targets"), QString(), QStringLiteral("file")});
    parser.addOption({QStringLiteral("to"), QString(), QStringLiteral("address")});
    parser.addOption({QStringLiteral("all-products"), QString()});
    parser.addOption({QStringLiteral("json"), QString()});
    parser.addOption({QStringLiteral("csv"), QString()});
    parser.addOption({QStringLiteral("parallel"), QString(), QStringLiteral("n"), QString::number(DefaultParallel)});
    parser.addOption({QStringLiteral("job-timeout"), QString(), QStringLiteral("seconds")});
    if (!cli::ParseArguments(parser, QStringLiteral("inventory"), args, Help))
        return cli::ExitOk;

    const bool json = parser.isSet(QStringLiteral("json"));
    const bool csv = parser.isSet(QStringLiteral("csv"));
    if (json && csv)
        throw cli::UsageError{QStringLiteral("give --json or --csv, not both")};
    const int parallel = cli::ParseParallel(parser.value(QStringLiteral("parallel")));
    std::chrono::seconds jobTimeout{0};
    if (parser.isSet(QStringLiteral("job-timeout")))
        jobTimeout = cli::ParseJobTimeout(parser.value(QStringLiteral("job-timeout")));
    // Naming an option is enough to rule the search out: a targets file that lists nothing does
    // not turn into a search of the network.
    const bool search = parser.positionalArguments().isEmpty() && !parser.isSet(QStringLiteral("ip"))
                        && !parser.isSet(QStringLiteral("targets"));
    // Refused rather than ignored, since neither option has an effect on a given list.
    for (const char* option : {"to", "all-products"})
        if (!search && parser.isSet(QString::fromLatin1(option)))
            throw cli::UsageError{QStringLiteral("--%1 belongs to the discovery search, which is made only when no "
                                                 "device is given")
                                      .arg(QString::fromLatin1(option))};

    QList<SiteWarning> warnings;
    QStringList devices;
    if (search) {
        // Stands outside the try, so whatever it throws over the --to values goes on to the caller
        // and is not printed as a failed search.
        const QStringList destinations = DiscoveryDestinations(parser.values(QStringLiteral("to")));
        try {
            const SiteSearch site = SearchSite(destinations, parser.isSet(QStringLiteral("all-products")));
            devices = site.devices;
            warnings = site.warnings;
        } catch (const CException&) {
            // The search's text, then its causes: the device whose answer spoilt it.
            for (const QString& line : ExceptionChain(std::current_exception()))
                cli::Err(line);
            return cli::ExitFailed;
        }
        // Finding nothing is a warning, not a failure: rows stays empty, no device counts as
        // failed, and the exit code is ExitOk.
        if (devices.isEmpty())
            warnings << SiteWarning{QStringLiteral("no-devices"),
                                    QStringLiteral("No Zelk device answered the search.")};
    } else {
        devices = cli::CommandTargets(parser.positionalArguments(), parser.values(QStringLiteral("ip")),
                                      parser.value(QStringLiteral("targets")));
        std::stable_sort(devices.begin(), devices.end(), AddressLess);
    }

    QList<Row> rows;
    if (!devices.isEmpty()) {
        // Nothing but the result is shown: the table, JSON or CSV says it all.
        BatchSettings settings;
        settings.parallel = cli::CapParallelByOpenFiles(parallel, devices.size());
        settings.jobTimeout = jobTimeout;
        settings.lockHolder = QStringLiteral("zelkctl inventory");
        IRunObserver quiet;
        // Lives as long as the read, which its token can stop. Cancelled devices are rows too, so
        // what was read before a Ctrl-C is still printed.
        const cli::InterruptWatch interrupt;
        for (const InventoryRow& r : ReadInventory(devices, settings, quiet, interrupt.Token()))
            rows << RowOf(r);
    }
    // InventoryWarnings takes plain rows, so the copy drops full and brief. Warnings of the search
    // stay in front of these.
    warnings << InventoryWarnings(QList<InventoryRow>(rows.begin(), rows.end()));

    QStringList failed;
    bool cancelled = false;
    bool onlyBusy = true; // every device that did not answer was another job's
    for (const Row& row : rows) {
        cancelled = cancelled || row.outcome == DeviceOutcome::Cancelled;
        // A cancelled device is neither named in the advice to read again nor able to clear
        // onlyBusy.
        if (!row.Ok() && row.outcome != DeviceOutcome::Cancelled) {
            failed << row.ip;
            onlyBusy = onlyBusy && row.kind == ErrorKind::DeviceBusy;
        }
    }

    if (json) {
        QJsonArray deviceArray, warningArray;
        for (const Row& row : rows)
            deviceArray.append(JsonOf(row));
        for (const SiteWarning& w : warnings)
            warningArray.append(QJsonObject{{"code", w.code}, {"text", w.text}});
        cli::OutJson(
            QJsonObject{{"schema", 1}, {"command", "inventory"}, {"devices", deviceArray}, {"warnings", warningArray}});
    } else {
        // Without rows the table is left out altogether, while CSV still gets its header line.
        if (csv)
            PrintCsv(rows);
        else if (!rows.isEmpty())
            PrintTable(rows);
        for (const SiteWarning& w : warnings)
            cli::Err(QStringLiteral("Warning: ") + w.text);
        // The number fills %1 in a call of its own; the three texts then go in together, so a %
        // sign in one cannot be taken for a placeholder.
        if (!failed.isEmpty())
            cli::Err(QStringLiteral("%1 of %2 did not answer: %3. Check their power and network connection, "
                                    "then read them again: zelkctl inventory %4")
                         .arg(failed.size())
                         .arg(Count(rows.size(), "device", "devices"), failed.join(QStringLiteral(", ")),
                              failed.join(QLatin1Char(' '))));
        if (cancelled)
            cli::Err(QStringLiteral("cancelled"));
    }
    // Cancelling outranks failures. onlyBusy starts out true and says something only when failed
    // is not empty, which the test before it ensures. One busy and one unreachable device give
    // ExitFailed.
    return cancelled          ? cli::ExitCancelled
           : failed.isEmpty() ? cli::ExitOk
           : onlyBusy         ? cli::ExitDeviceBusy
                              : cli::ExitFailed;
}

const cli::Registrar inventoryRegistrar("inventory", "list devices with their MAC, name, product, firmware and serial",
                                        RunInventory);

} // namespace
