// Discovery over real adapters, inside the test network of scripts/netns: the program's
// side runs in "pc", the devices in "lan". Nothing here touches the machine's own network.

#include "dgcm/CDGCMDiscover.h"
#include "dgcm/CNetworkAdapters.h"

#include "common/CException.h"
#include "SimProcess.h"
#include "TestNetwork.h"

#include <gtest/gtest.h>

#include <QJsonObject>

#include <memory>

namespace {

using testnet::TestNetwork;

class InTestNetwork : public ::testing::Test
{
protected:
    void SetUp() override
    {
        net = std::make_unique<TestNetwork>();
        if (!net->Up())
            GTEST_SKIP() << "Skipped: no test network (" << net->WhyNot() << ")";
    }

    // Three devices, 10.77.0.20 to .22, in "lan".
    std::unique_ptr<SimProcess> LanDevices()
    {
        return std::make_unique<SimProcess>(net->Launcher("lan"), QStringLiteral("10.77.0.20"), 3,
                                            QStringList{"--device-network", "10.77.0.0/24"});
    }

    // The find_all requests the devices heard, once the search is over.
    static QList<QJsonObject> FindAll(const SimProcess& sim)
    {
        QList<QJsonObject> out;
        for (const QJsonObject& r : sim.Records(QStringLiteral("discovery")))
            if (r.value(QStringLiteral("cmd")).toString() == QLatin1String("find_all"))
                out << r;
        return out;
    }

    std::unique_ptr<TestNetwork> net;
};

TEST_F(InTestNetwork, TheAdapterListOfThePcGivesItsDirectedBroadcast)
{
    std::vector<TNetworkAdapter> adapters;
    net->RunIn("pc", [&] { adapters = CNetworkAdapters::Instance().Adapters(); });
    // lo is skipped; the veth is the one Ethernet adapter.
    ASSERT_EQ(adapters.size(), 1u);
    EXPECT_EQ(adapters[0].Description, "veth-pc");
    EXPECT_EQ(adapters[0].IP, "10.77.0.1");
    EXPECT_EQ(adapters[0].Mask, "255.255.255.0");
    EXPECT_EQ(adapters[0].Broadcast, "10.77.0.255");
}

TEST_F(InTestNetwork, ASearchToTheAdaptersBroadcastFindsTheLanDevices)
{
    auto devices = LanDevices();
    std::optional<CDGCMDiscover::CSearchResults> results;
    net->RunIn("pc", [&] {
        const QStringList addresses = CNetworkAdapters::Instance().BroadcastAddresses();
        CDGCMDiscover discover(&addresses);
        results = discover.Search();
    });
    ASSERT_TRUE(results);
    ASSERT_EQ(results->size(), 3u);
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ((*results)[i].IP, QStringLiteral("10.77.0.%1").arg(20 + i));
    const auto requests = FindAll(*devices);
    ASSERT_EQ(requests.size(), 1);
    EXPECT_EQ(requests[0].value("to").toString(), "10.77.0.255");
    EXPECT_EQ(requests[0].value("from").toString(), "10.77.0.1");
}

TEST_F(InTestNetwork, WithoutAnAddressListRequestsGoTo255_255_255_255)
{
    auto devices = LanDevices();
    std::optional<CDGCMDiscover::CSearchResults> results;
    net->RunIn("pc", [&] {
        CDGCMDiscover discover;
        results = discover.Search();
    });
    ASSERT_TRUE(results);
    EXPECT_EQ(results->size(), 3u);
    const auto requests = FindAll(*devices);
    ASSERT_EQ(requests.size(), 1);
    EXPECT_EQ(requests[0].value("to").toString(), "255.255.255.255");
}

TEST_F(InTestNetwork, AnUnreachableDestinationStopsTheSendingThere)
{
    auto devices = LanDevices();
    ASSERT_EQ(net->Exec("pc", "ip route add unreachable 198.51.100.0/24"), 0);
    QString error;
    net->RunIn("pc", [&] {
        const QStringList addresses{"10.77.0.255", "198.51.100.255", "10.77.0.255"};
        CDGCMDiscover discover(&addresses);
        try {
            discover.IdentifyIPStart("10.77.0.21");
        } catch (const CException& e) {
            error = e.Message();
        }
    });
    EXPECT_EQ(error, CDGCMDiscover::ProbeFailedText);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const auto heard = devices->Records(QStringLiteral("discovery"));
    ASSERT_EQ(heard.size(), 1);
    EXPECT_EQ(heard[0].value("cmd").toString(), "identify_ip_start");
    EXPECT_EQ(heard[0].value("device").toInt(), 2);
}

} // namespace
