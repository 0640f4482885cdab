// CZelk's device commands against zelk-sim: main paths, what the device received,
// and the failure texts for each way a device can answer wrongly.

#include "QtTestPrinters.h"
#include "ErrorText.h"
#include "SimProcess.h"

#include "common/CException.h"
#include "device/CZelk.h"

#include <gtest/gtest.h>

#include <QBuffer>
#include <QCryptographicHash>
#include <QJsonArray>
#include <QRegularExpression>

#include <functional>
#include <memory>
#include <random>

namespace {

// Connects to device n, reads its properties and unlocks it, as every job does.
std::unique_ptr<CZelk> Ready(const SimProcess& sim, int device, int replyTimeoutMs = 2000)
{
    auto zelk = std::make_unique<CZelk>(sim.Address(device));
    zelk->SetReplyTimeout(replyTimeoutMs);
    QString mac, product, firmware;
    std::uint32_t serial = 0;
    zelk->GetProperties(mac, product, firmware, serial);
    zelk->Unlock(mac);
    return zelk;
}

QByteArray Bytes(int size, unsigned seed)
{
    std::mt19937 rng(seed);
    QByteArray data(size, Qt::Uninitialized);
    for (char& c : data)
        c = char(rng());
    return data;
}

QString Sha256Hex(const QByteArray& data)
{
    return QString::fromLatin1(QCryptographicHash::hash(data, QCryptographicHash::Sha256).toHex());
}

// A case that runs one action on its own simulated device: "{d}" in the arguments
// stands for the device's number.
struct FaultCase
{
    const char* name;
    QStringList args;
    std::function<void(CZelk&)> action;
    QString expected;
    bool unlock = true;
};

void RunCases(const std::vector<FaultCase>& cases)
{
    QStringList args;
    for (std::size_t i = 0; i < cases.size(); ++i)
        for (QString a : cases[i].args)
            args << a.replace("{d}", QString::number(i + 1));
    SimProcess sim(int(cases.size()), args);
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const FaultCase& c = cases[i];
        const QString error = ErrorOf([&] {
            std::unique_ptr<CZelk> zelk;
            // A short reply timeout: some cases wait for a reply that never comes.
            if (c.unlock)
                zelk = Ready(sim, int(i + 1), 400);
            else
                zelk = std::make_unique<CZelk>(sim.Address(int(i + 1)));
            zelk->SetReplyTimeout(400);
            c.action(*zelk);
        });
        EXPECT_EQ(error, c.expected) << c.name;
    }
}

void Store(CZelk& zelk, const QString& name, int size = 600)
{
    QByteArray data = Bytes(size, 1);
    QBuffer buffer(&data);
    buffer.open(QIODevice::ReadOnly);
    zelk.SendFile(buffer, name);
}

// A stream that claims more bytes than it delivers.
class ShortStream : public QIODevice
{
public:
    ShortStream() { open(QIODevice::ReadOnly); }
    qint64 size() const override { return 2000; }
    bool isSequential() const override { return false; }

protected:
    qint64 readData(char* data, qint64 max) override
    {
        if (pos() >= 1024)
            return 0;
        const qint64 n = std::min<qint64>(max, 1024 - pos());
        std::fill(data, data + n, 'z');
        return n;
    }
    qint64 writeData(const char*, qint64) override { return -1; }
};

} // namespace

// A reply is decoded as UTF-8 before the JSON reader sees it: bytes that are not UTF-8
// (a name typed on a Latin-1 console) become U+FFFD instead of spoiling the reply.
TEST(ZelkCommands, RepliesWithBytesThatAreNotUtf8AreDecoded)
{
    SimProcess sim(1, {"--set", "1:name-bytes=Caf%E9 %FF%C3 rack %E2%82%AC"});
    CZelk zelk(sim.Address(1));
    QString mac, product, firmware;
    std::uint32_t serial = 0;
    zelk.GetProperties(mac, product, firmware, serial);
    EXPECT_EQ(mac, "00-1B-5A-00-00-01");
    EXPECT_EQ(firmware, "3.8.0");
    zelk.Unlock(mac);
    const auto reply = zelk.SendGetReply("discovery", "find_all");
    ASSERT_EQ(reply->Data.size(), 10);
    EXPECT_EQ(reply->Data[9], QString::fromUtf16(u"Caf\uFFFD \uFFFD\uFFFD rack \u20AC"));
}

TEST(ZelkCommands, PropertiesAndUnlock)
{
    SimProcess sim(2, {"--set", "2:serial=00-12-ab-34", "--set", "2:firmware=3.9.1", "--set", "2:mac=AA-BB-CC-00-11-22",
                       "--set", "2:product=OTHER", "--set", "2:salt=0a1b2c3d"});
    QString mac, product, firmware;
    std::uint32_t serial = 0;
    {
        CZelk zelk(sim.Address(1));
        zelk.GetProperties(mac, product, firmware, serial);
        EXPECT_EQ(mac, "00-1B-5A-00-00-01");
        EXPECT_EQ(product, "QXTRPMLV0815");
        EXPECT_EQ(firmware, "3.8.0");
        EXPECT_EQ(serial, 0x00100001u);
        zelk.Unlock(mac);
        EXPECT_EQ(zelk.NextId(), 4);
    }
    {
        CZelk zelk(sim.Address(2));
        zelk.GetProperties(mac, product, firmware, serial);
        EXPECT_EQ(mac, "AA-BB-CC-00-11-22");
        EXPECT_EQ(product, "OTHER");
        EXPECT_EQ(firmware, "3.9.1");
        EXPECT_EQ(serial, 0x0012AB34u);
        // A lower-case salt is read the same; the device checks the response.
        zelk.Unlock(mac);
    }
    ASSERT_TRUE(sim.WaitForRecords("unlock", 0, 2));
    for (const QJsonObject& r : sim.Records("unlock"))
        EXPECT_TRUE(r["ok"].toBool());
    // The MAC goes back exactly as "present" gave it, with a 64-digit upper-case response.
    for (const QJsonObject& r : sim.Records("command")) {
        if (r["cmd"] != "unlock_by_mac")
            continue;
        const QJsonArray data = r["data"].toArray();
        ASSERT_EQ(data.size(), 2);
        EXPECT_EQ(data[0].toString(), r["device"].toInt() == 1 ? "00-1B-5A-00-00-01" : "AA-BB-CC-00-11-22");
        EXPECT_TRUE(QRegularExpression("^[0-9A-F]{64}$").match(data[1].toString()).hasMatch())
            << qPrintable(data[1].toString());
    }
}

TEST(ZelkCommands, IdentityAndUnlockFailures)
{
    const auto properties = [](CZelk& z) {
        QString mac, product, firmware;
        std::uint32_t serial = 0;
        z.GetProperties(mac, product, firmware, serial);
    };
    const QString discovery = "CZelk::GetProperties: Discovery Reply not received from Zelk.";
    const QString saltLength = "CZelk::Unlock: Salt has wrong length.";
    std::vector<FaultCase> cases = {
        {"nine items", {"--fault", "{d}:items@find_all=9"}, properties, discovery, false},
        {"eleven items", {"--fault", "{d}:items@find_all=11"}, properties, discovery, false},
        {"cmd ok", {"--fault", "{d}:wrong-cmd@find_all=ok"}, properties, discovery, false},
        {"short serial",
         {"--set", "{d}:serial=12:34"},
         properties,
         "CConversions: Serial number has incorrect length.",
         false},
        {"wrong category",
         {"--fault", "{d}:wrong-cat@find_all=Discovery"},
         properties,
         "CDGCM::SendGetReply: DGCM Reply fails primary validation.",
         false},
        {"salt cmd case",
         {"--fault", "{d}:wrong-cmd@get_salt_by_mac=Salt"},
         {},
         "CZelk::Unlock: Controller was not saline."},
        {"salt 7", {"--set", "{d}:salt=0A1B2C3"}, {}, saltLength},
        {"salt 9", {"--set", "{d}:salt=0A1B2C3D4"}, {}, saltLength},
        {"salt not hex", {"--set", "{d}:salt=0A1B2C3G"}, {}, saltLength},
        {"salt missing", {"--fault", "{d}:items@get_salt_by_mac=0"}, {}, saltLength},
        {"unlock refused", {"--fault", "{d}:wrong-cmd@unlock_by_mac=nak"}, {}, "CZelk::Unlock: Could not unlock Zelk."},
        {"unlock no reply",
         {"--fault", "{d}:no-reply@unlock_by_mac"},
         {},
         "CEncryptedZelk::Read: Error reading prefix."},
    };
    for (auto& c : cases)
        if (!c.action)
            c.action = [](CZelk&) {};
    RunCases(cases);
}

TEST(ZelkCommands, FactoryDefaults)
{
    const auto reset = [](CZelk& z) { z.ForceFactoryDefaults(); };
    RunCases({
        {"ok", {}, reset, "<no error>"},
        {"no reply", {"--fault", "{d}:no-reply@factory_defaults"}, reset, "<no error>"},
        {"dropped", {"--fault", "{d}:drop@factory_defaults"}, reset, "<no error>"},
        {"fails validation", {"--fault", "{d}:wrong-cat@factory_defaults=System"}, reset, "<no error>"},
        {"not json", {"--fault", "{d}:malformed-json@factory_defaults"}, reset, "<no error>"},
        {"bad frame", {"--fault", "{d}:bad-crc@factory_defaults"}, reset, "<no error>"},
        {"refused",
         {"--fault", "{d}:wrong-cmd@factory_defaults=nak"},
         reset,
         "CZelk::ForceFactoryDefaults: Reboot on Zelk failed."},
    });
}

TEST(ZelkCommands, SendFileProgressAndStoredBytes)
{
    SimProcess sim(1, {"--record-chunks"});
    auto zelk = Ready(sim, 1);
    struct Case
    {
        int size;
        QList<int> progress;
        QList<int> chunkBytes;
    };
    const Case cases[] = {
        {0, {0, 100}, {}},
        {512, {0, 100, 100}, {512}},
        {513, {0, 50, 100, 100}, {512, 1}},
        {2048, {0, 25, 50, 75, 100, 100}, {512, 512, 512, 512}},
        {515, {0, 50, 100, 100}, {512, 3}}, // a last chunk whose text has no padding
        {5000, {0, 10, 20, 30, 40, 50, 60, 70, 80, 90, 100, 100}, {512, 512, 512, 512, 512, 512, 512, 512, 512, 392}},
    };
    int files = 0;
    for (const Case& c : cases) {
        const QString name = QString("file-%1.bin").arg(c.size);
        QByteArray data = Bytes(c.size, unsigned(c.size));
        QBuffer buffer(&data);
        buffer.open(QIODevice::ReadOnly);
        buffer.seek(c.size / 2); // sent from the start whatever the position
        QList<int> progress;
        zelk->SendFile(buffer, name, [&](int p) { progress << p; });
        EXPECT_EQ(progress, c.progress) << c.size;
        EXPECT_TRUE(buffer.atEnd());

        QList<int> chunkBytes;
        for (const QJsonObject& r : sim.Records("chunk"))
            if (r["name"] == name) {
                chunkBytes << r["bytes"].toInt();
                EXPECT_EQ(r["k"].toInt(), chunkBytes.size());
                EXPECT_EQ(r["n"].toInt(), c.chunkBytes.size());
            }
        EXPECT_EQ(chunkBytes, c.chunkBytes) << c.size;
        if (c.size == 0)
            continue;
        ++files;
        ASSERT_TRUE(sim.WaitForRecords("file", 1, files));
        const QJsonObject file = sim.Records("file", 1).last();
        EXPECT_EQ(file["name"], name);
        EXPECT_EQ(file["size"].toInt(), c.size);
        EXPECT_EQ(file["sha256"].toString(), Sha256Hex(data)) << c.size;
    }
    // Without a callback the transfer is the same.
    QByteArray data = Bytes(700, 9);
    QBuffer buffer(&data);
    buffer.open(QIODevice::ReadOnly);
    zelk->SendFile(buffer, "quiet.bin");
    ASSERT_TRUE(sim.WaitForRecords("file", 1, files + 1));
    EXPECT_EQ(sim.Records("file", 1).last()["sha256"].toString(), Sha256Hex(data));
}

TEST(ZelkCommands, SendFileFailures)
{
    SimProcess sim(3, {"--fault", "1:wrong-cmd@file_transfer#3=nak", "--fault", "2:drop@file_transfer#2"});
    QByteArray data = Bytes(5 * 512, 5);
    {
        auto zelk = Ready(sim, 1);
        QBuffer buffer(&data);
        buffer.open(QIODevice::ReadOnly);
        QList<int> progress;
        EXPECT_EQ(ErrorOf([&] { zelk->SendFile(buffer, "a.bin", [&](int p) { progress << p; }); }),
                  "CZelk::SendFile: File transfer reply not received from Zelk.");
        EXPECT_EQ(progress, (QList<int>{0, 20, 40}));
    }
    {
        auto zelk = Ready(sim, 2);
        QBuffer buffer(&data);
        buffer.open(QIODevice::ReadOnly);
        EXPECT_EQ(ErrorOf([&] { zelk->SendFile(buffer, "b.bin"); }), "CEncryptedZelk::Read: Error reading prefix.");
        ASSERT_TRUE(sim.WaitForRecords("file_incomplete", 2));
        EXPECT_EQ(sim.Records("file_incomplete", 2)[0]["chunks_received"].toInt(), 2);
        EXPECT_TRUE(sim.Records("file", 2).isEmpty());
    }
    {
        // A stream that ends before its size ends the transfer instead of looping.
        auto zelk = Ready(sim, 3);
        ShortStream stream;
        EXPECT_EQ(ErrorOf([&] { zelk->SendFile(stream, "c.bin"); }),
                  "CZelk::SendFile: Could not read the file to send.");
    }
    {
        // A device that was not unlocked refuses file chunks.
        CZelk zelk(sim.Address(3));
        QBuffer buffer(&data);
        buffer.open(QIODevice::ReadOnly);
        EXPECT_EQ(ErrorOf([&] { zelk.SendFile(buffer, "d.bin"); }),
                  "CZelk::SendFile: File transfer reply not received from Zelk.");
    }
}

TEST(ZelkCommands, FirmwareAndPeripheralCommands)
{
    const auto update = [](CZelk& z) {
        Store(z, "vostrak_dih.s37");
        z.LoadFirmwareUpdate("vostrak_dih.s37");
    };
    const auto pload = [](CZelk& z) {
        Store(z, "logo.gci");
        z.LoadPeripheralFirmware("2", "logo.gci");
    };
    const QString updateText = "CZelk::LoadFirmwareUpdate: Update firmware on Zelk failed - bad filename?";
    const QString ploadText = "CZelk::LoadPeripheralFirmware: Load firmware to Zelk peripheral failed.";
    RunCases({
        {"update ok", {}, update, "<no error>"},
        {"update no reply", {"--fault", "{d}:no-reply@update_fw"}, update, "<no error>"},
        {"update bad frame", {"--fault", "{d}:bad-header@update_fw"}, update, "<no error>"},
        {"update refused", {"--fault", "{d}:wrong-cmd@update_fw=nak"}, update, updateText},
        {"update unknown file", {}, [](CZelk& z) { z.LoadFirmwareUpdate("missing.s37"); }, updateText},
        {"pload ok", {}, pload, "<no error>"},
        {"pload unknown file", {}, [](CZelk& z) { z.LoadPeripheralFirmware("0", "logo.gci"); }, ploadText},
        {"pload bad channel",
         {},
         [](CZelk& z) {
             Store(z, "x.gci");
             z.LoadPeripheralFirmware("4", "x.gci");
         },
         ploadText},
        {"pload no reply", {"--fault", "{d}:no-reply@pload"}, pload, "CEncryptedZelk::Read: Error reading prefix."},
        {"pload wrong category",
         {"--fault", "{d}:wrong-cat@pload=discovery"},
         pload,
         "CDGCM::SendGetReply: DGCM Reply fails primary validation."},
    });
}

TEST(ZelkCommands, RecordsActivationAndPeripheralLoad)
{
    SimProcess sim(1, {"--set", "1:presult=0,-1,9,3", "--set", "1:restart-ms=0"});
    auto zelk = Ready(sim, 1);
    Store(*zelk, "vostrak_dih.s37");
    zelk->LoadFirmwareUpdate("vostrak_dih.s37");
    // The device restarts into the new firmware: a new connection once it is back.
    ASSERT_TRUE(sim.WaitForRecords("back", 1));
    zelk = Ready(sim, 1);
    Store(*zelk, "logo.gci");
    zelk->LoadPeripheralFirmware("2", "logo.gci");
    QList<int> codes;
    for (int i = 0; i < 5; ++i)
        codes << zelk->GetPeripheralFirmwareResult();
    EXPECT_EQ(codes, (QList<int>{0, -1, 9, 3, 3}));
    zelk->ForceFactoryDefaults();
    ASSERT_TRUE(sim.WaitForRecords("reset", 1));
    EXPECT_EQ(sim.Records("activate", 1).size(), 1);
    EXPECT_EQ(sim.Records("activate", 1)[0]["name"], "vostrak_dih.s37");
    ASSERT_EQ(sim.Records("pload", 1).size(), 1);
    EXPECT_EQ(sim.Records("pload", 1)[0]["channel"], "2");
    EXPECT_EQ(sim.Records("pload", 1)[0]["name"], "logo.gci");
    // After the reset the stored files are gone.
    EXPECT_EQ(ErrorOf([&] { zelk->LoadPeripheralFirmware("2", "logo.gci"); }),
              "CZelk::LoadPeripheralFirmware: Load firmware to Zelk peripheral failed.");
}

TEST(ZelkCommands, PeripheralResultFailures)
{
    const auto result = [](CZelk& z) { z.GetPeripheralFirmwareResult(); };
    const QString text =
        "CZelk::GetPeripheralFirmwareResult: Could not query status of firmware load to Zelk peripheral.";
    RunCases({
        {"eight",
         {"--set", "{d}:presult=8"},
         [](CZelk& z) { EXPECT_EQ(z.GetPeripheralFirmwareResult(), 8); },
         "<no error>"},
        {"no item", {"--fault", "{d}:items@presult=0"}, result, text},
        {"two items", {"--fault", "{d}:items@presult=2"}, result, text},
        {"cmd ok", {"--fault", "{d}:wrong-cmd@presult=ok"}, result, text},
        {"no reply", {"--fault", "{d}:no-reply@presult"}, result, "CEncryptedZelk::Read: Error reading prefix."},
    });
    // An item that is not a decimal integer is the integer conversion's own error.
    const char* const bad[] = {"x", "", "1.5", "0x10", "2147483648", " 7", "--1"};
    QStringList args;
    int d = 0;
    for (const char* b : bad)
        args << "--set" << QString("%1:presult=%2").arg(++d).arg(b);
    SimProcess sim(d, args);
    for (int i = 1; i <= d; ++i) {
        auto zelk = Ready(sim, i);
        EXPECT_THROW(zelk->GetPeripheralFirmwareResult(), CIntegerConversionError) << bad[i - 1];
    }
}
