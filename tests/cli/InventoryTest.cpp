// zelkctl inventory against zelk-sim: the rows in every output form, the warnings,
// a device that does not answer, the discovery search, and inventory JSON taken back
// as --targets.
#include "SimProcess.h"
#include "ZelkctlRun.h"

#include <QDir>
#include <QJsonArray>

#include <gtest/gtest.h>

using namespace clitest;

namespace {

// One row of the inventory in a form that does not depend on the output: the JSON, CSV and table
// checks each turn their text into a Device and compare it with the same expected list.
struct Device
{
    QString ip, mac, name, productCode, firmwareVersion, serialNumber;
    // A device that answered is the usual case, so Expected leaves this out; only the row for the
    // absent device passes false.
    bool ok = true;
    bool operator==(const Device&) const = default;
};

// GoogleTest finds this operator through the type's namespace and uses it to print both sides of a
// failed comparison. The name is quoted so that spaces at its ends can be seen.
std::ostream& operator<<(std::ostream& os, const Device& d)
{
    return os << '{' << d.ip.toStdString() << ' ' << d.mac.toStdString() << " \"" << d.name.toStdString() << "\" "
              << d.productCode.toStdString() << ' ' << d.firmwareVersion.toStdString() << ' '
              << d.serialNumber.toStdString() << (d.ok ? " ok" : " FAILED") << '}';
}

QString MacOf(int n)
{
    // The number is written in decimal digits, so device 10 ends in :10, not :0A.
    return QStringLiteral("02:00:00:00:00:%1").arg(n, 2, 10, QLatin1Char('0'));
}

QString SerialOf(int n)
{
    // The number is written in hexadecimal, and arg gives lower-case digits, hence toUpper: device
    // 11 has the serial number 00:AB:00:0B.
    return QStringLiteral("00:AB:00:%1").arg(n, 2, 16, QLatin1Char('0')).toUpper();
}

// Eleven devices (in text order 127.x.y.10 and .11 would come before .2), whose names
// test the output forms: a formula, a separator and quotes, a control character, one
// too long for an 80-column table. Device 5 is of another product; devices 3 and 4
// report one MAC.
const QString Names[12] = {{},
                           "Unit 1",
                           "=HYPERLINK(\"x\")",
                           "Unit 3",
                           "Unit 4",
                           "Meter",
                           "Rack \"B\", left",
                           "Unit 7",
                           QStringLiteral("Bad\x1b[31mRed"),
                           "North wing, second floor, cabinet 12 panel",
                           "Unit 10",
                           "Unit 11"};

QStringList SimArgs()
{
    QStringList args{"--set", "5:product=OTHER0001", "--set", "9:firmware=3.9.1"};
    // The name is put in by the last arg call on its string, so a percent sign in it would not be
    // taken for a place marker. Device 4 is given device 3's MAC, which makes the duplicate that
    // the warnings must report.
    for (int n = 1; n <= 11; ++n)
        args << "--set" << QStringLiteral("%1:mac=%2").arg(n).arg(MacOf(n == 4 ? 3 : n)) << "--set"
             << QStringLiteral("%1:name=%2").arg(n).arg(Names[n]) << "--set"
             << QStringLiteral("%1:serial=%2").arg(n).arg(SerialOf(n));
    return args;
}

QList<Device> Expected(const SimProcess& sim, const QList<int>& devices)
{
    QList<Device> expected;
    // The exceptions for devices 4, 5 and 9 repeat those in SimArgs and must be changed with them.
    // The other product codes and firmware versions are the ones the simulator reports when none
    // is set.
    for (int n : devices)
        expected << Device{sim.Address(n),
                           MacOf(n == 4 ? 3 : n),
                           Names[n],
                           n == 5 ? "OTHER0001" : "QXTRPMLV0815",
                           n == 9 ? "3.9.1" : "3.8.0",
                           SerialOf(n)};
    return expected;
}

QJsonObject Document(const Outcome& run)
{
    // ASSERT cannot be used in a function that returns a value. With output that is not a JSON
    // object, doc.object() is empty, so the checks below fail without a crash.
    EXPECT_EQ(run.Lines().size(), 1) << run.out.toStdString();
    const QJsonDocument doc = QJsonDocument::fromJson(run.out.toUtf8());
    EXPECT_TRUE(doc.isObject()) << run.out.toStdString();
    EXPECT_EQ(doc.object().value("schema").toInt(), 1);
    EXPECT_EQ(doc.object().value("command").toString(), "inventory");
    return doc.object();
}

QList<Device> JsonDevices(const QJsonObject& doc)
{
    QList<Device> devices;
    for (const QJsonValue& v : doc.value("devices").toArray()) {
        const QJsonObject o = v.toObject();
        devices << Device{o.value("ip").toString(),
                          o.value("mac").toString(),
                          o.value("name").toString(),
                          o.value("productCode").toString(),
                          o.value("firmwareVersion").toString(),
                          o.value("serialNumber").toString(),
                          o.value("ok").toBool()};
        EXPECT_EQ(o.contains("error"), !o.value("ok").toBool()) << v.toString().toStdString();
    }
    return devices;
}

QStringList WarningCodes(const QJsonObject& doc)
{
    // The codes keep the order of the document, and the tests compare that order too.
    QStringList codes;
    for (const QJsonValue& w : doc.value("warnings").toArray())
        codes << w.toObject().value("code").toString();
    return codes;
}

// RFC 4180 records (no line breaks inside fields here: the command escapes them).
QList<QStringList> ParseCsv(const QString& text)
{
    QList<QStringList> records;
    for (const QString& line : text.split('\n', Qt::SkipEmptyParts)) {
        // Starting with one empty field and adding another at each separator keeps empty fields:
        // "a,,b," gives four, the last one empty.
        QStringList fields{QString()};
        bool quoted = false;
        for (qsizetype i = 0; i < line.size(); ++i) {
            const QChar c = line[i];
            // A doubled quote inside a quoted field stands for one quote character, so it must be
            // tested before the single quote that ends the field. The text "Rack ""B"", left"
            // becomes the one field Rack "B", left, whose comma does not split it because quoted
            // is still true.
            if (quoted && c == '"' && i + 1 < line.size() && line[i + 1] == '"') {
                fields.last() += c;
                ++i;
            } else if (c == '"')
                quoted = !quoted;
            else if (c == ',' && !quoted)
                fields << QString();
            else
                fields.last() += c;
        }
        records << fields;
    }
    return records;
}

TEST(ZelkctlInventory, EveryOutputFormListsTheDevicesInAddressOrderWithTheirWarnings)
{
    SimProcess sim(11, SimArgs());
    // Given out of order; device 12 does not exist (nothing listens there).
    QStringList addresses;
    for (int n : {11, 2, 12, 10, 1, 3, 4, 5, 6, 7, 8, 9})
        addresses << sim.Address(n);
    QList<Device> expected = Expected(sim, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11});
    expected << Device{sim.Address(12), {}, {}, {}, {}, {}, false};

    // JSON: the texts as the devices sent them.
    const Outcome json = Zelkctl(QStringList{"inventory", "--json"} + addresses);
    EXPECT_EQ(json.exitCode, 1) << json.err.toStdString();
    EXPECT_EQ(json.err, QString());
    const QJsonObject doc = Document(json);
    EXPECT_EQ(JsonDevices(doc), expected);
    const QJsonObject failed = doc.value("devices").toArray().last().toObject();
    EXPECT_EQ(failed.value("code").toString(), "connect-refused");
    EXPECT_TRUE(failed.value("error").toString().startsWith("CEncryptedZelk::Open:"))
        << failed.value("error").toString().toStdString();
    EXPECT_EQ(WarningCodes(doc), (QStringList{"other-product", "duplicate-mac"}));
    const QString warnings = QJsonDocument(doc.value("warnings").toArray()).toJson();
    EXPECT_TRUE(warnings.contains(sim.Address(5)) && warnings.contains(sim.Address(3) + ", " + sim.Address(4)))
        << warnings.toStdString();

    // CSV: a spreadsheet must not run a name as a formula, and a control character is
    // shown, not written.
    const Outcome csv = Zelkctl(QStringList{"inventory", "--csv"} + addresses);
    EXPECT_EQ(csv.exitCode, 1);
    const QList<QStringList> records = ParseCsv(csv.out);
    ASSERT_EQ(records.size(), expected.size() + 1) << csv.out.toStdString();
    EXPECT_EQ(records[0].join(','), "ip,mac,name,productCode,firmwareVersion,serialNumber,ok,error,code");
    for (qsizetype i = 0; i < expected.size(); ++i) {
        Device e = expected[i];
        if (e.name.startsWith('='))
            e.name.prepend('\'');
        e.name.replace(QChar(0x1b), "\\x1b");
        const QStringList& f = records[i + 1];
        ASSERT_EQ(f.size(), 9) << f.join('|').toStdString();
        EXPECT_EQ((Device{f[0], f[1], f[2], f[3], f[4], f[5], f[6] == "true"}), e);
        EXPECT_EQ(f[8].isEmpty(), e.ok);
    }

    // The table: columns found from the header, lines within 80 columns, the long
    // name cut short, the other product marked; warnings and the advice on stderr.
    const Outcome table = Zelkctl(QStringList{"inventory"} + addresses);
    EXPECT_EQ(table.exitCode, 1);
    const QStringList lines = table.Lines();
    ASSERT_EQ(lines.size(), expected.size() + 2) << table.out.toStdString();
    const QString header = lines[0];
    QList<qsizetype> starts;
    for (const char* h : {"ADDRESS", "MAC", "NAME", "PRODUCT", "FIRMWARE", "SERIAL"})
        starts << header.indexOf(QLatin1String(h));
    for (qsizetype i = 0; i < expected.size(); ++i) {
        const QString& line = lines[i + 1];
        EXPECT_LE(line.size(), 80) << line.toStdString();
        const Device& e = expected[i];
        if (!e.ok) {
            EXPECT_TRUE(line.startsWith(e.ip + "  ") && line.contains("FAILED: cannot connect: "))
                << line.toStdString();
            continue;
        }
        QStringList cells;
        for (qsizetype c = 0; c < starts.size(); ++c)
            cells << line.mid(starts[c], c + 1 < starts.size() ? starts[c + 1] - starts[c] : -1).trimmed();
        Device shown{cells[0], cells[1], cells[2], cells[3], cells[4], cells[5], true};
        Device want = e;
        want.name.replace(QChar(0x1b), "\\x1b");
        if (want.productCode != "QXTRPMLV0815")
            want.productCode += " *";
        if (shown.name.endsWith("...") && want.name.startsWith(shown.name.chopped(3)))
            want.name = shown.name;
        EXPECT_EQ(shown, want) << line.toStdString();
    }
    EXPECT_EQ(lines.last(), "* not a Zelk: another product than QXTRPMLV0815");
    EXPECT_TRUE(table.err.contains("Warning: " + sim.Address(5) + " is of product \"OTHER0001\""))
        << table.err.toStdString();
    EXPECT_TRUE(table.err.contains("1 of 12 devices did not answer: " + sim.Address(12))) << table.err.toStdString();
    EXPECT_TRUE(table.err.endsWith("zelkctl inventory " + sim.Address(12) + "\n")) << table.err.toStdString();

    // The JSON taken back as --targets: every device but the other product's, the one
    // that did not answer included.
    const QString inventoryFile = WriteFile(QDir(sim.TempDir()).filePath("site.json"), json.out.toUtf8());
    const Outcome again = Zelkctl({"inventory", "--targets", inventoryFile, "--json"});
    EXPECT_EQ(again.exitCode, 1);
    QList<Device> kept = expected;
    kept.removeAt(4);
    EXPECT_EQ(JsonDevices(Document(again)), kept);
    EXPECT_EQ(again.err, QStringLiteral("zelkctl: %1: left out 1 device of another product than QXTRPMLV0815: %2 "
                                        "(OTHER0001).\n")
                             .arg(inventoryFile, sim.Address(5)));
}

// What the search brings: one device answering twice is one device; a second device
// claiming an address already answered for is warned about; other products are left
// out unless asked for.
TEST(ZelkctlInventory, TheSearchWarnsOfDuplicateAddressesAndOtherProducts)
{
    SimProcess probe(1); // only to learn the address range before the real run
    const QString ip2 = probe.Address(2);
    probe.Stop();
    // Device 4 answers in device 2's name with its own MAC.
    const QString impostor =
        QStringLiteral("{\"type\":\"dgcm\",\"ver\":1,\"id\":9,\"replyid\":1,\"cat\":\"discovery\",\"cmd\":\"present\","
                       "\"data\":[\"02:00:00:00:00:44\",\"KORVA Zelk\",\"%1\",\"255.255.255.0\",\"0.0.0.0\",\"1\","
                       "\"QXTRPMLV0815\",\"3.8.0\",\"00:00:00:00\",\"Copy\"]}\r\n")
            .arg(ip2);
    SimProcess sim(
        probe.Address(1), 4,
        {"--set", "3:product=OTHER0001", "--fault", "1:twice@find_all", "--fault", "4:reply@find_all=" + impostor});

    struct Case
    {
        QStringList extra;
        QList<int> devices;
        QStringList warnings;
    };
    const Case cases[] = {
        {{}, {1, 2}, {"duplicate-address", "other-product-left-out"}},
        {{"--all-products"}, {1, 2, 3}, {"duplicate-address", "other-product"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.extra.join(' ').toStdString());
        const Outcome run = Zelkctl(QStringList{"inventory", "--to", "127.255.255.255", "--json"} + c.extra);
        EXPECT_EQ(run.exitCode, 0) << run.err.toStdString();
        const QJsonObject doc = Document(run);
        QStringList ips;
        for (const Device& d : JsonDevices(doc))
            ips << d.ip;
        QStringList want;
        for (int n : c.devices)
            want << sim.Address(n);
        EXPECT_EQ(ips, want);
        EXPECT_EQ(WarningCodes(doc), c.warnings);
        const QString text = doc.value("warnings").toArray().first().toObject().value("text").toString();
        EXPECT_TRUE(text.contains(ip2) && text.contains("02:00:00:00:00:44")) << text.toStdString();
    }
}

// Targets files in JSON: a list of addresses is taken; anything malformed is refused
// with the file and the entry named, before any device is contacted.
TEST(ZelkctlInventory, JsonTargetsFilesAreCheckedEntryByEntry)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    struct Case
    {
        const char* name;
        QByteArray text;
        int exitCode;
        QString err; // part of stderr
    };
    const Case cases[] = {
        {"not JSON", "{\"devices\": [", 2, "t.json: not valid JSON"},
        {"no devices list", "{\"schema\":1}", 2, "a JSON targets file is an inventory"},
        {"leading zero", "[\"127.0.0.1\", \"010.0.0.1\"]", 2,
         "t.json: device entry 2: \"010.0.0.1\" is not an IPv4 address"},
        {"number", "[\"127.0.0.1\", 7]", 2, "t.json: device entry 2: 7 is not an IPv4 address"},
        {"no ip", "{\"devices\":[{\"ip\":\"127.0.0.1\"},{\"mac\":\"x\"}]}", 2,
         "device entry 2: \"ip\" none is not an IPv4"},
        {"product not text", "{\"devices\":[{\"ip\":\"127.0.0.1\",\"productCode\":5}]}", 2,
         "device entry 1: \"productCode\" 5 is not a text"},
        {"only another product", "{\"devices\":[{\"ip\":\"127.0.0.1\",\"productCode\":\"X\"}]}", 2,
         "left out 1 device of another product than QXTRPMLV0815: 127.0.0.1 (X)."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const QString file = WriteFile(dir.filePath("t.json"), c.text);
        const Outcome run = Zelkctl({"inventory", "--targets", file});
        EXPECT_EQ(run.exitCode, c.exitCode) << run.err.toStdString();
        EXPECT_EQ(run.out, QString());
        EXPECT_TRUE(run.err.contains(c.err)) << run.err.toStdString();
    }

    // A plain list of addresses reaches the devices (numbered order, no repeats).
    SimProcess sim(2, {"--no-discovery"});
    const QString file =
        WriteFile(dir.filePath("list.json"),
                  QStringLiteral(" [\"%1\", \"%2\", \"%1\"]").arg(sim.Address(2), sim.Address(1)).toUtf8());
    const Outcome run = Zelkctl({"inventory", "--targets", file, "--json"});
    EXPECT_EQ(run.exitCode, 0) << run.err.toStdString();
    QStringList ips;
    for (const Device& d : JsonDevices(Document(run)))
        ips << d.ip;
    EXPECT_EQ(ips, (QStringList{sim.Address(1), sim.Address(2)}));
}

TEST(ZelkctlInventory, OptionsThatDoNotGoTogetherAreRefused)
{
    struct Case
    {
        QStringList args;
        QString err;
    };
    // Devices named directly or with --ip leave nothing to search for, so the search options are
    // refused in both forms.
    const Case cases[] = {
        {{"--json", "--csv", "127.0.0.1"}, "give --json or --csv, not both"},
        {{"127.0.0.1", "--to", "127.255.255.255"}, "--to belongs to the discovery search"},
        {{"--ip", "127.0.0.1", "--all-products"}, "--all-products belongs to the discovery search"},
        {{"127.0.0.1", "--parallel", "0"}, "--parallel takes a whole number"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args.join(' ').toStdString());
        const Outcome run = Zelkctl(QStringList{"inventory"} + c.args);
        // Code 2 means that the command line was refused, as distinct from code 1 for a device
        // that failed.
        EXPECT_EQ(run.exitCode, 2);
        EXPECT_TRUE(run.err.startsWith("zelkctl inventory: " + c.err)) << run.err.toStdString();
    }
}

} // namespace
