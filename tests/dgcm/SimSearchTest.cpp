// The discovery search against zelk-sim on loopback: requests go to 127.255.255.255, a
// broadcast that stays on the loopback interface, and reach the simulator's socket on
// 0.0.0.0:22266; each device answers from its own address.

#include "dgcm/CDGCMDiscover.h"

#include "common/CException.h"
#include "device/CZelk.h"
#include "SimProcess.h"

#include <QBuffer>
#include <QJsonArray>

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace {

using Clock = std::chrono::steady_clock;

// The tests pass the address of this list to the constructor. Being at namespace scope, it
// outlives every search object that refers to it.
const QStringList LoopbackBroadcast{"127.255.255.255"};

// Makes Accepting() and RxList() callable from the tests and inherits the base constructors.
// Nothing is overridden, so the search that runs is the one of the base class.
class TestDiscover : public CDGCMDiscover
{
public:
    using CDGCMDiscover::Accepting;
    using CDGCMDiscover::CDGCMDiscover;
    using CDGCMDiscover::RxList;
};

long long Ms(Clock::duration d)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
}

QStringList Names(const CDGCMDiscover::CSearchResults& results)
{
    QStringList names;
    for (const auto& r : results)
        names << r.Name;
    return names;
}

// Picks the simulator's discovery records with the given command and keeps their order, so an
// index into the result is also the order in which the requests were recorded.
QList<QJsonObject> Requests(const SimProcess& sim, const char* cmd)
{
    QList<QJsonObject> out;
    for (const QJsonObject& r : sim.Records(QStringLiteral("discovery")))
        if (r.value(QStringLiteral("cmd")).toString() == QLatin1String(cmd))
            out << r;
    return out;
}

TEST(SimSearch, NoAnswerMeansFiveAnnouncementsHalfASecondApartAndNoList)
{
    SimProcess sim(2, {"--fault", "all:no-reply@find_all"});
    TestDiscover discover(&LoopbackBroadcast);
    const auto start = Clock::now();
    EXPECT_FALSE(discover.Search());
    // Five announcements, each followed by half a second of waiting, make 2500 ms. The bound
    // leaves 50 ms for timer tolerance.
    EXPECT_GE(Ms(Clock::now() - start), 2450);
    EXPECT_FALSE(discover.Accepting());

    ASSERT_TRUE(sim.WaitForRecords("discovery", 0, 5));
    const auto requests = Requests(sim, "find_all");
    // Two devices are simulated, yet five records are expected: a broadcast is recorded once, not
    // once for each device that hears it.
    ASSERT_EQ(requests.size(), 5);
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(requests[i].value("id").toInt(), i + 1);
        EXPECT_EQ(requests[i].value("to").toString(), "127.255.255.255");
        EXPECT_EQ(requests[i].value("port").toInt(), discover.LocalPort());
    }
}

TEST(SimSearch, AFirstAnswerAfterOnePointTwoSecondsFollowsThreeAnnouncements)
{
    // Only the first request is answered, 1200 ms late. Announcements go out at about 0, 500 and
    // 1000 ms, so the answer arrives before the fourth would be due at 1500 ms, and the next free
    // id is 4.
    SimProcess sim(1, {"--fault", "1:late-reply@find_all#1=1200", "--fault", "1:no-reply@find_all#2", "--fault",
                       "1:no-reply@find_all#3"});
    TestDiscover discover(&LoopbackBroadcast);
    const auto result = discover.Search();
    ASSERT_TRUE(result);
    EXPECT_EQ(result->size(), 1u);
    EXPECT_EQ(Requests(sim, "find_all").size(), 3);
    EXPECT_EQ(discover.NextId(), 4);
}

TEST(SimSearch, DevicesAreListedInArrivalOrderWithTheirItems)
{
    // The delays set the order of arrival: device 2 answers at once, 3 after 60 ms, 1 after 120 ms
    // and 4 after 180 ms. An order by number or address would therefore fail the test.
    SimProcess sim(4, {"--fault", "1:late-reply@find_all=120", "--fault", "3:late-reply@find_all=60", "--fault",
                       "4:late-reply@find_all=180", "--fault", "4:twice", "--set", "3:product=OTHER0001", "--set",
                       "2:detail=Hall B"});
    TestDiscover discover(&LoopbackBroadcast);
    const auto start = Clock::now();
    const auto result = discover.Search();
    const auto took = Ms(Clock::now() - start);
    ASSERT_TRUE(result);
    // Device 4 answers twice: listed once.
    EXPECT_EQ(Names(*result), QStringList({"Zelk-2", "Zelk-3", "Zelk-1", "Zelk-4"}));
    const auto& first = (*result)[0];
    EXPECT_EQ(first.IP, sim.Address(2));
    EXPECT_EQ(first.MAC, "00-1B-5A-00-00-02");
    EXPECT_EQ(first.Detail, "Hall B");
    EXPECT_EQ(first.ProductCode, "QXTRPMLV0815");
    EXPECT_EQ(first.FirmwareVersion, "3.8.0");
    EXPECT_EQ(first.SerialNumber.size(), 11);
    EXPECT_EQ((*result)[1].ProductCode, "OTHER0001"); // no filter here
    EXPECT_EQ(Requests(sim, "find_all").size(), 1);
    // The last answer comes 180 ms after the request and restarts the half second of quiet. The
    // bound takes 450 ms of that to leave some tolerance.
    EXPECT_GE(took, 180 + 450); // half a second after the last answer
    EXPECT_EQ(discover.RxList().Count(), 0);
}

TEST(SimSearch, AnAnswerAfterTheQuietTimeIsDropped)
{
    // Device 1 answers at once, so the search is over after about half a second, well before this
    // answer is sent at 1500 ms.
    SimProcess sim(2, {"--fault", "2:late-reply@find_all=1500"});
    TestDiscover discover(&LoopbackBroadcast);
    const auto start = Clock::now();
    const auto result = discover.Search();
    ASSERT_TRUE(result);
    EXPECT_EQ(Names(*result), QStringList({"Zelk-1"}));
    // Counted from the start of the search, 1800 ms is past the late answer. An empty list then
    // shows that the answer was not queued, where a following search could have taken it for its
    // own.
    std::this_thread::sleep_until(start + std::chrono::milliseconds(1800));
    EXPECT_EQ(discover.RxList().Count(), 0);
}

TEST(SimSearch, OneBadAnswerFailsTheWholeSearch)
{
    struct Case
    {
        const char* fault;
        const char* error;
    };
    const Case cases[] = {
        {"2:items@find_all=9", "CDGCMDiscover::Search: Incorrect discovery answer."},
        {"2:wrong-cmd@find_all=ok", "CDGCMDiscover::Search: Incorrect discovery answer."},
        {"2:malformed-json@find_all", "CDGCM::ParseAnswer: JSON Parser failure."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fault);
        // The delays put the bad answer between two good ones. Device 1 has already been received
        // when the failure comes, and device 3 answers after it, so neither the earlier result nor
        // the later one may save the search.
        SimProcess sim(
            3, {"--fault", c.fault, "--fault", "2:late-reply@find_all=30", "--fault", "3:late-reply@find_all=60"});
        TestDiscover discover(&LoopbackBroadcast);
        try {
            discover.Search();
            ADD_FAILURE() << "no error";
        } catch (const CException& e) {
            EXPECT_EQ(e.Message(), c.error);
            // The cause names the device that sent it.
            const QStringList chain = ExceptionChain(std::current_exception());
            // Entry 0 of the chain is the message checked above and entry 1 is its cause. value()
            // gives an empty string for a chain that is too short, so the comparison fails instead
            // of reading out of range.
            EXPECT_EQ(chain.value(1), QStringLiteral("The answer came from %1.").arg(sim.Address(2)));
        }
        // An exception must leave the object as a normal end does: no longer accepting, and with
        // nothing queued for the next search.
        EXPECT_FALSE(discover.Accepting());
        EXPECT_EQ(discover.RxList().Count(), 0);
    }
}

// One device flooding the search with copies of its answer hides no other device:
// the copies never take the queue's room, each device is listed once, and the limit
// (lowered here from 16384) counts devices, not answers.
TEST(SimSearch, AFloodOfOneDeviceIsListedOnceAndTheLimitCountsDevices)
{
    {
        SimProcess sim(3, {"--fault", "1:flood@find_all=20000"});
        TestDiscover discover(&LoopbackBroadcast);
        // Set before Search() so that it holds for the whole collection. At 40 places against
        // 20000 copies, devices 2 and 3 would find no room if each copy took one.
        discover.RxList().SetLimit(40);
        const auto flooded = discover.Search();
        ASSERT_TRUE(flooded);
        EXPECT_EQ(Names(*flooded), QStringList({"Zelk-1", "Zelk-2", "Zelk-3"}));
        EXPECT_EQ(discover.SearchWarning(), QString());
    }
    {
        // Answers that differ (two requests reach each device, answered with other
        // ids) but come from one address and MAC: one device.
        const QStringList twice{"127.255.255.255", "127.255.255.255"};
        SimProcess sim(2);
        TestDiscover discover(&twice);
        const auto answers = discover.Search();
        ASSERT_TRUE(answers);
        EXPECT_EQ(Names(*answers), QStringList({"Zelk-1", "Zelk-2"}));
        // The address stands in the list twice, so a single round of announcing sends two
        // requests. The count proves that both went out and that the two answers of each device
        // really had to be merged.
        EXPECT_EQ(Requests(sim, "find_all").size(), 2);
    }
    {
        // More devices than the limit: the first ones, and the warning once.
        SimProcess sim(6);
        TestDiscover discover(&LoopbackBroadcast);
        // Six devices answer and four places exist, so the last two to arrive are left out. The
        // search still succeeds and reports the shortfall only through SearchWarning().
        discover.RxList().SetLimit(4);
        const auto some = discover.Search();
        ASSERT_TRUE(some);
        EXPECT_EQ(some->size(), 4u);
        EXPECT_EQ(discover.SearchWarning(), "More than 4 devices answered the search; only the first 4 are listed.");
    }
}

TEST(SimSearch, TypeVersionCategoryAndIdsOfAnAnswerAreNotExamined)
{
    // The type, version, id and category are all unusual here, and only the command and the ten
    // data items are in order. The listed IP is the third data item and the name the tenth.
    SimProcess sim(1, {"--fault", "1:reply@find_all={\"type\":\"other\",\"ver\":7,\"id\":-3,\"cat\":\"system\","
                                  "\"cmd\":\"present\",\"data\":[\"m\",\"d\",\"10.1.1.1\",3,4,5,\"P\",\"1.0\","
                                  "\"S\",\"N\"]}"});
    TestDiscover discover(&LoopbackBroadcast);
    const auto result = discover.Search();
    ASSERT_TRUE(result);
    ASSERT_EQ(result->size(), 1u);
    EXPECT_EQ((*result)[0].IP, "10.1.1.1");
    EXPECT_EQ((*result)[0].Name, "N");
}

TEST(SimSearch, AnEmptyDatagramEndsTheCollectionWithTheResultsSoFar)
{
    // Device 1 answers at once, the empty datagram follows at 30 ms and device 3 would answer at
    // 60 ms. The collection has ended by then, so device 3 is missing from the result although its
    // answer is a good one.
    SimProcess sim(
        3, {"--fault", "2:empty", "--fault", "2:late-reply@find_all=30", "--fault", "3:late-reply@find_all=60"});
    TestDiscover discover(&LoopbackBroadcast);
    const auto result = discover.Search();
    ASSERT_TRUE(result);
    EXPECT_EQ(Names(*result), QStringList({"Zelk-1"}));
    // Gives the answer of device 3 time to arrive, so that the empty list shows it was dropped and
    // not merely still on its way.
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    EXPECT_EQ(discover.RxList().Count(), 0);
}

TEST(SimSearch, IdentifyRequestsReachTheDeviceMeantAndGetNoAnswer)
{
    SimProcess sim(3);
    TestDiscover discover(&LoopbackBroadcast);
    // The search is answered in its first round and uses up id 1, which is why the first identify
    // request below carries id 2.
    ASSERT_TRUE(discover.Search());
    discover.IdentifyIPStart(sim.Address(2));
    discover.IdentifyIPStop(sim.Address(2));
    ASSERT_TRUE(sim.WaitForRecords("discovery", 2, 2));
    // Read for device 2 alone, so the search request before it, which was meant for all devices,
    // does not shift the indexes.
    const auto records = sim.Records("discovery", 2);
    EXPECT_EQ(records[0].value("cmd").toString(), "identify_ip_start");
    EXPECT_EQ(records[0].value("id").toInt(), 2);
    EXPECT_EQ(records[0].value("data").toArray(), QJsonArray({sim.Address(2)}));
    EXPECT_EQ(records[1].value("cmd").toString(), "identify_ip_stop");
    EXPECT_EQ(discover.RxList().Count(), 0);
}

TEST(SimSearch, DevicesAnswerOnlyRequestsFromTheirDeviceNetwork)
{
    // Requests sent over loopback do not come from this network. The devices ignore them so fully
    // that not even a discovery record is made, which sets this apart from a device that hears a
    // request and stays silent.
    SimProcess sim(2, {"--device-network", "10.77.0.0/24"});
    TestDiscover discover(&LoopbackBroadcast);
    EXPECT_FALSE(discover.Search());
    EXPECT_TRUE(sim.Records("discovery").isEmpty());
}

TEST(SimSearch, ARequestToOneDevicesAddressIsAnsweredByThatDeviceAlone)
{
    SimProcess sim(3);
    // A plain device address takes the place of the broadcast. Search() treats it the same way,
    // and the other two devices never see the request.
    const QStringList addresses{sim.Address(3)};
    TestDiscover discover(&addresses);
    const auto result = discover.Search();
    ASSERT_TRUE(result);
    EXPECT_EQ(Names(*result), QStringList({"Zelk-3"}));
}

// A device restarting after an activation answers no search; once back it is found
// with its new version.
TEST(SimSearch, ARestartingDeviceIsSilentUntilItIsBackWithItsNewVersion)
{
    // The restart must last longer than one whole search, which ends about half a second after its
    // last answer. Three seconds leave room for that.
    SimProcess sim(2, {"--set", "1:restart-ms=3000", "--set", "1:version-after-update=3.9.0"});
    {
        CZelk zelk(sim.Address(1));
        zelk.SetReplyTimeout(2000);
        QString mac, product, firmware;
        std::uint32_t serial = 0;
        // The order matters: the MAC read here is what Unlock() needs, and the file must have been
        // sent before LoadFirmwareUpdate() can name it.
        zelk.GetProperties(mac, product, firmware, serial);
        zelk.Unlock(mac);
        QByteArray data(600, 'u');
        // QBuffer works on the byte array it is given and does not copy it, so data has to outlive
        // the buffer.
        QBuffer buffer(&data);
        buffer.open(QIODevice::ReadOnly);
        zelk.SendFile(buffer, "fw.s37");
        zelk.LoadFirmwareUpdate("fw.s37");
    }
    ASSERT_TRUE(sim.WaitForRecords("restart", 1));
    TestDiscover discover(&LoopbackBroadcast);
    const auto during = discover.Search();
    ASSERT_TRUE(during);
    EXPECT_EQ(Names(*during), QStringList({"Zelk-2"}));
    // If the device were already back, its absence from the list above would not show that a
    // restarting device is silent, so the test stops here.
    ASSERT_TRUE(sim.Records("back", 1).isEmpty()) << "the search outlasted the restart";

    // Waits up to 8 s for the return, well above the 3 s the restart takes.
    ASSERT_TRUE(sim.WaitForRecords("back", 1, 1, 8000));
    const auto after = discover.Search();
    ASSERT_TRUE(after);
    ASSERT_EQ(after->size(), 2u);
    // Only device 1 took the update, so device 2 must still report the old version. The name
    // decides which one is expected, which keeps the check independent of the order of arrival.
    for (const auto& device : *after)
        EXPECT_EQ(device.FirmwareVersion, device.Name == "Zelk-1" ? "3.9.0" : "3.8.0") << device.Name.toStdString();
}

} // namespace
