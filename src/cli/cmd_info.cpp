// zelkctl info: one device's properties.
#include "Cli.h"
#include "CliInterrupt.h"

#include "commission/DeviceJobs.h"
#include "commission/DeviceLock.h"
#include "common/DisplayText.h"
#include "common/Ipv4Address.h"
#include "device/CConversions.h"

#include <QCommandLineParser>
#include <QJsonObject>

namespace {

// Checks its arguments before the device is touched, takes that device's lock, reads its
// properties in one call and prints them as text or as one JSON object. There is no error return:
// wrong usage, a busy device, a failed read and a Ctrl-C leave as exceptions, so nothing is
// printed unless the read succeeded.
int RunInfo(const QStringList& args)
{
    QCommandLineParser parser;
    parser.addOption({QStringLiteral("json"), QString()});
    const QString help =
        QStringLiteral("Usage: zelkctl info IP [--json]\n\n"
                       "Connects to the device, reads its properties and unlocks it, then prints its IP\n"
                       "address, Ethernet MAC address, product code, firmware version and serial number.\n\n"
                       "  --json                one JSON object with the keys ip, mac, productCode,\n"
                       "                        firmwareVersion, serialNumber\n\n"
                       "Examples:\n"
                       "  zelkctl info 192.168.1.50\n"
                       "  zelkctl info 192.168.1.50 --json\n");
    if (!cli::ParseArguments(parser, QStringLiteral("info"), args, help))
        return cli::ExitOk;
    const QStringList positional = parser.positionalArguments();
    // The size is tested first, so first() is not called on an empty list when no address was
    // given.
    if (positional.size() != 1 || !IsIPv4Address(positional.first()))
        throw cli::UsageError{QStringLiteral("give exactly one device address (dotted decimal)")};
    const QString ip = positional.first();

    const cli::InterruptWatch interrupt; // Ctrl-C: CJobCancelled, "cancelled" (main)
    // A device another job works on is left alone (kind DeviceBusy, exit code 5).
    const auto lock = CDeviceLock::Acquire(ip, QStringLiteral("zelkctl info"));
    // The lock and the interrupt watch are named locals declared before this call, so both last
    // until the function returns. A Ctrl-C reaches the read through the token.
    const DeviceProperties p = ReadDeviceProperties(ip, interrupt.Token());
    const QString& mac = p.mac;
    const QString& productCode = p.productCode;
    const QString& firmwareVersion = p.firmwareVersion;
    const QString serialText = CConversions::SerialNumberToText(p.serialNumber);
    // JSON gets the device's texts unchanged, as the JSON writer escapes control characters
    // itself. The plain output has no such step and passes them through VisibleLine.
    if (parser.isSet(QStringLiteral("json"))) {
        cli::OutJson(QJsonObject{{"ip", ip},
                                 {"mac", mac},
                                 {"productCode", productCode},
                                 {"firmwareVersion", firmwareVersion},
                                 {"serialNumber", serialText}});
    } else {
        // One line each, whatever the device's texts hold.
        cli::Out(QStringLiteral("IP Address:            %1").arg(ip));
        cli::Out(QStringLiteral("Ethernet MAC Address:  %1").arg(VisibleLine(mac)));
        cli::Out(QStringLiteral("Product Code:          %1").arg(VisibleLine(productCode)));
        cli::Out(QStringLiteral("Firmware Version:      %1").arg(VisibleLine(firmwareVersion)));
        cli::Out(QStringLiteral("Serial Number:         %1").arg(VisibleLine(serialText)));
    }
    return cli::ExitOk;
}

// Constructed during static initialization, which hands over the command's name, its summary and
// the function to run.
const cli::Registrar infoRegistrar("info", "read a device's properties", RunInfo);

} // namespace
