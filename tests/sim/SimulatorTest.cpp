// zelk-sim as a program: many devices at once, faults chosen per device, stored
// files, its options and how it ends.

#include "AddressForms.h"
#include "ErrorText.h"
#include "QtTestPrinters.h"
#include "SimProcess.h"

#include "common/CException.h"
#include "device/CZelk.h"

#include <gtest/gtest.h>

#include <QBuffer>
#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QThread>

#include <cstdio>
#include <memory>
#include <vector>

#include <sys/wait.h>

namespace {

// Runs zelk-sim with the arguments; returns its exit status and standard output (with
// its standard error after it when errors is set). One that keeps running is ended
// after 20 s (and then exits with 0).
int RunSim(const QString& args, QByteArray* output = nullptr, bool errors = false)
{
    const QByteArray command =
        ("timeout 20 " + SimProcess::ExecutablePath() + " " + args + (errors ? " 2>&1" : " 2>/dev/null")).toLocal8Bit();
    FILE* pipe = ::popen(command.constData(), "r");
    if (!pipe)
        return -1;
    char buffer[4096];
    std::size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0)
        if (output)
            output->append(buffer, qsizetype(n));
    const int status = ::pclose(pipe);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::unique_ptr<CZelk> Ready(const SimProcess& sim, int device)
{
    auto zelk = std::make_unique<CZelk>(sim.Address(device));
    zelk->SetReplyTimeout(2000);
    QString mac, product, firmware;
    std::uint32_t serial = 0;
    zelk->GetProperties(mac, product, firmware, serial);
    zelk->Unlock(mac);
    return zelk;
}

void Store(CZelk& zelk, const QString& name)
{
    QByteArray data(700, 'f');
    QBuffer buffer(&data);
    buffer.open(QIODevice::ReadOnly);
    zelk.SendFile(buffer, name);
}

// The firmware version the device tells.
QString Properties(CZelk& zelk)
{
    QString mac, product, firmware;
    std::uint32_t serial = 0;
    zelk.GetProperties(mac, product, firmware, serial);
    return firmware;
}

// The firmware version device n tells on a fresh connection.
QString FirmwareOf(const SimProcess& sim, int device)
{
    CZelk zelk(sim.Address(device));
    zelk.SetReplyTimeout(2000);
    return Properties(zelk);
}

const QString NoError = QStringLiteral("<no error>");

} // namespace

// After "ok" to update_fw a device restarts: it drops every connection, refuses new
// ones at once while it is down, and comes back with its new version and no files.
TEST(Simulator, RestartsAfterAnActivation)
{
    struct Case
    {
        const char* name;
        QStringList set; // --set KEY=VALUE for the device
        QString before;
        QString after; // the version it comes back with; empty: it never does
        int restartMs;
    };
    const std::vector<Case> cases{
        {"defaults", {}, "3.8.0", "3.8.1", 3000},
        {"back at once, same version", {"restart-ms=0", "version-after-update=same"}, "3.8.0", "3.8.0", 0},
        {"the last number carries", {"restart-ms=1500", "firmware=2.9"}, "2.9", "2.10", 1500},
        {"a version given", {"restart-ms=1500", "version-after-update=4.0.0-rc1"}, "3.8.0", "4.0.0-rc1", 1500},
        {"never back", {"restart-ms=-1"}, "3.8.0", "", -1},
    };
    QStringList args;
    for (std::size_t i = 0; i < cases.size(); ++i)
        for (const QString& s : cases[i].set)
            args << "--set" << QString("%1:%2").arg(i + 1).arg(s);
    SimProcess sim(int(cases.size()), args);
    const QString refused = "CEncryptedZelk::Open: Could not open connection to Zelk:\r\nConnection refused";

    std::vector<std::unique_ptr<CZelk>> others;
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        const int d = int(i + 1);
        SCOPED_TRACE(c.name);
        auto zelk = Ready(sim, d);
        others.push_back(Ready(sim, d)); // a second client of the same device
        Store(*zelk, "fw.s37");
        EXPECT_EQ(ErrorOf([&] { zelk->LoadFirmwareUpdate("fw.s37"); }), NoError);
        ASSERT_TRUE(sim.WaitForRecords("restart", d));
        const QJsonObject restart = sim.Records("restart", d)[0];
        EXPECT_EQ(restart["restart_ms"].toInt(), c.restartMs);
        EXPECT_EQ(restart["firmware"].toString(), c.before);
        EXPECT_EQ(restart["firmware_after"].toString(), c.after.isEmpty() ? "3.8.1" : c.after);
        // Both connections are closed by the device.
        ASSERT_TRUE(sim.WaitForRecords("disconnect", d, 2));
        EXPECT_NE(ErrorOf([&] { Properties(*zelk); }), NoError);
        EXPECT_NE(ErrorOf([&] { Properties(*others.back()); }), NoError);
        if (c.restartMs != 0) {
            EXPECT_EQ(ErrorOf([&] { FirmwareOf(sim, d); }), refused);
        }
    }
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        const int d = int(i + 1);
        SCOPED_TRACE(c.name);
        if (c.after.isEmpty())
            continue;
        ASSERT_TRUE(sim.WaitForRecords("back", d, 1, 10000));
        EXPECT_EQ(sim.Records("back", d)[0]["firmware"].toString(), c.after);
        EXPECT_EQ(FirmwareOf(sim, d), c.after);
        // It booted without the files stored before.
        auto zelk = Ready(sim, d);
        EXPECT_EQ(ErrorOf([&] { zelk->LoadFirmwareUpdate("fw.s37"); }),
                  "CZelk::LoadFirmwareUpdate: Update firmware on Zelk failed - bad filename?");
    }
    // The others have all been back for a while: this one stays away.
    EXPECT_EQ(ErrorOf([&] { FirmwareOf(sim, 5); }), refused);
    EXPECT_TRUE(sim.Records("back", 5).isEmpty());
}

// A device that refuses its first connections, then accepts; the others are unaffected.
TEST(Simulator, RefusesItsFirstConnectionsThenAccepts)
{
    SimProcess sim(2, {"--set", "1:refuse-connections=2"});
    for (int attempt = 1; attempt <= 2; ++attempt)
        EXPECT_NE(ErrorOf([&] { FirmwareOf(sim, 1); }), NoError) << attempt;
    EXPECT_EQ(FirmwareOf(sim, 2), "3.8.0");
    EXPECT_EQ(FirmwareOf(sim, 1), "3.8.0");
    EXPECT_EQ(FirmwareOf(sim, 1), "3.8.0");
    const auto refusals = sim.Records("refused", 1);
    ASSERT_EQ(refusals.size(), 2);
    EXPECT_EQ(refusals[0]["connection"].toInt(), 1);
    EXPECT_EQ(refusals[1]["connection"].toInt(), 2);
    ASSERT_TRUE(sim.WaitForRecords("connect", 1, 2));
    EXPECT_EQ(sim.Records("connect", 1)[0]["connection"].toInt(), 3);
    EXPECT_TRUE(sim.Records("refused", 2).isEmpty());
}

TEST(Simulator, ManyDevicesWithFaultsOnSome)
{
    // 20 devices, all connected at once; 3 of them drop the connection at chunk 2.
    SimProcess sim(20, {"--fault", "3,7-8:drop@file_transfer#2"});
    std::vector<std::unique_ptr<CZelk>> devices;
    for (int d = 1; d <= 20; ++d)
        devices.push_back(Ready(sim, d));
    QByteArray data(3000, 'q');
    QList<int> failed;
    for (int d = 1; d <= 20; ++d) {
        QBuffer buffer(&data);
        buffer.open(QIODevice::ReadOnly);
        try {
            devices[std::size_t(d - 1)]->SendFile(buffer, QString("dev%1.bin").arg(d));
        } catch (const CException&) {
            failed << d;
        }
    }
    EXPECT_EQ(failed, (QList<int>{3, 7, 8}));
    ASSERT_TRUE(sim.WaitForRecords("file", 0, 17));
    for (int d = 1; d <= 20; ++d) {
        const auto files = sim.Records("file", d);
        EXPECT_EQ(files.size(), failed.contains(d) ? 0 : 1) << d;
        if (!files.isEmpty()) {
            EXPECT_EQ(files[0]["name"].toString(), QString("dev%1.bin").arg(d));
        }
    }
    // Each device answers with its own identity.
    QString mac, product, firmware;
    std::uint32_t serial = 0;
    devices[11]->GetProperties(mac, product, firmware, serial);
    EXPECT_EQ(mac, "00-1B-5A-00-00-0C");
    EXPECT_EQ(serial, 0x0010000Cu);
}

TEST(Simulator, StoresFilesInsideItsFolder)
{
    SimProcess probe(1, {}, false);
    const QString store = probe.TempDir() + "/store";
    SimProcess sim(1, {"--store-dir", store});
    auto zelk = Ready(sim, 1);
    QByteArray data(1000, Qt::Uninitialized);
    for (int i = 0; i < data.size(); ++i)
        data[i] = char(i * 31);
    for (const char* name : {"logo.gci", "../escape.bin"}) {
        QBuffer buffer(&data);
        buffer.open(QIODevice::ReadOnly);
        zelk->SendFile(buffer, name);
    }
    ASSERT_TRUE(sim.WaitForRecords("file", 1, 2));
    QFile stored(store + "/device-1/logo.gci");
    ASSERT_TRUE(stored.open(QIODevice::ReadOnly));
    EXPECT_EQ(stored.readAll(), data);
    // A name from the client can only name a file in the device's folder.
    EXPECT_FALSE(QFile::exists(store + "/escape.bin"));
    EXPECT_TRUE(QFile::exists(store + "/device-1/..%2Fescape.bin"));
}

TEST(Simulator, NamesItCannotStoreAreReported)
{
    SimProcess probe(1, {}, false);
    const QString store = probe.TempDir() + "/store";
    SimProcess sim(1, {"--store-dir", store});
    auto zelk = Ready(sim, 1);
    QByteArray data(700, 's');
    const QString tooLong(300, QLatin1Char('n'));
    for (const QString& name : {QStringLiteral(".."), tooLong}) {
        QBuffer buffer(&data);
        buffer.open(QIODevice::ReadOnly);
        zelk->SendFile(buffer, name); // the device still takes the file
    }
    ASSERT_TRUE(sim.WaitForRecords("file", 1, 2));
    const auto failed = sim.Records("store_failed", 1);
    ASSERT_EQ(failed.size(), 2);
    EXPECT_EQ(failed[0]["name"].toString(), "..");
    EXPECT_EQ(failed[1]["name"].toString(), tooLong);
    EXPECT_EQ(failed[1]["reason"].toString(), "File name too long");
}

// A frame-length fault claiming 4 GiB sends a capped frame: the client refuses it,
// the other devices go on answering and SIGTERM still ends the simulator.
TEST(Simulator, AHugeFrameLengthFaultStallsNothing)
{
    SimProcess sim(2, {"--fault", "1:frame-length#1=4294967295"});
    CZelk zelk(sim.Address(1));
    zelk.SetReplyTimeout(2000);
    QString mac, product, firmware;
    std::uint32_t serial = 0;
    try {
        zelk.GetProperties(mac, product, firmware, serial);
        ADD_FAILURE() << "no error";
    } catch (const CException& e) {
        EXPECT_TRUE(e.Message().contains("Message too long.")) << e.Message().toStdString();
    }
    EXPECT_NO_THROW(Ready(sim, 2));
    EXPECT_EQ(sim.Stop(), 0);
}

TEST(Simulator, WorksForAJobOnAWorkerThread)
{
    SimProcess sim(1);
    QString error;
    QThread* thread = QThread::create([&] {
        try {
            auto zelk = Ready(sim, 1);
            QByteArray data(2000, 'w');
            QBuffer buffer(&data);
            buffer.open(QIODevice::ReadOnly);
            zelk->SendFile(buffer, "thread.bin");
            zelk->ForceFactoryDefaults();
        } catch (const std::exception& e) {
            error = e.what();
        }
    });
    thread->start();
    ASSERT_TRUE(thread->wait(20000));
    delete thread;
    EXPECT_EQ(error, "");
    EXPECT_TRUE(sim.WaitForRecords("reset", 1));
    EXPECT_EQ(sim.Records("file", 1).size(), 1);
}

TEST(Simulator, OptionsHelpAndExit)
{
    QByteArray help;
    EXPECT_EQ(RunSim("--help", &help), 0);
    for (const char* word : {"--devices",
                             "--first-address",
                             "--set",
                             "--fault",
                             "--record",
                             "--record-chunks",
                             "--store-dir",
                             "--exit-with-parent",
                             "refuse",
                             "no-handshake",
                             "short-handshake",
                             "handshake-header",
                             "handshake-length",
                             "handshake-iv",
                             "late-handshake",
                             "no-reply",
                             "late-reply",
                             "drop",
                             "name-bytes",
                             "bad-crc",
                             "counter",
                             "replay",
                             "bad-header",
                             "frame-length",
                             "malformed-json",
                             "wrong-cmd",
                             "wrong-cat",
                             "items",
                             "reply",
                             "truncate",
                             "salt",
                             "presult",
                             "flash-delay",
                             "lock",
                             "restart-ms",
                             "version-after-update",
                             "refuse-connections",
                             "restart (",
                             "back (",
                             "refused ("})
        EXPECT_TRUE(help.contains(word)) << word;

    for (const char* bad :
         {"--devices 0", "--first-address 10.0.0", "--fault 1:nonsense", "--fault 1:late-reply", "--fault x:drop",
          "--fault 1:drop=3", "--set 1:colour=red", "--set 1:flash-delay=soon", "extra", "--devices 2 --fault 3:drop",
          "--devices 2 --set 1-3:name=X", "--fault 1:flood@find_all=0"})
        EXPECT_EQ(RunSim(bad), 1) << bad;
    // A bad device setting is named with what it needs.
    struct BadSetting
    {
        const char* set;
        const char* message;
    };
    const BadSetting settings[] = {
        {"1:restart-ms=soon",
         "restart-ms needs milliseconds: 0 or more, or -1 (or never) for a device that does not come back"},
        {"1:restart-ms=-2",
         "restart-ms needs milliseconds: 0 or more, or -1 (or never) for a device that does not come back"},
        {"1:restart-ms=99999999999",
         "restart-ms needs milliseconds: 0 or more, or -1 (or never) for a device that does not come back"},
        {"1:version-after-update=", "version-after-update needs a version, or same"},
        {"1:refuse-connections=-1", "refuse-connections needs a number of connections (0 or more)"},
        {"1:refuse-connections=two", "refuse-connections needs a number of connections (0 or more)"},
    };
    for (const BadSetting& b : settings) {
        QByteArray output;
        EXPECT_EQ(RunSim(QStringLiteral("--no-discovery --set '%1'").arg(b.set), &output, true), 1) << b.set;
        EXPECT_EQ(output, QStringLiteral("zelk-sim: bad --set \"%1\": %2\n").arg(b.set, b.message).toUtf8());
    }

    // Addresses by the strict rule only: "127.0.0.010" would otherwise bind 127.0.0.8.
    for (const QString& text : addressforms::LenientFormsOf("127.0.0.8")) {
        QByteArray output;
        EXPECT_EQ(RunSim("--no-discovery --first-address '" + text + "'", &output), 1) << text.toStdString();
        EXPECT_EQ(output, QByteArray());
    }
    for (const char* bad : {"127.0.0.010/8", "127.0.0.0/08", "127.0.0.0/33", "127.0.0.0/+8", "127.0.0.0", "127.1/8"})
        EXPECT_EQ(RunSim(QStringLiteral("--device-network ") + bad), 1) << bad;

    // An address already in use: status 3, so a caller can pick another.
    SimProcess sim(1);
    EXPECT_EQ(RunSim("--first-address " + sim.Address(1)), 3);
    // SIGTERM ends it cleanly, with a last record line.
    EXPECT_EQ(sim.Stop(), 0);
    EXPECT_EQ(sim.Records().last()["event"].toString(), "stop");
}
