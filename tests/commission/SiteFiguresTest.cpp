// What a front-end shows of a site while it works, worked out in the core: each
// device's rate, time left and silence from its typed events and their times, the
// run's figures and time left; the typed addresses and ranges; which product a job
// leaves out; and which devices a site warning concerns.

#include "commission/Inventory.h"
#include "commission/RunProgress.h"
#include "commission/Targets.h"

#include "ErrorText.h"
#include "QtTestPrinters.h"

#include "common/CException.h"
#include "dgcm/DiscoveryList.h"

#include <gtest/gtest.h>

using namespace std::chrono_literals;

namespace {

const RunClock::time_point T0 = RunClock::time_point() + 1000s;

StageInfo Sending(const QString& name, qint64 size)
{
    StageInfo info;
    info.name = name;
    info.size = size;
    return info;
}

DeviceResult Result(const QString& device, DeviceOutcome outcome)
{
    DeviceResult r;
    r.device = device;
    r.outcome = outcome;
    return r;
}

} // namespace

TEST(DeviceProgressTest, RateAndTimeLeftFollowTheRecentTransfer)
{
    CDeviceProgress p;
    p.Started(1, T0);
    p.StageReached(JobStage::Sending, Sending(QStringLiteral("fw.s37"), 100000), T0);
    p.FileStarted(QStringLiteral("fw.s37"), 100000, T0);
    p.ProgressMade(0, T0);
    EXPECT_FALSE(p.BytesPerSecond()) << "no rate before the transfer has run a while";
    p.ProgressMade(10, T0 + 200ms);
    EXPECT_FALSE(p.BytesPerSecond()) << "a first chunk says little";
    p.ProgressMade(20, T0 + 2s); // 20000 bytes in 2 s
    ASSERT_TRUE(p.BytesPerSecond());
    EXPECT_DOUBLE_EQ(*p.BytesPerSecond(), 10000.0);
    EXPECT_EQ(p.FileTimeLeft(), 8s);
    EXPECT_EQ(p.Percent(), 20);

    // The device slows down: after the window only the recent part counts.
    p.ProgressMade(30, T0 + 7s);  // 10000 bytes in 5 s
    p.ProgressMade(40, T0 + 12s); // 10000 bytes in 5 s
    ASSERT_TRUE(p.BytesPerSecond());
    EXPECT_NEAR(*p.BytesPerSecond(), 2000.0, 1.0);
    EXPECT_EQ(p.FileTimeLeft(), 30s);

    // A second file starts again at 0: its rate is its own.
    p.FileStarted(QStringLiteral("web.bin"), 1000, T0 + 13s);
    p.ProgressMade(0, T0 + 13s);
    EXPECT_FALSE(p.BytesPerSecond());
    EXPECT_EQ(p.FileName(), QStringLiteral("web.bin"));

    // A file of unknown size has no rate at all.
    CDeviceProgress unknown;
    unknown.Started(1, T0);
    unknown.FileStarted(QStringLiteral("x"), -1, T0);
    unknown.ProgressMade(0, T0);
    unknown.ProgressMade(50, T0 + 3s);
    EXPECT_FALSE(unknown.BytesPerSecond());
    EXPECT_FALSE(unknown.FileTimeLeft());
}

TEST(DeviceProgressTest, SilenceIsShownOnlyWhereAnAnswerIsAwaited)
{
    struct Case
    {
        JobStage stage;
        std::chrono::milliseconds silent;
        int shown;
    };
    const Case cases[] = {
        {JobStage::Sending, 2900ms, 0},           // not yet
        {JobStage::Sending, 3000ms, 3},           // from SilenceShownAfter on
        {JobStage::Sending, 9500ms, 9},           // whole seconds
        {JobStage::Connecting, 4000ms, 4},        //
        {JobStage::Activating, 5000ms, 5},        //
        {JobStage::Resetting, 3000ms, 3},         //
        {JobStage::ReadingVersion, 3000ms, 3},    //
        {JobStage::WaitingForRestart, 9000ms, 0}, // the wait before the LED message
        {JobStage::Verifying, 60000ms, 0},        // the device is restarting
        {JobStage::RetryWait, 16000ms, 0},        // waiting on purpose
        {JobStage::PollingPanel, 7000ms, 0},      // queries 5 s apart
        {JobStage::PollingPanel, 8000ms, 8},      // beyond the interval and 3 s
    };
    for (const Case& c : cases) {
        CDeviceProgress p;
        p.Started(1, T0);
        p.StageReached(c.stage, {}, T0);
        EXPECT_EQ(p.SilentSeconds(T0 + c.silent), c.shown)
            << "stage " << int(c.stage) << " silent " << c.silent.count() << " ms";
    }

    // Every sign of life counts: a progress report (one for each chunk, even with the
    // same percent) or a transcript line.
    CDeviceProgress p;
    p.Started(1, T0);
    p.StageReached(JobStage::Sending, Sending(QStringLiteral("f"), 1000), T0);
    p.ProgressMade(5, T0 + 4s);
    EXPECT_EQ(p.SilentSeconds(T0 + 5s), 0);
    p.Answered(T0 + 8s);
    EXPECT_EQ(p.SilentSeconds(T0 + 10s), 0);
    EXPECT_EQ(p.SilentSeconds(T0 + 12s), 4);
    // Queued and finished devices are never silent.
    CDeviceProgress queued;
    EXPECT_EQ(queued.SilentSeconds(T0 + 60s), 0);
    p.Finished(Result(QStringLiteral("d"), DeviceOutcome::Failed), T0 + 20s);
    EXPECT_EQ(p.SilentSeconds(T0 + 60s), 0);
    EXPECT_EQ(p.Elapsed(T0 + 60s), 20s) << "the time up to the end";
}

TEST(RunProgressTest, FiguresCountEveryDeviceAndEstimateFromThoseThatRan)
{
    CRunProgress run;
    const QStringList devices{QStringLiteral("a"), QStringLiteral("b"), QStringLiteral("c"),
                              QStringLiteral("d"), QStringLiteral("e"), QStringLiteral("f")};
    run.Begin(devices, 2);
    RunFigures f = run.Figures(T0);
    EXPECT_EQ(f.queued, 6);
    EXPECT_FALSE(f.timeLeft) << "nothing has run yet";

    // a and b run 10 s each; a skipped device tells nothing of the time a job takes.
    run.Device(QStringLiteral("a"))->Started(1, T0);
    run.Device(QStringLiteral("b"))->Started(1, T0);
    run.Device(QStringLiteral("f"))->Started(1, T0);
    run.Device(QStringLiteral("f"))->Finished(Result(QStringLiteral("f"), DeviceOutcome::Skipped), T0 + 1s);
    f = run.Figures(T0 + 5s);
    EXPECT_EQ(f.running, 2);
    EXPECT_EQ(f.skipped, 1);
    EXPECT_FALSE(f.timeLeft) << "a skipped device is no measure";

    run.Device(QStringLiteral("a"))->Finished(Result(QStringLiteral("a"), DeviceOutcome::Done), T0 + 10s);
    run.Device(QStringLiteral("b"))->Finished(Result(QStringLiteral("b"), DeviceOutcome::Failed), T0 + 10s);
    run.Device(QStringLiteral("c"))->Started(1, T0 + 10s);
    f = run.Figures(T0 + 14s);
    EXPECT_EQ(f.done, 1);
    EXPECT_EQ(f.failed, 1);
    EXPECT_EQ(f.running, 1);
    EXPECT_EQ(f.queued, 2);
    // c has 6 s left, d and e 10 s each; two at a time: (6 + 20) / 2 = 13 s.
    EXPECT_EQ(f.timeLeft, 13s);

    // A device that runs past the average still needs at least what the others need.
    run.Device(QStringLiteral("d"))->Started(1, T0 + 14s);
    run.Device(QStringLiteral("e"))->Started(1, T0 + 14s);
    run.Device(QStringLiteral("c"))->Finished(Result(QStringLiteral("c"), DeviceOutcome::Cancelled), T0 + 15s);
    f = run.Figures(T0 + 20s);
    EXPECT_EQ(f.cancelled, 1);
    EXPECT_EQ(f.timeLeft, 4s);

    run.Device(QStringLiteral("d"))->Finished(Result(QStringLiteral("d"), DeviceOutcome::TimedOut), T0 + 30s);
    run.Device(QStringLiteral("e"))->Finished(Result(QStringLiteral("e"), DeviceOutcome::Done), T0 + 30s);
    f = run.Figures(T0 + 30s);
    EXPECT_EQ(f.failed, 2) << "a timed-out device failed";
    EXPECT_EQ(f.timeLeft, 0s);
    EXPECT_EQ(run.Device(QStringLiteral("x")), nullptr);
}

TEST(TypedAddressesTest, AddressesAndRangesInTheOrderTyped)
{
    struct Case
    {
        const char* text;
        QStringList devices;
    };
    const Case cases[] = {
        {"10.0.0.5", {"10.0.0.5"}},
        {" 10.0.0.5, 10.0.0.1;10.0.0.9\n10.0.0.5 ", {"10.0.0.5", "10.0.0.1", "10.0.0.9"}},
        {"10.0.0.20-22", {"10.0.0.20", "10.0.0.21", "10.0.0.22"}},
        {"10.0.0.254 - 10.0.1.1", {"10.0.0.254", "10.0.0.255", "10.0.1.0", "10.0.1.1"}},
        {"10.0.0.7-7", {"10.0.0.7"}},
        {"10.0.0.2-3 10.0.0.1-2", {"10.0.0.2", "10.0.0.3", "10.0.0.1"}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(ParseAddressText(QString::fromLatin1(c.text)), c.devices) << c.text;
    EXPECT_EQ(ParseAddressText(QStringLiteral("10.0.0.0-10.0.3.255")).size(), MaxTypedRange);
}

TEST(TypedAddressesTest, MistakesNameTheEntry)
{
    struct Case
    {
        const char* text;
        const char* error;
    };
    const Case cases[] = {
        {"", "no address given: type addresses or ranges, such as 192.168.1.20-59"},
        {" , ;", "no address given: type addresses or ranges, such as 192.168.1.20-59"},
        {"10.0.0.1 10.0.0.300", "\"10.0.0.300\" is not an IPv4 address (dotted decimal, such as 192.168.1.20)"},
        {"010.0.0.1", "\"010.0.0.1\" is not an IPv4 address (dotted decimal, such as 192.168.1.20)"},
        {"10.0.0.9-1", "\"10.0.0.9-1\": a range runs from the lower address to the higher"},
        {"10.0.0.9-10.0.0.300",
         "\"10.0.0.9-10.0.0.300\": the range ends with \"10.0.0.300\", which is not an IPv4 address"},
        {"-5", "\"-5\": the range begins with \"\", which is not an IPv4 address"},
        {"10.0.0.5-", "\"10.0.0.5-\": the range ends with \"\", which is not an IPv4 address"},
        {"10.0.0.1-x", "\"10.0.0.1-x\": the range ends with \"x\", which is not an IPv4 address"},
        {"0.0.0.0-255.255.255.255",
         "\"0.0.0.0-255.255.255.255\" holds 4294967296 addresses; a range may hold at most 1024"},
        {"10.0.0.0-10.0.4.0", "\"10.0.0.0-10.0.4.0\" holds 1025 addresses; a range may hold at most 1024"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(ErrorOf([&] { ParseAddressText(QString::fromLatin1(c.text)); }), QString::fromLatin1(c.error))
            << c.text;
        try {
            ParseAddressText(QString::fromLatin1(c.text));
        } catch (const CException& e) {
            EXPECT_EQ(e.Kind(), ErrorKind::BadInput);
        }
    }
    // A long entry is shown by its start.
    const QString longEntry = QString(200, QLatin1Char('9'));
    EXPECT_LT(ErrorOf([&] { ParseAddressText(longEntry); }).size(), 160);
}

TEST(SiteWarningTest, OtherProductsAndSharedMacsNameTheirDevices)
{
    EXPECT_TRUE(IsOtherProduct(QStringLiteral("OTHER0001")));
    EXPECT_TRUE(IsOtherProduct(QStringLiteral("qxtrpmlv0815"))) << "the product code is compared exactly";
    EXPECT_FALSE(IsOtherProduct(ZelkProductCode));
    EXPECT_FALSE(IsOtherProduct(QString())) << "an unknown product is not another one";

    const auto row = [](const char* ip, const char* mac, const QString& product) {
        InventoryRow r;
        r.ip = QString::fromLatin1(ip);
        r.mac = QString::fromLatin1(mac);
        r.productCode = product;
        r.outcome = DeviceOutcome::Done;
        return r;
    };
    InventoryRow silent;
    silent.ip = QStringLiteral("10.0.0.9");
    const QList<InventoryRow> rows{row("10.0.0.1", "00:11:22:33:44:55", ZelkProductCode),
                                   row("10.0.0.2", "00:11:22:33:44:56", QStringLiteral("OTHER0001")),
                                   row("10.0.0.3", "00:11:22:33:44:55", ZelkProductCode),
                                   row("10.0.0.4", "00:11:22:33:44:57", ZelkProductCode),
                                   silent,
                                   row("10.0.0.5", "00:11:22:33:44:55", ZelkProductCode)};
    SiteWarningWords words;
    words.otherProductLeftOut = QStringLiteral("the window leaves it out");
    const QList<SiteWarning> warnings = InventoryWarnings(rows, words);
    ASSERT_EQ(warnings.size(), 2);
    EXPECT_EQ(warnings[0].code, QStringLiteral("other-product"));
    EXPECT_EQ(warnings[0].devices, QStringList{QStringLiteral("10.0.0.2")});
    EXPECT_EQ(warnings[0].text,
              QStringLiteral("10.0.0.2 is of product \"OTHER0001\", not a Zelk (QXTRPMLV0815); the window leaves it "
                             "out."));
    EXPECT_EQ(warnings[1].code, QStringLiteral("duplicate-mac"));
    EXPECT_EQ(warnings[1].devices,
              (QStringList{QStringLiteral("10.0.0.1"), QStringLiteral("10.0.0.3"), QStringLiteral("10.0.0.5")}));
    // zelkctl's own words stay as they were.
    EXPECT_TRUE(InventoryWarnings(rows)[0].text.endsWith(QStringLiteral("; --targets leaves it out.")));
}
