#include "dgcm/CDGCMDiscover.h"
#include "ErrorText.h"

#include "common/CException.h"
#include "AddressForms.h"
#include "UdpPeer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace {

using testpeer::UdpPeer;

// Opens the transport's inner state to the tests.
class TestDiscover : public CDGCMDiscover
{
public:
    using CDGCMDiscover::CDGCMDiscover;
    using CDGCMDiscover::ReceiveText;
    using CDGCMDiscover::RxList;
    using CDGCMDiscover::SetAccepting;
};

TEST(DiscoverSend, OneDatagramPerAddressInListOrderToPort22266)
{
    UdpPeer device("0.0.0.0", 22266);
    const QStringList addresses{"127.0.0.2", "127.0.0.3"};
    TestDiscover discover(&addresses);
    discover.SendRequest("discovery", "find_all");

    const QByteArray expected = "{\"type\":\"dgcm\",\"ver\":1,\"id\":1,\"cat\":\"discovery\",\"cmd\":\"find_all\"}\r\n";
    for (const QString& destination : addresses) {
        auto d = device.Receive(5000);
        ASSERT_TRUE(d);
        EXPECT_EQ(d->Destination, destination);
        EXPECT_EQ(d->Data, expected);
        EXPECT_EQ(d->SourcePort, discover.LocalPort());
    }
    EXPECT_FALSE(device.Receive(100));
}

TEST(DiscoverSend, AnEmptyAddressListSendsNothing)
{
    UdpPeer device("0.0.0.0", 22266);
    const QStringList none;
    TestDiscover discover(&none);
    discover.IdentifyIPStart("127.0.0.2");
    EXPECT_FALSE(device.Receive(200));
    EXPECT_EQ(discover.NextId(), 2);
}

TEST(DiscoverSend, CharactersAbove127LeaveAsQuestionMarks)
{
    struct Case
    {
        QString text;
        QByteArray bytes;
    };
    const Case cases[] = {
        {QStringLiteral("plain\r\n"), "plain\r\n"},
        {QString::fromUtf8("caf\xC3\xA9"), "caf?"},
        {QString::fromUtf8("\xE2\x82\xAC"
                           "1"),
         "?1"},
        {QString::fromUtf8("a\xF0\x9F\x98\x80"
                           "b"),
         "a?b"}, // one character outside the basic plane
        {QString(QChar(0x7F)), "\x7F"},
        {QString(QChar(0x80)), "?"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(CDGCMDiscover::ToAscii(c.text), c.bytes) << c.text.toStdString();

    // And on the wire.
    UdpPeer device("0.0.0.0", 22266);
    const QStringList addresses{"127.0.0.2"};
    TestDiscover discover(&addresses);
    discover.SendRequest("discovery", "identify_ip_stop", QStringList{QString::fromUtf8("10.0.0.\xC3\xA9")});
    auto d = device.Receive(5000);
    ASSERT_TRUE(d);
    EXPECT_TRUE(d->Data.endsWith("\"cmd\":\"identify_ip_stop\", \"data\":[\"10.0.0.?\"]}\r\n"))
        << d->Data.toStdString();
}

TEST(DiscoverSend, AFailedSendStopsAtThatDestinationWithTheProbeText)
{
    UdpPeer device("0.0.0.0", 22266);
    const QStringList addresses{"127.0.0.2", "no.such.address", "127.0.0.3"};
    TestDiscover discover(&addresses);
    EXPECT_EQ(ErrorOf([&] { discover.SendRequest("discovery", "find_all"); }), CDGCMDiscover::ProbeFailedText);
    EXPECT_EQ(CDGCMDiscover::ProbeFailedText.count("\r\n"), 3);
    auto d = device.Receive(5000);
    ASSERT_TRUE(d);
    EXPECT_EQ(d->Destination, "127.0.0.2");
    EXPECT_FALSE(device.Receive(200));
    EXPECT_EQ(discover.NextId(), 2); // the id is used up

    // A datagram the system refuses (too long for UDP) fails the same way, with the
    // system's reason kept as the cause.
    const QStringList one{"127.0.0.2"};
    TestDiscover discover2(&one);
    try {
        discover2.SendRequest("discovery", "find_all", QStringList{QString(70000, QChar('x'))});
        FAIL() << "no error";
    } catch (const CException& e) {
        EXPECT_EQ(e.Message(), CDGCMDiscover::ProbeFailedText);
        const QStringList chain = ExceptionChain(std::make_exception_ptr(e));
        ASSERT_EQ(chain.size(), 2);
        EXPECT_TRUE(chain[1].contains("127.0.0.2")) << chain[1].toStdString();
    }
    EXPECT_FALSE(device.Receive(200));
}

// Texts that other readers take for 127.0.0.8: as a destination the request fails
// with the probe text, the refused text quoted in its cause; as the device meant by an
// identify request it is refused before anything is built. Nothing is sent either way.
TEST(DiscoverSend, OnlyStrictAddressesAreUsed)
{
    UdpPeer device("0.0.0.0", 22266);
    for (const QString& text : addressforms::LenientFormsOf("127.0.0.8")) {
        SCOPED_TRACE(text.toStdString());
        const QStringList addresses{text};
        TestDiscover discover(&addresses);
        try {
            discover.SendRequest("discovery", "find_all");
            ADD_FAILURE() << "no error";
        } catch (const CException& e) {
            EXPECT_EQ(e.Message(), CDGCMDiscover::ProbeFailedText);
            EXPECT_EQ(ExceptionChain(std::make_exception_ptr(e)).value(1), "Not an IPv4 address: \"" + text + "\"");
        }

        const QStringList loopback{"127.0.0.2"};
        TestDiscover identify(&loopback);
        EXPECT_EQ(ErrorOf([&] { identify.IdentifyIPStart(text); }),
                  "CDGCMDiscover::IdentifyIPStart: Not an IPv4 address: \"" + text + "\"");
        EXPECT_EQ(ErrorOf([&] { identify.IdentifyIPStop(text); }),
                  "CDGCMDiscover::IdentifyIPStop: Not an IPv4 address: \"" + text + "\"");
        EXPECT_EQ(identify.NextId(), 1);
    }
    EXPECT_FALSE(device.Receive(200));

    const QStringList loopback{"127.0.0.8"};
    TestDiscover discover(&loopback);
    discover.IdentifyIPStart("127.0.0.8");
    const auto d = device.Receive(5000);
    ASSERT_TRUE(d);
    EXPECT_EQ(d->Destination, "127.0.0.8");
    EXPECT_TRUE(d->Data.endsWith("\"cmd\":\"identify_ip_start\", \"data\":[\"127.0.0.8\"]}\r\n"));
}

TEST(DiscoverReceive, OnlyDatagramsFromPort22266AreQueuedAndOnlyWhileAccepting)
{
    TestDiscover discover;
    UdpPeer device("127.0.0.2", 22266);
    UdpPeer other("127.0.0.2", 22267);

    // Not accepting: dropped.
    device.SendTo("127.0.0.1", discover.LocalPort(), "early");
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    discover.SetAccepting(true);
    other.SendTo("127.0.0.1", discover.LocalPort(), "wrong port");
    device.SendTo("127.0.0.1", discover.LocalPort(), "answer");

    ASSERT_TRUE(discover.RxList().WaitForData(5000));
    // Both datagrams were sent before the waiting; allow the wrong one time to arrive too.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    ASSERT_EQ(discover.RxList().Count(), 1);
    auto item = discover.RxList().TakeFirst();
    EXPECT_EQ(item->Data, "answer");
    EXPECT_EQ(item->PeerIP, "127.0.0.2");
}

TEST(DiscoverReceive, EmptyAndOversizedDatagrams)
{
    TestDiscover discover;
    discover.SetAccepting(true);
    EXPECT_EQ(discover.ReceiveText(), QString()); // at once, on an empty queue

    UdpPeer device("127.0.0.2", 22266);
    device.SendTo("127.0.0.1", discover.LocalPort(), QByteArray(8193, 'a'));
    device.SendTo("127.0.0.1", discover.LocalPort(), QByteArray(8192, 'b'));
    device.SendTo("127.0.0.1", discover.LocalPort(), QByteArray());
    ASSERT_TRUE(discover.RxList().WaitForData(5000));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    ASSERT_EQ(discover.RxList().Count(), 2);
    EXPECT_EQ(discover.ReceiveText(), QString(8192, QChar('b')));
    EXPECT_EQ(discover.RxList().Count(), 1);
    EXPECT_EQ(discover.ReceiveText(), QString());
    EXPECT_EQ(discover.RxList().Count(), 0);
}

TEST(DiscoverReceive, DestroyingWhileDatagramsArrive)
{
    std::atomic<std::uint16_t> target{0};
    std::atomic<bool> stop{false};
    std::thread flood([&] {
        UdpPeer device("127.0.0.2", 22266);
        const QByteArray payload(200, 'x');
        while (!stop) {
            if (const auto port = target.load())
                device.SendTo("127.0.0.1", port, payload);
            else
                std::this_thread::yield();
        }
    });
    for (int i = 0; i < 30; ++i) {
        auto discover = std::make_unique<TestDiscover>();
        discover->SetAccepting(true);
        target = discover->LocalPort();
        discover->RxList().WaitForData(2000);
        discover.reset();
    }
    stop = true;
    flood.join();
    SUCCEED();
}

} // namespace
