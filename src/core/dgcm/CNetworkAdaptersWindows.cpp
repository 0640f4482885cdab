// The adapter table on Windows: the IP Helper's GetAdaptersAddresses, IPv4 only.
#include "dgcm/CNetworkAdapters.h"

#include "common/CException.h"

#include <vector>

#include <winsock2.h>
#include <ws2tcpip.h>

#include <iphlpapi.h>
#include <windows.h>

namespace {

// Room for one adapter's record; a larger table is read again at the size reported.
constexpr ULONG FirstBufferSize = 640;

CException NoTable()
{
    return CException(QStringLiteral("Getting adaptor information failed."));
}

std::uint32_t MaskOfLength(unsigned length)
{
    return length == 0 ? 0 : length >= 32 ? 0xFFFFFFFFu : ~((1u << (32 - length)) - 1u);
}

} // namespace

CNetworkAdapters::AdapterTable CNetworkAdapters::ReadSystemTable()
{
    const ULONG flags = GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST | GAA_FLAG_SKIP_DNS_SERVER;
    ULONG size = FirstBufferSize;
    std::vector<unsigned char> buffer(size);
    ULONG result =
        ::GetAdaptersAddresses(AF_INET, flags, nullptr, reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer.data()), &size);
    if (result != NO_ERROR) {
        if (size <= FirstBufferSize)
            throw NoTable();
        buffer.assign(size, 0);
        result = ::GetAdaptersAddresses(AF_INET, flags, nullptr, reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer.data()),
                                        &size);
        if (result != NO_ERROR)
            throw NoTable();
    }

    AdapterTable table;
    for (const auto* a = reinterpret_cast<const IP_ADAPTER_ADDRESSES*>(buffer.data()); a; a = a->Next) {
        AdapterRecord record;
        record.Description = a->Description ? QString::fromWCharArray(a->Description) : QString();
        switch (a->IfType) {
        case IF_TYPE_ETHERNET_CSMACD: record.Type = AdapterRecord::Kind::Ethernet; break;
        case IF_TYPE_IEEE80211: record.Type = AdapterRecord::Kind::Wifi; break;
        default: record.Type = AdapterRecord::Kind::Other; break;
        }
        record.IsUp = a->OperStatus == IfOperStatusUp;
        for (const IP_ADAPTER_UNICAST_ADDRESS* u = a->FirstUnicastAddress; u; u = u->Next) {
            const sockaddr* sa = u->Address.lpSockaddr;
            if (!sa || sa->sa_family != AF_INET)
                continue;
            const auto* in = reinterpret_cast<const sockaddr_in*>(sa);
            record.IPv4.append({ntohl(in->sin_addr.s_addr), MaskOfLength(u->OnLinkPrefixLength)});
        }
        table.push_back(std::move(record));
    }
    return table;
}
