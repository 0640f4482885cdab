#include "dgcm/CNetworkAdapters.h"

#include "common/CException.h"
#include "dgcm/CUDPServer.h"

// The system's adapter table is read in CNetworkAdaptersPosix.cpp or
// CNetworkAdaptersWindows.cpp.

const CNetworkAdapters& CNetworkAdapters::CInstanceGuard::Get(const TableReader& readTable)
{
    // The acquire pairs with the release store below: a thread that sees the pointer also sees the
    // finished list.
    if (const auto* list = m_list.load(std::memory_order_acquire))
        return *list;
    std::lock_guard guard(m_building);
    // Checked again under the lock, because another thread may have built the list while this one
    // waited.
    if (!m_list.load(std::memory_order_relaxed)) {
        // A failure leaves no list; the lock is released and the next call builds again.
        m_owned = std::make_unique<const CNetworkAdapters>(FromTable(readTable()));
        m_list.store(m_owned.get(), std::memory_order_release);
    }
    return *m_list.load(std::memory_order_relaxed);
}

const CNetworkAdapters& CNetworkAdapters::Instance()
{
    static CInstanceGuard guard;
    return guard.Get(&ReadSystemTable);
}

CNetworkAdapters CNetworkAdapters::FromTable(const AdapterTable& table)
{
    CNetworkAdapters list;
    for (const AdapterRecord& record : table) {
        if (record.Type != AdapterRecord::Kind::Ethernet && record.Type != AdapterRecord::Kind::Wifi)
            continue;
        if (!record.IsUp || record.IPv4.isEmpty())
            continue;
        const AdapterRecord::IPv4Entry& first = record.IPv4.first();
        if (first.Address == 0)
            continue;
        list.m_adapters.push_back(TNetworkAdapter{record.Description, CUDPServer::IPv4Text(first.Address),
                                                  CUDPServer::IPv4Text(first.Mask),
                                                  CUDPServer::IPv4Text(first.Address | ~first.Mask)});
    }
    return list;
}

QStringList CNetworkAdapters::BroadcastAddresses() const
{
    QStringList addresses;
    for (const TNetworkAdapter& adapter : m_adapters)
        addresses << adapter.Broadcast;
    return addresses;
}
