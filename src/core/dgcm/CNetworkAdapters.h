#pragma once

#include <QList>
#include <QString>
#include <QStringList>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

// One usable IPv4 network adapter of this PC.
struct TNetworkAdapter
{
    QString Description;
    QString IP;        // the adapter's first IPv4 address
    QString Mask;      // the mask of that address
    QString Broadcast; // the directed broadcast address of that network
};

// The PC's usable IPv4 adapters, in the order the system reports them; read once per
// process and never rebuilt.
class CNetworkAdapters
{
public:
    // One row of the system's adapter table, as the rules below read it.
    struct AdapterRecord
    {
        enum class Kind
        {
            Ethernet,
            Wifi,
            Other
        };
        struct IPv4Entry
        {
            std::uint32_t Address = 0; // host byte order
            std::uint32_t Mask = 0;
        };

        QString Description;
        Kind Type = Kind::Other;
        bool IsUp = false;
        QList<IPv4Entry> IPv4; // in the system's order
    };
    using AdapterTable = std::vector<AdapterRecord>;
    using TableReader = std::function<AdapterTable()>;

    // Builds a process-wide list once; a build that fails is tried again on the next call.
    class CInstanceGuard
    {
    public:
        const CNetworkAdapters& Get(const TableReader& readTable);

    private:
        std::mutex m_building;
        std::atomic<const CNetworkAdapters*> m_list{nullptr};
        std::unique_ptr<const CNetworkAdapters> m_owned;
    };

    // The process's list, built from the system's adapter table on first use. Thread-safe.
    static const CNetworkAdapters& Instance();

    // Keeps Ethernet and Wi-Fi adapters that are up and whose first IPv4 address is not
    // 0.0.0.0; broadcast = address OR NOT mask.
    static CNetworkAdapters FromTable(const AdapterTable& table);
    // The system's adapter table; raises "Getting adaptor information failed." when the
    // system gives none.
    static AdapterTable ReadSystemTable();

    const std::vector<TNetworkAdapter>& Adapters() const { return m_adapters; }
    qsizetype Count() const { return static_cast<qsizetype>(m_adapters.size()); }
    const TNetworkAdapter& operator[](qsizetype i) const { return m_adapters.at(static_cast<std::size_t>(i)); }
    auto begin() const { return m_adapters.begin(); }
    auto end() const { return m_adapters.end(); }

    // The Broadcast field of every adapter, in list order.
    QStringList BroadcastAddresses() const;

private:
    CNetworkAdapters() = default;

    std::vector<TNetworkAdapter> m_adapters;
};
