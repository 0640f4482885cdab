/*
 * Checks how a table of adapter records becomes the list of usable IPv4 interfaces, and how that
 * list is built once and then shared. The first three tests pass hand-made records straight to
 * FromTable, so the real adapters of the machine have no influence on them. The last two go
 * through CInstanceGuard, which gets its table from a reader callback, and count how often that
 * callback runs. Addresses go in as numbers packed by Ip() and are compared as dotted text on the
 * way out.
 */
#include "dgcm/CNetworkAdapters.h"

#include "common/CException.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace {

using Record = CNetworkAdapters::AdapterRecord;
using Kind = Record::Kind;

// Packs the first octet into the top byte, so Ip(10, 0, 0, 5) is 0x0A000005 on a machine of either
// byte order. Each octet must lie in 0 to 255, as a larger one would spill into its neighbour.
std::uint32_t Ip(int a, int b, int c, int d)
{
    return (std::uint32_t(a) << 24) | (std::uint32_t(b) << 16) | (std::uint32_t(c) << 8) | std::uint32_t(d);
}

Record Adapter(const char* name, Kind kind, QList<Record::IPv4Entry> entries, bool up = true)
{
    return Record{QString::fromLatin1(name), kind, up, std::move(entries)};
}

TEST(NetworkAdapters, BroadcastIsTheAddressOrTheInvertedMask)
{
    struct Case
    {
        std::uint32_t ip, mask;
        const char *ipText, *maskText, *broadcast;
    };
    // The expected broadcast is ip | ~mask. In the last row the mask octet 252 inverts to 3 and 5
    // | 3 is 7, which gives 172.16.7.255. A mask of all ones inverts to zero, so that address is
    // its own broadcast.
    const Case cases[] = {
        {Ip(192, 168, 1, 20), Ip(255, 255, 255, 0), "192.168.1.20", "255.255.255.0", "192.168.1.255"},
        {Ip(10, 1, 2, 3), Ip(255, 255, 0, 0), "10.1.2.3", "255.255.0.0", "10.1.255.255"},
        {Ip(10, 1, 2, 3), Ip(255, 255, 255, 255), "10.1.2.3", "255.255.255.255", "10.1.2.3"},
        {Ip(172, 16, 5, 4), Ip(255, 255, 252, 0), "172.16.5.4", "255.255.252.0", "172.16.7.255"},
    };
    for (const Case& c : cases) {
        const auto list = CNetworkAdapters::FromTable({Adapter("eth0", Kind::Ethernet, {{c.ip, c.mask}})});
        ASSERT_EQ(list.Count(), 1);
        EXPECT_EQ(list[0].Description, "eth0");
        EXPECT_EQ(list[0].IP, c.ipText);
        EXPECT_EQ(list[0].Mask, c.maskText);
        EXPECT_EQ(list[0].Broadcast, c.broadcast);
    }
}

TEST(NetworkAdapters, KeepsUpEthernetAndWifiAdaptersWithAnAddressInTheSystemsOrder)
{
    const std::uint32_t m24 = Ip(255, 255, 255, 0);
    // Each rejected record fails for a single reason: lo and ppp0 by their kind, unplugged by its
    // zero address, down by its state and v6only by having no IPv4 entry.
    const CNetworkAdapters::AdapterTable table{
        Adapter("lo", Kind::Other, {{Ip(127, 0, 0, 1), Ip(255, 0, 0, 0)}}),
        Adapter("wlan0", Kind::Wifi, {{Ip(192, 168, 7, 9), m24}}),
        Adapter("unplugged", Kind::Ethernet, {{0, 0}}),
        Adapter("down", Kind::Ethernet, {{Ip(10, 9, 9, 9), m24}}, false),
        Adapter("ppp0", Kind::Other, {{Ip(10, 64, 0, 1), Ip(255, 255, 255, 255)}}),
        Adapter("v6only", Kind::Ethernet, {}),
        Adapter("eth0", Kind::Ethernet, {{Ip(10, 0, 0, 5), m24}, {Ip(10, 0, 1, 5), m24}}),
    };
    const auto list = CNetworkAdapters::FromTable(table);
    ASSERT_EQ(list.Count(), 2);
    EXPECT_EQ(list[0].Description, "wlan0");
    EXPECT_EQ(list[1].Description, "eth0");
    EXPECT_EQ(list[1].IP, "10.0.0.5"); // the first address only
    EXPECT_EQ(list.BroadcastAddresses(), QStringList({"192.168.7.255", "10.0.0.255"}));

    EXPECT_EQ(CNetworkAdapters::FromTable({table[0], table[2]}).Count(), 0); // no usable adapter is no failure
}

TEST(NetworkAdapters, ManyAdaptersAreAllRead)
{
    CNetworkAdapters::AdapterTable table;
    for (int i = 0; i < 40; ++i)
        table.push_back(Adapter("eth", Kind::Ethernet, {{Ip(10, i, 0, 1), Ip(255, 255, 0, 0)}}));
    const auto list = CNetworkAdapters::FromTable(table);
    ASSERT_EQ(list.Count(), 40);
    EXPECT_EQ(list[39].Broadcast, "10.39.255.255");
}

TEST(NetworkAdapters, TheListIsBuiltOnceAndAFailedBuildIsTriedAgain)
{
    CNetworkAdapters::CInstanceGuard guard;
    int reads = 0;
    const std::uint32_t m24 = Ip(255, 255, 255, 0);
    auto reader = [&]() -> CNetworkAdapters::AdapterTable {
        ++reads;
        if (reads == 1)
            throw CException(QStringLiteral("Getting adaptor information failed."));
        // The table "changes" on every read: only the first successful one may count.
        return {Adapter("eth0", Kind::Ethernet, {{Ip(10, 0, reads, 1), m24}})};
    };
    try {
        guard.Get(reader);
        FAIL() << "no error";
    } catch (const CException& e) {
        EXPECT_EQ(e.Message(), "Getting adaptor information failed.");
    }
    const CNetworkAdapters& first = guard.Get(reader);
    const CNetworkAdapters& second = guard.Get(reader);
    EXPECT_EQ(&first, &second);
    EXPECT_EQ(reads, 2);
    EXPECT_EQ(second[0].IP, "10.0.2.1");
}

TEST(NetworkAdapters, ConcurrentFirstCallsBuildOnce)
{
    CNetworkAdapters::CInstanceGuard guard;
    std::atomic<int> reads{0};
    auto reader = [&]() -> CNetworkAdapters::AdapterTable {
        ++reads;
        // Holds the first build open while the other threads arrive. Without the pause the calls
        // could run one after another and the test would prove nothing about concurrency.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        return {Adapter("eth0", Kind::Ethernet, {{Ip(10, 0, 0, 1), Ip(255, 0, 0, 0)}})};
    };
    std::vector<const CNetworkAdapters*> seen(8);
    std::vector<std::thread> threads;
    // The vector has its full size before the threads start and each thread writes only its own
    // element, so no lock is needed. The index is captured by value because the loop goes on
    // changing it.
    for (int i = 0; i < 8; ++i)
        threads.emplace_back([&, i] { seen[i] = &guard.Get(reader); });
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(reads, 1);
    for (const auto* list : seen)
        EXPECT_EQ(list, seen[0]);
}

} // namespace
