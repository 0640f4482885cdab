// zelk-sim: plays one or many Zelk devices on their own addresses, serving the
// encrypted channel (TCP 36688) with every command of the device contract, a fault
// plan that reproduces what real devices and networks do wrong, and a record of
// what the devices received.

#include "SimDiscovery.h"
#include "SimFaultPlan.h"
#include "SimNetwork.h"
#include "SimPlatform.h"
#include "SimRecord.h"

#include "common/Ipv4Address.h"

#include <QAbstractEventDispatcher>
#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDir>
#include <QHostAddress>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <cstdio>
#include <memory>
#include <optional>
#include <utility>

namespace {

// Joins three pieces: the device options, the fault help from SimFault, and the rest. Each arg()
// applies to its own literal only, so a percent sign in the fault help is never taken for a place
// marker. The "%XX" and "%E9" in the first literal stay as they are, because a marker needs a
// digit after the percent sign.
QString ExtraHelp()
{
    QString keys = SimDevice::OptionKeys().join(QStringLiteral(", "));
    return QStringLiteral("\nDevices:\n"
                          "  Device n (from 1) has the address first-address + n - 1 and serves the\n"
                          "  encrypted channel on TCP 36688 of that address. Each has a MAC, serial\n"
                          "  number, firmware version (3.8.0), product code (QXTRPMLV0815) and name; a\n"
                          "  device accepts system commands only on a connection that has unlocked it.\n"
                          "\n"
                          "--set SEL:KEY=VALUE (repeatable; SEL is \"all\" or device numbers like 1,3,5-7):\n"
                          "  mac, detail, product, firmware, serial, name   the \"present\" items\n"
                          "  name-bytes=TEXT  the name as raw bytes, %XX for any byte (e.g. Caf%E9, not UTF-8)\n"
                          "  salt=TEXT        the salt handed out (default: 8 random hex digits each time)\n"
                          "  presult=C1,C2,.. the codes \"presult\" answers in turn after a pload; the last\n"
                          "                   repeats (default 8)\n"
                          "  flash-delay=MS   each stored chunk is acknowledged MS milliseconds late\n"
                          "  lock=on|off      whether system commands need an unlocked connection (on)\n"
                          "  restart-ms=MS    after replying \"ok\" to update_fw the device restarts: it\n"
                          "                   closes its connections, refuses new ones and answers no\n"
                          "                   discovery for MS milliseconds (3000), then comes back without\n"
                          "                   its stored files; -1 or never: it does not come back\n"
                          "  version-after-update=V  the firmware version it comes back with (default:\n"
                          "                   the last number incremented, 3.8.0 -> 3.8.1; same: unchanged)\n"
                          "  refuse-connections=N  its first N channel connections are reset at once,\n"
                          "                   before the handshake (0)\n"
                          "  (keys: %1)\n"
                          "\n"
                          "--fault SEL:KIND[@CMD][#N][=VALUE] (repeatable; VALUE runs to the end):\n")
               .arg(keys)
           + SimFault::Help()
           + QStringLiteral(
                 "  Examples: 3:drop@file_transfer#4   all:late-reply@update_fw=1500\n"
                 "            2:counter#1=0   1:no-reply@factory_defaults   4:wrong-cmd@get_salt_by_mac=Salt\n"
                 "\n"
                 "Discovery (UDP 22266):\n"
                 "  One socket on 0.0.0.0:22266 takes broadcasts; each device answers \"find_all\"\n"
                 "  with \"present\" and its ten items from its own address, port 22266. Only\n"
                 "  requests from the device network (--device-network, default 127.0.0.0/8)\n"
                 "  sent to 255.255.255.255, to that network's broadcast address or to a device's\n"
                 "  own address are heard. identify_ip_start/stop get no answer. Every request\n"
                 "  heard is recorded as a \"discovery\" event (\"device\": the device meant).\n"
                 "  Fault examples: 2:late-reply@find_all=700   3:twice   4:items@find_all=9\n"
                 "                  5:empty   6:malformed-json   --set 7:product=OTHER0001\n"
                 "\n"
                 "Output:\n"
                 "  Once every server is bound, one JSON line on stdout:\n"
                 "    {\"event\":\"ready\",\"devices\":[{\"device\":1,\"address\":...,\"mac\":...},...]}\n"
                 "  The record file gets one JSON object per line, flushed as written, with\n"
                 "  \"event\" one of: ready, connect, disconnect, command (every request but\n"
                 "  accepted file chunks; with the reply's cmd and a reason when refused), chunk\n"
                 "  (with --record-chunks), file (a completed transfer: name, chunks, size,\n"
                 "  sha256), file_incomplete, store_failed (a file --store-dir cannot hold: name,\n"
                 "  reason; also said on stderr), unlock, activate, restart (going down after an\n"
                 "  activation: restart_ms, firmware, firmware_after), back (reachable again:\n"
                 "  firmware), back_failed (its address could not be bound again: reason),\n"
                 "  refused (a connection refused by refuse-connections: connection), pload,\n"
                 "  reset, fault, bad_frame, discovery, stop; all but ready, stop and discovery\n"
                 "  carry \"device\".\n"
                 "\n"
                 "Exit status: 0 after %1, 1 for bad options, 3 when an address\n"
                 "cannot be bound.\n")
                 .arg(SimPlatform::StopSignalNames());
}

// "A.B.C.D/BITS": the address by the strict rule, BITS from 0 to 32 in plain decimal.
std::optional<std::pair<quint32, int>> ParseNetwork(const QString& text)
{
    const qsizetype slash = text.indexOf(u'/');
    if (slash < 0)
        return std::nullopt;
    const std::optional<quint32> address = ParseIPv4Address(QStringView(text).left(slash));
    const QStringView bitsText = QStringView(text).mid(slash + 1);
    // At most two characters, so the conversion below cannot overflow.
    bool digitsOnly = !bitsText.isEmpty() && bitsText.size() <= 2;
    // Checked by hand because toInt() alone would also take a sign, as in "+8".
    for (const QChar c : bitsText)
        digitsOnly = digitsOnly && c >= u'0' && c <= u'9';
    const int bits = digitsOnly ? bitsText.toInt() : -1;
    if (!address || bits < 0 || bits > 32 || (bitsText.size() > 1 && bitsText[0] == u'0'))
        return std::nullopt;
    // Bits of the address beyond the prefix are neither refused nor cleared here; main masks them
    // off.
    return std::pair{*address, bits};
}

// Being noreturn, it lets main use an optional right after the check that calls this. std::exit()
// does not unwind the stack, so main's local objects (the application, the record, the network)
// are not destroyed on this path.
[[noreturn]] void Usage(const QString& message)
{
    std::fprintf(stderr, "zelk-sim: %s\n", qPrintable(message));
    std::exit(1);
}

} // namespace

// Works in a fixed order: options are parsed and checked, devices and faults are configured, stop
// signals are hooked, addresses are bound, and only then is "ready" announced and the loop
// entered. A bad option therefore ends the process with status 1 before any device address is
// bound, and a test that waits for the ready line can connect at once. Objects passed on by later
// constructors are declared first, so they are destroyed last: the record outlives the network,
// and both outlive the discovery.
int main(int argc, char* argv[])
{
    if (QAbstractEventDispatcher* dispatcher = SimPlatform::MakeEventDispatcher())
        QCoreApplication::setEventDispatcher(dispatcher);
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("zelk-sim"));

    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral("Simulated Zelk devices for tests, benchmarks and demos."));
    // An ordinary option rather than the parser's built-in help, so that ExtraHelp() can be
    // appended to the text.
    const QCommandLineOption helpOption({QStringLiteral("h"), QStringLiteral("help")},
                                        QStringLiteral("Show this help."));
    const QCommandLineOption devicesOption(QStringLiteral("devices"), QStringLiteral("Number of devices (1)."),
                                           QStringLiteral("N"), QStringLiteral("1"));
    const QCommandLineOption firstOption(QStringLiteral("first-address"),
                                         QStringLiteral("Address of device 1 (127.0.0.1)."), QStringLiteral("A"),
                                         QStringLiteral("127.0.0.1"));
    const QCommandLineOption setOption(QStringLiteral("set"),
                                       QStringLiteral("Identity or behaviour of devices (see below)."),
                                       QStringLiteral("SEL:KEY=VALUE"));
    const QCommandLineOption faultOption(QStringLiteral("fault"), QStringLiteral("Inject a fault (see below)."),
                                         QStringLiteral("SEL:KIND[@CMD][#N][=VALUE]"));
    const QCommandLineOption recordOption(QStringLiteral("record"),
                                          QStringLiteral("Write the record of received commands to FILE."),
                                          QStringLiteral("FILE"));
    const QCommandLineOption chunksOption(QStringLiteral("record-chunks"),
                                          QStringLiteral("Record every accepted file chunk too."));
    const QCommandLineOption storeOption(QStringLiteral("store-dir"),
                                         QStringLiteral("Write stored files to DIR/device-<n>/<name>."),
                                         QStringLiteral("DIR"));
    const QCommandLineOption parentOption(QStringLiteral("exit-with-parent"),
                                          QStringLiteral("Exit when the starting process ends (Linux)."));
    const QCommandLineOption networkOption(QStringLiteral("device-network"),
                                           QStringLiteral("Answer discovery only from this network (127.0.0.0/8)."),
                                           QStringLiteral("NET/BITS"), QStringLiteral("127.0.0.0/8"));
    const QCommandLineOption noDiscoveryOption(QStringLiteral("no-discovery"),
                                               QStringLiteral("Do not serve discovery on UDP 22266."));
    parser.addOptions({helpOption, devicesOption, firstOption, setOption, faultOption, recordOption, chunksOption,
                       storeOption, parentOption, networkOption, noDiscoveryOption});
    // parse() only reports an error, where process() would print it and exit by itself; this way
    // it goes through Usage() like the other option errors.
    if (!parser.parse(QCoreApplication::arguments()))
        Usage(parser.errorText());
    // Comes before the values are checked, so "--help --devices 0" still prints the help and
    // returns 0. An unknown option has been refused by then.
    if (parser.isSet(helpOption)) {
        std::fputs(qPrintable(parser.helpText() + ExtraHelp()), stdout);
        return 0;
    }
    if (!parser.positionalArguments().isEmpty())
        Usage(QStringLiteral("unexpected argument \"%1\"").arg(parser.positionalArguments().first()));

    // Comes before the record file is opened or an address is bound, so a simulator whose parent
    // has already gone leaves nothing behind.
    if (parser.isSet(parentOption) && !SimPlatform::ExitWithParent())
        return 0;

    bool ok = false;
    const int count = parser.value(devicesOption).toInt(&ok);
    // ok is false for text that is no whole number or does not fit an int, so "abc" and "1.5" are
    // refused along with 0 and 65537.
    if (!ok || count < 1 || count > 65536)
        Usage(QStringLiteral("--devices needs a number from 1 to 65536"));
    // Addresses in the strict dotted-decimal form only: "127.0.0.010" is refused, not
    // read as 127.0.0.8.
    const std::optional<quint32> firstAddress = ParseIPv4Address(parser.value(firstOption));
    if (!firstAddress)
        Usage(QStringLiteral("--first-address needs an IPv4 address (dotted decimal), not \"%1\"")
                  .arg(parser.value(firstOption)));
    if (quint64(*firstAddress) + quint64(count) - 1 > 0xFFFFFFFFull)
        Usage(QStringLiteral("the device addresses run past 255.255.255.255"));
    const QHostAddress first(*firstAddress);

    // Checked even with --no-discovery, so a malformed network is an error either way.
    const std::optional<std::pair<quint32, int>> deviceNetwork = ParseNetwork(parser.value(networkOption));
    if (!deviceNetwork)
        Usage(QStringLiteral("--device-network needs an IPv4 network such as 10.77.0.0/24, not \"%1\"")
                  .arg(parser.value(networkOption)));

    SimRecord record;
    record.SetRecordChunks(parser.isSet(chunksOption));
    // Without --record the file stays closed, and the Write calls below record nothing.
    if (parser.isSet(recordOption)) {
        QString error;
        if (!record.Open(parser.value(recordOption), error))
            Usage(QStringLiteral("cannot write the record: ") + error);
    }

    SimNetwork network(first, count, record);
    // The options are applied in the order given on the command line.
    for (const QString& text : parser.values(setOption)) {
        const qsizetype colon = text.indexOf(u':');
        // The first colon ends the selector and the first "=" after it ends the key, so the value
        // may hold both characters: "2:name=a=b:c" sets name to "a=b:c".
        const qsizetype eq = text.indexOf(u'=', colon + 1);
        // Refuses a missing colon (-1) and an empty selector (0) without parsing either.
        const auto selector = colon > 0 ? SimDeviceSelector::Parse(text.left(colon)) : std::nullopt;
        if (!selector || eq < 0)
            Usage(QStringLiteral("bad --set \"%1\": expected SEL:KEY=VALUE").arg(text));
        // Refused outright, since the loop below would silently skip a device number that does not
        // exist.
        if (selector->Highest() > count)
            Usage(QStringLiteral("bad --set \"%1\": there is no device %2 (--devices %3)")
                      .arg(text)
                      .arg(selector->Highest())
                      .arg(count));
        // For "1,3:salt=ab" the colon is at 3 and the "=" at 8, so the key is the 4 characters
        // from position 4, "salt", and the value is "ab".
        const QString key = text.mid(colon + 1, eq - colon - 1);
        const QString value = text.mid(eq + 1);
        for (const auto& device : network.Devices()) {
            QString error;
            if (selector->Matches(device->Number()) && !device->SetOption(key, value, error))
                Usage(QStringLiteral("bad --set \"%1\": %2").arg(text, error));
        }
        QString error;
        // Tries the option on a throwaway device that is not part of the network, so a bad key or
        // value is refused even if the loop above matched no device.
        SimDevice probe(0, QHostAddress(), record);
        if (!probe.SetOption(key, value, error))
            Usage(QStringLiteral("bad --set \"%1\": %2").arg(text, error));
    }
    if (parser.isSet(storeOption)) {
        // Made absolute once, so each device gets the same directory and a later change of the
        // working directory would not move it.
        const QString dir = QDir(parser.value(storeOption)).absolutePath();
        for (const auto& device : network.Devices())
            device->SetStoreDir(dir);
    }
    SimFaultPlan plan;
    for (const QString& text : parser.values(faultOption)) {
        QString error;
        const auto fault = SimFault::Parse(text, error);
        if (!fault)
            Usage(QStringLiteral("bad --fault \"%1\": %2").arg(text, error));
        // The same check as for --set: a fault for a device that does not exist would never fire,
        // and a test would wait for it in vain.
        if (fault->Devices.Highest() > count)
            Usage(QStringLiteral("bad --fault \"%1\": there is no device %2 (--devices %3)")
                      .arg(text)
                      .arg(fault->Devices.Highest())
                      .arg(count));
        // Faults keep their command-line order. The finished plan goes to the network here and to
        // the discovery further down.
        plan << *fault;
    }
    network.SetFaultPlan(plan);

    // Done before "ready" is announced, so a test may stop the simulator as soon as it reads that
    // line and still get the "stop" record. On Linux a signal that comes before the loop runs is
    // not lost: its byte waits in the socket pair until the notifier sees it.
    if (!SimPlatform::HandleStopSignals(app))
        Usage(QStringLiteral("cannot set up signal handling"));

    QString error;
    // Status 3 sets an address that cannot be bound apart from a bad option, which ends with 1.
    if (!network.Listen(error)) {
        std::fprintf(stderr, "zelk-sim: %s\n", qPrintable(error));
        return 3;
    }
    // Declared outside the block so that the discovery lives as long as the loop; it stays empty
    // with --no-discovery.
    std::unique_ptr<SimDiscovery> discovery;
    if (!parser.isSet(noDiscoveryOption)) {
        const int bits = deviceNetwork->second;
        // /24 gives 0xFFFFFF00 and /8 gives 0xFF000000. /0 is handled apart, because shifting a
        // 32-bit value by 32 is undefined in C++.
        const quint32 mask = bits == 0 ? 0u : ~quint32(0) << (32 - bits);
        discovery = std::make_unique<SimDiscovery>(network, record, deviceNetwork->first & mask, mask);
        discovery->SetFaultPlan(plan);
        // Bound before the ready line too, so a request sent after that line finds the socket
        // there.
        if (!discovery->Listen(error)) {
            std::fprintf(stderr, "zelk-sim: %s\n", qPrintable(error));
            return 3;
        }
    }

    QJsonArray devices;
    for (const auto& device : network.Devices())
        devices.append(QJsonObject{{QStringLiteral("device"), device->Number()},
                                   {QStringLiteral("address"), device->Address().toString()},
                                   {QStringLiteral("mac"), device->Id().Mac}});
    // Device numbers start at 1; the 0 here and at "stop" marks an event that belongs to no single
    // device.
    record.Write(QStringLiteral("ready"), 0, {{QStringLiteral("devices"), devices}});
    // Built separately from the record, since stdout gets this line even when no record file is
    // open.
    const QByteArray ready = QJsonDocument(QJsonObject{{QStringLiteral("event"), QStringLiteral("ready")},
                                                       {QStringLiteral("devices"), devices}})
                                 .toJson(QJsonDocument::Compact);
    std::fwrite(ready.constData(), 1, size_t(ready.size()), stdout);
    std::fputc('\n', stdout);
    // stdout is normally fully buffered when it goes to a pipe, so without the flush the line
    // would stay in the buffer while exec() runs, and a waiting test would hang.
    std::fflush(stdout);

    // Returns once a stop signal has led to quit(), which makes the result 0.
    const int result = app.exec();
    // Must come before Stopped(): on Windows that call releases the console handler, after which
    // the system may end the process and the last record could be lost.
    record.Write(QStringLiteral("stop"), 0);
    SimPlatform::Stopped();
    return result;
}
