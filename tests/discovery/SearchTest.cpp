// The discovery search against devices played inside the test, on loopback: requests go
// to 127.255.255.255, a broadcast that stays on the loopback interface.

#include "dgcm/CDGCMDiscover.h"

#include "common/CException.h"
#include "FakeDevices.h"

#include <gtest/gtest.h>

namespace {

using namespace testpeer;
using Clock = std::chrono::steady_clock;

// The search object takes this list by address, and a namespace-scope list outlives each search
// object the tests make.
const QStringList LoopbackBroadcast{"127.255.255.255"};

// The using-declarations let the tests call Accepting and RxList directly, to check that a
// finished search takes in no more datagrams and leaves none queued.
class TestDiscover : public CDGCMDiscover
{
public:
    using CDGCMDiscover::CDGCMDiscover;
    using CDGCMDiscover::Accepting;
    using CDGCMDiscover::RxList;
};

// The cast truncates, so 449.9 ms counts as 449 and a lower bound is never met by rounding up.
long long Ms(Clock::duration d)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
}

// Answers only the first request, with the given answers.
FakeDevices::Script FirstRequest(std::vector<ScriptedAnswer> answers)
{
    // The answers are captured by value because the returned script runs after this function has
    // returned. Requests are counted from 1; later ones get an empty vector, which means silence.
    return [answers](int n, const Datagram&) { return n == 1 ? answers : std::vector<ScriptedAnswer>{}; };
}

TEST(Search, NoDeviceMeansFiveAnnouncementsHalfASecondApartAndNoList)
{
    FakeDevices devices([](int, const Datagram&) { return std::vector<ScriptedAnswer>{}; });
    TestDiscover discover(&LoopbackBroadcast);
    const auto start = Clock::now();
    const auto result = discover.Search();
    const auto took = Ms(Clock::now() - start);
    EXPECT_FALSE(result);
    // Five announcements, each followed by a wait of 500 ms, take about 2500 ms. The bound leaves
    // 50 ms for timer tolerance and sets no upper limit, so a slow machine does not fail here.
    EXPECT_GE(took, 2450);

    const auto requests = devices.Requests();
    // Stops the test on a wrong count, since the loop below indexes the entries 0 to 4.
    ASSERT_EQ(requests.size(), 5u);
    for (int i = 0; i < 5; ++i) {
        // The bytes are compared whole, including the closing CRLF. Each repeat is a new request
        // with its own id, 1 to 5, not a resend of the first.
        EXPECT_EQ(requests[i].Request.Data,
                  QStringLiteral("{\"type\":\"dgcm\",\"ver\":1,\"id\":%1,\"cat\":\"discovery\",\"cmd\":\"find_all\"}\r\n")
                      .arg(i + 1)
                      .toLatin1());
        EXPECT_EQ(requests[i].Request.Destination, "127.255.255.255");
        if (i > 0) {
            EXPECT_GE(Ms(requests[i].At - requests[i - 1].At), 450);
        }
    }
    EXPECT_FALSE(discover.Accepting());
}

TEST(Search, AnAnswerAfterOnePointTwoSecondsFollowsThreeAnnouncements)
{
    // Announcements go out at about 0, 500 and 1000 ms. The answer at 1200 ms comes before the
    // fourth would be due at 1500 ms, so exactly three are heard.
    FakeDevices devices(FirstRequest({{1200, "127.0.0.2", PresentAnswer("127.0.0.2", "late riser")}}));
    TestDiscover discover(&LoopbackBroadcast);
    const auto result = discover.Search();
    ASSERT_TRUE(result);
    ASSERT_EQ(result->size(), 1u);
    EXPECT_EQ(devices.Requests().size(), 3u);
    // Ids 1 to 3 went to the three announcements, so 4 is the next one free.
    EXPECT_EQ(discover.NextId(), 4);
}

TEST(Search, DevicesAreListedInArrivalOrderWithTheirItems)
{
    // Only the type differs from a well-formed answer. The device must still be listed, so the
    // search filters neither on type nor on product code.
    QByteArray otherType = PresentAnswer("127.0.0.4", "third", 10, "FOREIGN0001");
    otherType.replace("\"type\":\"dgcm\"", "\"type\":\"other\"");
    FakeDevices devices(FirstRequest({
        {0, "127.0.0.3", PresentAnswer("127.0.0.3", "first")},
        {40, "127.0.0.2", PresentAnswer("127.0.0.2", "second")},
        {80, "127.0.0.4", otherType},
        {120, "127.0.0.2", PresentAnswer("127.0.0.2", "second")}, // answered twice: listed twice
    }));
    TestDiscover discover(&LoopbackBroadcast);
    const auto start = Clock::now();
    const auto result = discover.Search();
    const auto took = Ms(Clock::now() - start);
    ASSERT_TRUE(result);
    ASSERT_EQ(result->size(), 4u);
    const auto& r = *result;
    EXPECT_EQ(r[0].Name, "first");
    EXPECT_EQ(r[1].Name, "second");
    EXPECT_EQ(r[2].Name, "third");
    EXPECT_EQ(r[3].Name, "second");
    EXPECT_EQ(r[0].IP, "127.0.0.3");
    EXPECT_EQ(r[0].MAC, "00:11:22:33:44:03");
    EXPECT_EQ(r[0].Detail, "detail");
    EXPECT_EQ(r[0].ProductCode, "QXTRPMLV0815");
    EXPECT_EQ(r[2].ProductCode, "FOREIGN0001");
    EXPECT_EQ(r[0].FirmwareVersion, "3.8.1");
    EXPECT_EQ(r[0].SerialNumber, "00000012345");
    // The first answer arrives well before 500 ms, and from then on the search only collects, so
    // no second announcement goes out.
    EXPECT_EQ(devices.Requests().size(), 1u);
    // The collection ends half a second after the last answer.
    EXPECT_GE(took, 120 + 450);
    EXPECT_FALSE(discover.Accepting());
    EXPECT_EQ(discover.RxList().Count(), 0);
}

TEST(Search, AnAnswerAfterTheQuietTimeIsDropped)
{
    // The prompt answer starts a quiet time of half a second, so the collection is over at about
    // 500 ms, long before the second answer at 1500 ms.
    FakeDevices devices(FirstRequest({
        {0, "127.0.0.2", PresentAnswer("127.0.0.2", "prompt")},
        {1500, "127.0.0.3", PresentAnswer("127.0.0.3", "late")},
    }));
    TestDiscover discover(&LoopbackBroadcast);
    const auto start = Clock::now();
    const auto result = discover.Search();
    ASSERT_TRUE(result);
    ASSERT_EQ(result->size(), 1u);
    EXPECT_EQ((*result)[0].Name, "prompt");
    // The late answer arrives after the search and is not queued.
    std::this_thread::sleep_until(start + std::chrono::milliseconds(1800));
    // The sleep ran to 1800 ms after the start, about 300 ms past the late answer, so an empty
    // queue means it was dropped and not merely still on its way.
    EXPECT_EQ(discover.RxList().Count(), 0);
}

TEST(Search, OneBadAnswerFailsTheWholeSearch)
{
    struct Case
    {
        const char* name;
        QByteArray bad;
        QString error;
    };
    // Differs from a good answer only in the capital P, which shows that the command is compared
    // with regard to case.
    QByteArray wrongCmd = PresentAnswer("127.0.0.3", "b");
    wrongCmd.replace("\"present\"", "\"Present\"");
    // The first three are valid JSON that Search itself rejects by item count or command; the last
    // two fail earlier, in ParseAnswer, and carry its message.
    const Case cases[] = {
        {"nine items", PresentAnswer("127.0.0.3", "b", 9), "CDGCMDiscover::Search: Incorrect discovery answer."},
        {"eleven items", PresentAnswer("127.0.0.3", "b", 11), "CDGCMDiscover::Search: Incorrect discovery answer."},
        {"other command", wrongCmd, "CDGCMDiscover::Search: Incorrect discovery answer."},
        {"not JSON", "present", "CDGCM::ParseAnswer: JSON Parser failure."},
        {"no cmd", "{\"type\":\"dgcm\",\"ver\":1,\"id\":1,\"cat\":\"discovery\"}",
         "CDGCM::ParseAnswer: Badly formed JSON from controller."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The bad answer sits between two good ones, so the test shows that results already
        // collected are given up when the error is thrown.
        FakeDevices devices(FirstRequest({
            {0, "127.0.0.2", PresentAnswer("127.0.0.2", "good")},
            {20, "127.0.0.3", c.bad},
            {40, "127.0.0.4", PresentAnswer("127.0.0.4", "good too")},
        }));
        TestDiscover discover(&LoopbackBroadcast);
        try {
            discover.Search();
            // Records the failure without throwing, so the state checks below still run for this
            // case.
            ADD_FAILURE() << "no error";
        } catch (const CException& e) {
            EXPECT_EQ(e.Message(), c.error);
        }
        // Leaving Search by an exception must also stop the receiving and empty the queue, just as
        // a normal return does.
        EXPECT_FALSE(discover.Accepting());
        EXPECT_EQ(discover.RxList().Count(), 0);
    }
}

TEST(Search, AnEmptyDatagramEndsTheCollectionWithTheResultsSoFar)
{
    // The empty datagram at 30 ms ends the collection at once, without the usual half second of
    // quiet, so the answer at 60 ms comes too late to be listed.
    FakeDevices devices(FirstRequest({
        {0, "127.0.0.2", PresentAnswer("127.0.0.2", "one")},
        {30, "127.0.0.3", QByteArray()},
        {60, "127.0.0.4", PresentAnswer("127.0.0.4", "after the end")},
    }));
    TestDiscover discover(&LoopbackBroadcast);
    const auto result = discover.Search();
    ASSERT_TRUE(result);
    ASSERT_EQ(result->size(), 1u);
    EXPECT_EQ((*result)[0].Name, "one");
    // Lets the answer sent at 60 ms arrive, so that the queue check covers it.
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    EXPECT_EQ(discover.RxList().Count(), 0);
}

TEST(Search, IdentifyRequestsAreBroadcastAndTheirAnswersDropped)
{
    // Unlike FirstRequest, this script answers each request, so the identify requests get answers
    // that the object has to ignore.
    FakeDevices devices([](int, const Datagram& d) {
        return std::vector<ScriptedAnswer>{{0, d.Data.contains("find_all") ? "127.0.0.2" : "127.0.0.3",
                                            PresentAnswer("127.0.0.2", "x")}};
    });
    TestDiscover discover(&LoopbackBroadcast);
    ASSERT_TRUE(discover.Search());
    discover.IdentifyIPStart("127.0.0.2");
    discover.IdentifyIPStop("127.0.0.2");
    // Gives the answers to both identify requests time to arrive before the queue is checked.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(discover.RxList().Count(), 0);
    const auto requests = devices.Requests();
    ASSERT_EQ(requests.size(), 3u);
    // The search used id 1, so the identify requests carry 2 and 3 from the same counter. The
    // space before "data" is part of the expected bytes.
    EXPECT_EQ(requests[1].Request.Data,
              "{\"type\":\"dgcm\",\"ver\":1,\"id\":2,\"cat\":\"discovery\",\"cmd\":\"identify_ip_start\", "
              "\"data\":[\"127.0.0.2\"]}\r\n");
    EXPECT_EQ(requests[2].Request.Destination, "127.255.255.255");
    EXPECT_TRUE(requests[2].Request.Data.contains("\"id\":3,\"cat\":\"discovery\",\"cmd\":\"identify_ip_stop\""));
}

} // namespace
