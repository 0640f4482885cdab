// zelkctl discover / identify: the discovery search and the identify requests.
#include "Cli.h"
#include "CliBatch.h"
#include "commission/Targets.h"
#include "common/DisplayText.h"

#include "common/CException.h"
#include "common/Ipv4Address.h"
#include "dgcm/CDGCMDiscover.h"
#include "dgcm/CNetworkAdapters.h"
#include "dgcm/DiscoveryList.h"

#include <QCommandLineParser>
#include <QJsonArray>
#include <QJsonObject>

#include <algorithm>

namespace {

const QString DestinationHelp =
    QStringLiteral("  --to ADDRESS          send to this address instead of every adapter's\n"
                   "                        broadcast address (repeatable; e.g. 127.255.255.255\n"
                   "                        for simulated devices on loopback)\n");

// The destinations of the requests: the --to addresses, or the broadcast address of
// every usable network adapter.
QStringList Destinations(const QCommandLineParser& parser)
{
    return DiscoveryDestinations(parser.values(QStringLiteral("to")));
}

int RunDiscover(const QStringList& args)
{
    QCommandLineParser parser;
    parser.addOption({QStringLiteral("to"), QString(), QStringLiteral("address")});
    parser.addOption({QStringLiteral("all-products"), QString()});
    parser.addOption({QStringLiteral("json"), QString()});
    const QString help =
        QStringLiteral("Usage: zelkctl discover [--to ADDRESS]... [--all-products] [--json]\n\n"
                       "Searches the networks for Zelk devices (\"find_all\" to UDP port 22266) and lists\n"
                       "those of product QXTRPMLV0815, one line each, in the numerical order of their\n"
                       "addresses (as \"zelkctl inventory\" lists them).\n\n")
        + DestinationHelp
        + QStringLiteral("  --all-products        list every device that answers, whatever its product\n"
                         "  --json                a JSON array, one object per device with the keys ip,\n"
                         "                        mac, detail, productCode, name, firmwareVersion,\n"
                         "                        serialNumber\n\n"
                         "Examples:\n"
                         "  zelkctl discover\n"
                         "  zelkctl discover --to 192.168.1.255 --json\n");
    if (!cli::ParseArguments(parser, QStringLiteral("discover"), args, help))
        return cli::ExitOk;
    if (!parser.positionalArguments().isEmpty())
        throw cli::UsageError{QStringLiteral("unexpected argument \"%1\"").arg(parser.positionalArguments().first())};

    const QStringList destinations = Destinations(parser);
    const bool allProducts = parser.isSet(QStringLiteral("all-products"));
    CDGCMDiscover discover(&destinations);
    std::optional<CDGCMDiscover::CSearchResults> results;
    try {
        results = discover.Search();
    } catch (const CException&) {
        // The search's text, then its causes: the device whose answer spoilt it.
        for (const QString& line : ExceptionChain(std::current_exception()))
            cli::Err(line);
        return cli::ExitFailed;
    }
    if (!discover.SearchWarning().isEmpty())
        cli::Err(QStringLiteral("Warning: ") + discover.SearchWarning());

    // The devices the discovery dialog lists, in the numerical order of their
    // addresses, as inventory lists them (the dialog keeps the order of its lines).
    CDGCMDiscover::CSearchResults shown =
        results ? ListedDevices(*results, allProducts) : CDGCMDiscover::CSearchResults{};
    std::stable_sort(shown.begin(), shown.end(), [](const auto& a, const auto& b) { return AddressLess(a.IP, b.IP); });

    if (parser.isSet(QStringLiteral("json"))) {
        QJsonArray array;
        for (const auto& r : shown)
            array.append(QJsonObject{{"ip", r.IP},
                                     {"mac", r.MAC},
                                     {"detail", r.Detail},
                                     {"productCode", r.ProductCode},
                                     {"name", r.Name},
                                     {"firmwareVersion", r.FirmwareVersion},
                                     {"serialNumber", r.SerialNumber}});
        cli::OutJson(array);
    } else {
        for (const auto& r : shown)
            cli::Out(VisibleLine(DiscoveryListLine(r))); // one line per device, whatever it sent
        if (shown.empty())
            cli::Err(QStringLiteral("No Zelk device answered."));
    }
    return cli::ExitOk;
}

int RunIdentify(const QStringList& args)
{
    QCommandLineParser parser;
    parser.addOption({QStringLiteral("to"), QString(), QStringLiteral("address")});
    parser.addOption({QStringLiteral("stop"), QString()});
    const QString help =
        QStringLiteral("Usage: zelkctl identify IP [--stop] [--to ADDRESS]...\n\n"
                       "Asks the device with address IP to start making itself known (or, with --stop,\n"
                       "to stop). The request is broadcast like a search; no answer is awaited.\n\n")
        + DestinationHelp
        + QStringLiteral("  --stop                send \"identify_ip_stop\" instead of \"identify_ip_start\"\n\n"
                         "Examples:\n"
                         "  zelkctl identify 192.168.1.50\n"
                         "  zelkctl identify 192.168.1.50 --stop\n");
    if (!cli::ParseArguments(parser, QStringLiteral("identify"), args, help))
        return cli::ExitOk;
    const QStringList positional = parser.positionalArguments();
    if (positional.size() != 1)
        throw cli::UsageError{QStringLiteral("give exactly one device address")};
    const QString ip = positional.first();
    if (!IsIPv4Address(ip))
        throw cli::UsageError{QStringLiteral("\"%1\" is not an IPv4 address").arg(ip)};

    const QStringList destinations = Destinations(parser);
    CDGCMDiscover discover(&destinations);
    const bool stop = parser.isSet(QStringLiteral("stop"));
    if (stop)
        discover.IdentifyIPStop(ip);
    else
        discover.IdentifyIPStart(ip);
    cli::Out(QStringLiteral("Sent %1 for %2 to %3.")
                 .arg(stop ? QStringLiteral("identify_ip_stop") : QStringLiteral("identify_ip_start"), ip,
                      destinations.join(QStringLiteral(", "))));
    return cli::ExitOk;
}

// Namespace-scope objects are constructed in the order they are written here, before the handlers
// can be called through them. The handlers may therefore rely on DestinationHelp above being
// ready.
const cli::Registrar discoverRegistrar("discover", "search the networks for Zelk devices", RunDiscover);
const cli::Registrar identifyRegistrar("identify", "ask a device to make itself known (or stop)", RunIdentify);

} // namespace
