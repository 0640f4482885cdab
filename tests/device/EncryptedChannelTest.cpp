// The encrypted channel against zelk-sim: handshake, frame checks and timeouts.

#include "AddressForms.h"
#include "QtTestPrinters.h"
#include "ErrorText.h"
#include "SimProcess.h"

#include "common/CException.h"
#include "dgcm/CDGCM.h"
#include "device/CZelk.h"

#include <gtest/gtest.h>

#include <QElapsedTimer>

#include <functional>
#include <memory>

namespace {

QString FindAll(int id = 1)
{
    return CDGCM::BuildRequestText(id, "discovery", "find_all", std::nullopt);
}

// One fault per device: device n gets faults[n-1], with "{d}" standing for n.
QStringList FaultArgs(const QStringList& faults)
{
    QStringList args;
    for (qsizetype i = 0; i < faults.size(); ++i) {
        QString f = faults[i];
        args << "--fault" << f.replace("{d}", QString::number(i + 1));
    }
    return args;
}

} // namespace

TEST(EncryptedChannel, HandshakeAndConnectFailures)
{
    struct Case
    {
        const char* fault;
        const char* text;
    };
    const Case cases[] = {
        {"{d}:handshake-header", "CEncryptedZelk::CheckAndValidateConnection: Bad initial header."},
        {"{d}:handshake-length", "CEncryptedZelk::CheckAndValidateConnection: Bad initial prefix length."},
        {"{d}:handshake-iv", "CEncryptedZelk::CheckAndValidateConnection: Bad IV on connect."},
        {"{d}:no-handshake", "CEncryptedZelk::CheckAndValidateConnection: Error reading initial handshake packet."},
        {"{d}:short-handshake=23",
         "CEncryptedZelk::CheckAndValidateConnection: Error reading initial handshake packet."},
        {"{d}:refuse", "CEncryptedZelk::Open: Could not open connection to Zelk:\r\nConnection refused"},
    };
    QStringList faults;
    for (const Case& c : cases)
        faults << c.fault;
    SimProcess sim(int(faults.size()), FaultArgs(faults));
    for (int d = 1; d <= int(faults.size()); ++d) {
        const Case& c = cases[d - 1];
        EXPECT_EQ(ErrorOf([&] { CZelk zelk(sim.Address(d)); }), c.text) << c.fault;
        // The client closed its end: the device sees the connection end.
        if (QString(c.fault).contains("handshake-")) {
            EXPECT_TRUE(sim.WaitForRecords("disconnect", d)) << c.fault;
        }
    }
    EXPECT_EQ(ErrorOf([] { CZelk zelk("not.an.address"); }),
              "CEncryptedZelk::Open: Could not open connection to Zelk:\r\nNot an IPv4 address: not.an.address");
}

// Texts that other readers take for device 8's address reach no device: the error
// quotes the text, and the simulator sees no connection.
TEST(EncryptedChannel, OnlyStrictAddressesAreOpened)
{
    SimProcess sim(8);
    for (const QString& text : addressforms::LenientFormsOf(sim.Address(8)))
        EXPECT_EQ(ErrorOf([&] { CZelk zelk(text); }),
                  "CEncryptedZelk::Open: Could not open connection to Zelk:\r\nNot an IPv4 address: " + text);
    EXPECT_TRUE(sim.Records("connect").isEmpty());
    EXPECT_EQ(ErrorOf([&] { CZelk zelk(sim.Address(8)); }), "<no error>");
    EXPECT_TRUE(sim.WaitForRecords("connect", 8));
}

TEST(EncryptedChannel, ReplayRule)
{
    // Device 1: first reply counter 0. Device 2: 1 then 1 again. Device 3: 1, 2, 3, then 7.
    SimProcess sim(3, {"--fault", "1:counter#1=0", "--fault", "2:counter#2=1", "--fault", "3:counter#4=7"});
    {
        CZelk zelk(sim.Address(1));
        auto& ch = zelk.Channel();
        ch.Write(FindAll());
        EXPECT_EQ(ErrorOf([&] { ch.Read(2000); }), "CEncryptedZelk::Read: Looks like a reply attack.");
        EXPECT_EQ(ch.LastReceivedCounter(), 0u);
        // The refused frame's body is still in the connection; the next read starts there.
        EXPECT_EQ(ErrorOf([&] { ch.Read(2000); }), "CEncryptedZelk::Read: Bad header.");
    }
    {
        CZelk zelk(sim.Address(2));
        auto& ch = zelk.Channel();
        ch.Write(FindAll(1));
        EXPECT_TRUE(ch.Read(2000).contains("\"present\""));
        EXPECT_EQ(ch.LastReceivedCounter(), 1u);
        ch.Write(FindAll(2));
        EXPECT_EQ(ErrorOf([&] { ch.Read(2000); }), "CEncryptedZelk::Read: Looks like a reply attack.");
        EXPECT_EQ(ch.LastReceivedCounter(), 1u);
    }
    {
        CZelk zelk(sim.Address(3));
        auto& ch = zelk.Channel();
        for (std::uint32_t expected : {1u, 2u, 3u, 7u, 8u}) {
            ch.Write(FindAll());
            EXPECT_TRUE(ch.Read(2000).contains("\"present\""));
            EXPECT_EQ(ch.LastReceivedCounter(), expected);
        }
        EXPECT_EQ(ch.SendCounter(), 5u);
    }
}

TEST(EncryptedChannel, FlippedBodyBitFailsTheIntegrityCheck)
{
    SimProcess sim(1, {"--fault", "1:bad-crc#2"});
    CZelk zelk(sim.Address(1));
    auto& ch = zelk.Channel();
    ch.Write(FindAll());
    ch.Read(2000);
    ch.Write(FindAll());
    EXPECT_EQ(ErrorOf([&] { ch.Read(2000); }), "Integrity check failure in received message.");
    EXPECT_EQ(ch.LastReceivedCounter(), 2u);
    // The whole frame was read, so the channel goes on.
    ch.Write(FindAll());
    EXPECT_TRUE(ch.Read(2000).contains("\"present\""));
    EXPECT_EQ(ch.LastReceivedCounter(), 3u);
}

// Each refusal with its text and its kind: a device that stays silent (no reply, a
// frame cut short on an open connection) is one that stopped answering, not one that
// closed the connection.
TEST(EncryptedChannel, FrameLengthsAndHeaders)
{
    struct Case
    {
        const char* fault;
        const char* text;
        ErrorKind kind;
    };
    const Case cases[] = {
        {"{d}:frame-length=24", "CEncryptedZelk::Read: Message too short.", ErrorKind::BadReply},
        {"{d}:frame-length=0", "CEncryptedZelk::Read: Message too short.", ErrorKind::BadReply},
        {"{d}:frame-length=25", "Integrity check failure in received message.", ErrorKind::BadReply},
        {"{d}:frame-length=27", "Integrity check failure in received message.", ErrorKind::BadReply},
        {"{d}:frame-length=1460", "<no error>", ErrorKind::Unknown},
        {"{d}:frame-length=1461", "CEncryptedZelk::Read: Message too long.", ErrorKind::BadReply},
        {"{d}:bad-header", "CEncryptedZelk::Read: Bad header.", ErrorKind::BadReply},
        {"{d}:truncate=30", "CEncryptedZelk::Read: Failed to read data packet.", ErrorKind::NoAnswer},
        {"{d}:truncate=23", "CEncryptedZelk::Read: Error reading prefix.", ErrorKind::NoAnswer},
        {"{d}:no-reply", "CEncryptedZelk::Read: Error reading prefix.", ErrorKind::NoAnswer},
        {"{d}:drop", "CEncryptedZelk::Read: Error reading prefix.", ErrorKind::ConnectionLost},
        {"{d}:malformed-json", "CDGCM::ParseAnswer: JSON Parser failure.", ErrorKind::BadReply},
    };
    QStringList faults;
    for (const Case& c : cases)
        faults << c.fault;
    SimProcess sim(int(faults.size()), FaultArgs(faults));
    for (int d = 1; d <= int(faults.size()); ++d) {
        const Case& c = cases[d - 1];
        CZelk zelk(sim.Address(d));
        auto& ch = zelk.Channel();
        ch.Write(FindAll());
        QElapsedTimer timer;
        timer.start();
        std::exception_ptr error;
        EXPECT_EQ(ErrorOf([&] {
                      try {
                          const QString text = ch.Read(300);
                          if (QString(c.fault).contains("1460")) {
                              EXPECT_EQ(text.toUtf8().size(), 1460 - 28);
                              EXPECT_EQ(CDGCM::ParseAnswer(text)->Cmd, "present");
                          } else {
                              CDGCM::ParseAnswer(text);
                          }
                      } catch (...) {
                          error = std::current_exception();
                          throw;
                      }
                  }),
                  c.text)
            << c.fault;
        EXPECT_EQ(KindOf(error), c.kind) << c.fault;
        EXPECT_LT(timer.elapsed(), 2000) << c.fault;
    }
}

// The channel reads ahead as far as bytes have arrived: a frame that comes in
// pieces is waited for, and a second frame that came with the first is the next
// Read's, counters and checks applied as to any frame.
TEST(EncryptedChannel, FramesInPiecesAndTogether)
{
    const int splits[] = {1, 23, 24, 25, 60};
    QStringList faults;
    for (int b : splits)
        faults << QString("{d}:split=%1").arg(b);
    faults << "{d}:twice#1"
           << "{d}:twice#1";
    SimProcess sim(int(faults.size()), FaultArgs(faults));
    for (int d = 1; d <= int(std::size(splits)); ++d) {
        CZelk zelk(sim.Address(d));
        auto& ch = zelk.Channel();
        ch.Write(FindAll());
        EXPECT_TRUE(ch.Read(2000).contains("\"present\"")) << splits[d - 1];
        EXPECT_EQ(ch.LastReceivedCounter(), 1u);
    }
    const int twice = int(std::size(splits)) + 1;
    {
        CZelk zelk(sim.Address(twice));
        auto& ch = zelk.Channel();
        ch.Write(FindAll());
        EXPECT_TRUE(ch.Read(2000).contains("\"present\""));
        EXPECT_TRUE(ch.Read(300).contains("\"present\""));
        EXPECT_EQ(ch.LastReceivedCounter(), 2u);
        ch.Write(FindAll(2));
        EXPECT_TRUE(ch.Read(2000).contains("\"present\""));
        EXPECT_EQ(ch.LastReceivedCounter(), 3u);
        EXPECT_EQ(ErrorOf([&] { ch.Read(100); }), "CEncryptedZelk::Read: Error reading prefix.");
    }
    {
        // A request/reply pair leaves the second frame waiting; before the next request
        // it is read (its counter counts) and dropped, so the next exchange gets its
        // own reply.
        CZelk zelk(sim.Address(twice + 1));
        QStringList notes;
        zelk.SetDiagnostic([&](const QString& line) { notes << line; });
        QString mac, product, firmware;
        std::uint32_t serial = 0;
        zelk.GetProperties(mac, product, firmware, serial);
        EXPECT_EQ(ErrorOf([&] { zelk.Unlock(mac); }), "<no error>");
        EXPECT_EQ(zelk.Channel().LastReceivedCounter(), 4u); // present, its copy, salt, ok
        ASSERT_EQ(notes.size(), 1);
        EXPECT_TRUE(notes[0].contains("\"present\"")) << notes[0].toStdString();
    }
}

TEST(EncryptedChannel, ReadTimeoutBoundsEachWait)
{
    SimProcess sim(1, {"--fault", "1:late-reply#1=600"});
    CZelk zelk(sim.Address(1));
    auto& ch = zelk.Channel();
    ch.Write(FindAll());
    QElapsedTimer timer;
    timer.start();
    EXPECT_EQ(ErrorOf([&] { ch.Read(150); }), "CEncryptedZelk::Read: Error reading prefix.");
    EXPECT_GE(timer.elapsed(), 140);
    EXPECT_LT(timer.elapsed(), 550);
    // The late reply still arrives and is read by a longer wait.
    EXPECT_TRUE(ch.Read(3000).contains("\"present\""));
}

TEST(EncryptedChannel, FailedSendIsATransportError)
{
    SimProcess sim(1, {"--fault", "1:drop#1"});
    CZelk zelk(sim.Address(1));
    auto& ch = zelk.Channel();
    ch.Write(FindAll());
    EXPECT_EQ(ErrorOf([&] { ch.Read(2000); }), "CEncryptedZelk::Read: Error reading prefix.");
    // The device has gone: sending fails with the transport's own error.
    EXPECT_THROW(
        {
            for (int i = 0; i < 3; ++i)
                ch.Write(FindAll());
        },
        CTransportError);
    ch.Close();
    ch.Close();
    EXPECT_FALSE(ch.IsOpen());
    try {
        ch.Write(FindAll());
        ADD_FAILURE() << "no error";
    } catch (const CTransportError& e) {
        EXPECT_STREQ(e.what(), "CEncryptedZelk::Write: Could not send to Zelk: the connection is closed.");
    }
}
