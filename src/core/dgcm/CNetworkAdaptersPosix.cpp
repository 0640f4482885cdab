// The adapter table on Linux, through Qt's view of the system's interfaces.
#include "dgcm/CNetworkAdapters.h"

#include "common/CException.h"

#include <QNetworkAddressEntry>
#include <QNetworkInterface>

CNetworkAdapters::AdapterTable CNetworkAdapters::ReadSystemTable()
{
    const QList<QNetworkInterface> interfaces = QNetworkInterface::allInterfaces();
    // Every working system has at least a loopback interface: none means no table.
    if (interfaces.isEmpty())
        throw CException(QStringLiteral("Getting adaptor information failed."));

    AdapterTable table;
    table.reserve(static_cast<std::size_t>(interfaces.size()));
    for (const QNetworkInterface& iface : interfaces) {
        AdapterRecord record;
        record.Description = iface.humanReadableName();
        switch (iface.type()) {
        case QNetworkInterface::Ethernet: record.Type = AdapterRecord::Kind::Ethernet; break;
        case QNetworkInterface::Wifi: record.Type = AdapterRecord::Kind::Wifi; break;
        default: record.Type = AdapterRecord::Kind::Other; break;
        }
        record.IsUp = iface.flags().testFlag(QNetworkInterface::IsUp);
        for (const QNetworkAddressEntry& entry : iface.addressEntries()) {
            if (entry.ip().protocol() != QAbstractSocket::IPv4Protocol)
                continue;
            record.IPv4.append({entry.ip().toIPv4Address(), entry.netmask().toIPv4Address()});
        }
        table.push_back(std::move(record));
    }
    return table;
}
