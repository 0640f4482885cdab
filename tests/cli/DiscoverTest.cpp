// zelkctl discover and identify against zelk-sim, broadcasting to 127.255.255.255.
#include "SimProcess.h"
#include "ZelkctlRun.h"

#include <QJsonArray>
#include <QJsonDocument>

#include <gtest/gtest.h>

using namespace clitest;

namespace {

const QString Broadcast = QStringLiteral("127.255.255.255");

// Eleven devices: sorted as text, 127.x.y.10 and .11 would come before .2. Device 5 is of
// another product, device 7's product code differs only in case; device 3 has its own
// detail text and firmware version.
QStringList SimArgs()
{
    QStringList args{"--set", "5:product=OTHER0001", "--set", "7:product=qxtrpmlv0815",
                     "--set", "all:detail=Rack A",   "--set", "3:detail=Bench",
                     "--set", "3:firmware=3.9.1",    "--set", "3:serial=00:12:AB:34"};
    for (int n = 1; n <= 11; ++n)
        args << "--set" << QStringLiteral("%1:name=Unit %1").arg(n);
    return args;
}

// The MAC addresses are not set by SimArgs, so they are taken from the simulator's "ready" record.
// An unknown device adds a failure without stopping the test, and the empty result then makes the
// caller's comparison fail as well.
QString Mac(const SimProcess& sim, int device)
{
    for (const QJsonObject& ready : sim.Records(QStringLiteral("ready")))
        for (const QJsonValue& d : ready.value(QStringLiteral("devices")).toArray())
            if (d.toObject().value(QStringLiteral("device")).toInt() == device)
                return d.toObject().value(QStringLiteral("mac")).toString();
    ADD_FAILURE() << "no MAC for device " << device;
    return {};
}

// Only lines and objects of this test's simulator count: without a network namespace
// of its own the test shares the loopback with other programs.
QString Prefix(const SimProcess& sim)
{
    // The final dot is kept so that 127.1.2. does not also match an address such as 127.1.20.5.
    const QString first = sim.Address(1);
    return first.left(first.lastIndexOf(QLatin1Char('.')) + 1);
}

// The discovery dialog's devices, in the numerical order of their addresses (the
// dialog itself keeps the order of its lines).
TEST(ZelkctlDiscover, ListsTheProductsDevicesInAddressOrder)
{
    SimProcess sim(11, SimArgs());
    const Outcome run = Zelkctl({"discover", "--to", Broadcast});
    ASSERT_EQ(run.exitCode, 0) << run.err.toStdString();

    QStringList ours;
    for (const QString& line : run.Lines())
        if (line.startsWith(Prefix(sim)))
            ours << line;
    QStringList expected;
    for (int n : {1, 2, 3, 4, 6, 8, 9, 10, 11}) {
        const QString detail = n == 3 ? QStringLiteral("Bench") : QStringLiteral("Rack A");
        const QString firmware = n == 3 ? QStringLiteral("3.9.1") : QStringLiteral("3.8.0");
        expected << QStringLiteral("%1 at MAC %2 (%3, Name: Unit %4, FW: %5)")
                        .arg(sim.Address(n), Mac(sim, n), detail)
                        .arg(n)
                        .arg(firmware);
    }
    EXPECT_EQ(ours, expected);
}

// A device that floods the search with copies of its answer is listed once, and
// hides none of the others.
TEST(ZelkctlDiscover, AFloodingDeviceIsListedOnceBesideTheOthers)
{
    SimProcess sim(3, {"--fault", "2:flood@find_all=20000", "--fault", "3:twice"});
    const Outcome run = Zelkctl({"discover", "--to", Broadcast, "--json"});
    ASSERT_EQ(run.exitCode, 0) << run.err.toStdString();
    QStringList ours;
    for (const QJsonValue& d : QJsonDocument::fromJson(run.out.toUtf8()).array())
        if (d.toObject().value("ip").toString().startsWith(Prefix(sim)))
            ours << d.toObject().value("ip").toString();
    EXPECT_EQ(ours, QStringList({sim.Address(1), sim.Address(2), sim.Address(3)}));
    EXPECT_FALSE(run.err.contains("Warning")) << run.err.toStdString();
}

TEST(ZelkctlDiscover, JsonHasTheSevenFieldsAndAllProductsListsEveryDevice)
{
    SimProcess sim(11, SimArgs());
    const QStringList keys{"detail", "firmwareVersion", "ip", "mac", "name", "productCode", "serialNumber"};

    struct Case
    {
        QStringList extra;
        QList<int> devices;
    };
    const Case cases[] = {
        {{}, {1, 2, 3, 4, 6, 8, 9, 10, 11}},
        {{"--all-products"}, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.extra.join(' ').toStdString());
        const Outcome run = Zelkctl(QStringList{"discover", "--to", Broadcast, "--json"} + c.extra);
        ASSERT_EQ(run.exitCode, 0) << run.err.toStdString();
        ASSERT_EQ(run.Lines().size(), 1) << run.out.toStdString();
        const QJsonDocument doc = QJsonDocument::fromJson(run.out.toUtf8());
        ASSERT_TRUE(doc.isArray()) << run.out.toStdString();

        QList<int> devices;
        for (const QJsonValue& v : doc.array()) {
            const QJsonObject o = v.toObject();
            EXPECT_EQ(o.keys(), keys);
            if (!o.value("ip").toString().startsWith(Prefix(sim)))
                continue;
            const int n = o.value("ip").toString().section('.', 3).toInt();
            devices << n;
            EXPECT_EQ(o.value("mac").toString(), Mac(sim, n));
            EXPECT_EQ(o.value("name").toString(), QStringLiteral("Unit %1").arg(n));
            if (n == 3) {
                EXPECT_EQ(o.value("detail").toString(), "Bench");
                EXPECT_EQ(o.value("firmwareVersion").toString(), "3.9.1");
                EXPECT_EQ(o.value("serialNumber").toString(), "00:12:AB:34");
            }
            if (n == 5) {
                EXPECT_EQ(o.value("productCode").toString(), "OTHER0001");
            }
        }
        EXPECT_EQ(devices, c.devices);
    }
}

TEST(ZelkctlDiscover, AMalformedAnswerFailsTheSearchWithItsText)
{
    SimProcess sim(2, {"--fault", "2:items@find_all=9"});
    const Outcome run = Zelkctl({"discover", "--to", Broadcast});
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_EQ(run.out, QString());
    EXPECT_EQ(run.err, QStringLiteral("CDGCMDiscover::Search: Incorrect discovery answer.\n"
                                      "The answer came from %1.\n")
                           .arg(sim.Address(2)));
}

TEST(ZelkctlIdentify, StartAndStopReachTheDeviceMeant)
{
    SimProcess sim(3);
    struct Case
    {
        QStringList extra;
        const char* cmd;
    };
    const Case cases[] = {{{}, "identify_ip_start"}, {{"--stop"}, "identify_ip_stop"}};
    int count = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.cmd);
        const Outcome run = Zelkctl(QStringList{"identify", sim.Address(2), "--to", Broadcast} + c.extra);
        EXPECT_EQ(run.exitCode, 0) << run.err.toStdString();
        EXPECT_EQ(run.out, QStringLiteral("Sent %1 for %2 to %3.\n").arg(c.cmd, sim.Address(2), Broadcast));
        ASSERT_TRUE(sim.WaitForRecords("discovery", 2, ++count));
        const QJsonObject heard = sim.Records("discovery", 2).last();
        EXPECT_EQ(heard.value("cmd").toString(), c.cmd);
        EXPECT_EQ(heard.value("data").toArray(), QJsonArray{sim.Address(2)});
        EXPECT_EQ(heard.value("to").toString(), Broadcast);
    }
}

// A name holding bytes that are not UTF-8 is shown with replacement characters, and
// the device can still be chosen: its properties are read over the channel.
TEST(ZelkctlDiscover, ANameThatIsNotUtf8IsShownWithReplacementCharacters)
{
    // Neither byte is valid UTF-8 here: E9 opens a three-byte sequence but a space follows it, and
    // FF never occurs in UTF-8. Each becomes one U+FFFD.
    SimProcess sim(1, {"--set", "1:name-bytes=Caf%E9 %FF"});
    const Outcome run = Zelkctl({"discover", "--to", sim.Address(1)});
    ASSERT_EQ(run.exitCode, 0) << run.err.toStdString();
    EXPECT_EQ(run.Lines(), QStringList{QStringLiteral("%1 at MAC %2 (KORVA Zelk, Name: Caf\uFFFD \uFFFD, FW: 3.8.0)")
                                           .arg(sim.Address(1), Mac(sim, 1))});
    const Outcome info = Zelkctl({"info", sim.Address(1)});
    EXPECT_EQ(info.exitCode, 0) << info.err.toStdString();
    // value(1) gives an empty string if there is no second line, so short output fails the
    // comparison instead of reading out of range.
    EXPECT_EQ(info.Lines().value(1), "Ethernet MAC Address:  " + Mac(sim, 1));
}

} // namespace
