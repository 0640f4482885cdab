// One job per device on this PC: the device lock within one process, against another
// process (held with flock(1), as zelkctl and the window hold it), dropped by the
// system when its holder is killed, and the batch runner leaving a busy device alone.
#include "commission/BatchRunner.h"
#include "commission/DeviceLock.h"

#include "ErrorText.h"
#include "QtTestPrinters.h"

#include <QCoreApplication>
#include <QProcess>
#include <QStandardPaths>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace {

using Clock = std::chrono::steady_clock;

QString BusyError(const QString& address)
{
    return ErrorOf([&] { CDeviceLock::Acquire(address, QStringLiteral("the test")); });
}

TEST(DeviceLock, OneHolderPerAddressEvenWithinOneProcess)
{
    const QString holder = QStringLiteral("zelkctl update, process %1").arg(QCoreApplication::applicationPid());
    {
        const auto first = CDeviceLock::Acquire("10.0.0.5", "zelkctl update");
        EXPECT_EQ(BusyError("10.0.0.5"), DeviceBusyText("10.0.0.5", holder));
        EXPECT_EQ(BusyError("10.0.0.5"),
                  "Another job on this PC is working on the Zelk at 10.0.0.5 (" + holder
                      + "); its exchanges would mix with this one's. Wait until it has ended, then try again.");
        try {
            CDeviceLock::Acquire("10.0.0.5", "x");
            ADD_FAILURE() << "no error";
        } catch (const CException& e) {
            EXPECT_EQ(e.Kind(), ErrorKind::DeviceBusy);
        }
        // Another device is another lock.
        EXPECT_NO_THROW(CDeviceLock::Acquire("10.0.0.6", "x"));
    }
    // Given up with its holder.
    EXPECT_NO_THROW(CDeviceLock::Acquire("10.0.0.5", "x"));
    EXPECT_TRUE(CDeviceLock::LockPath("10.0.0.5").endsWith("/korva-zelk/device-10.0.0.5.lock"));
}

// Another process holds the lock file's lock (flock(1) takes the same lock zelkctl
// does); killed, it holds nothing any more.
TEST(DeviceLock, AnotherProcessHoldsItUntilItDies)
{
    if (QStandardPaths::findExecutable("flock").isEmpty())
        GTEST_SKIP() << "needs flock (util-linux)";
    QProcess other;
    // -o: the lock stays with flock itself, not with the command it starts, which
    // ends when its input closes with the test's QProcess.
    other.start("flock", {"-o", CDeviceLock::LockPath("10.0.0.7"), "cat"});
    ASSERT_TRUE(other.waitForStarted(10000));
    const auto deadline = Clock::now() + std::chrono::seconds(10);
    QString error;
    while (Clock::now() < deadline) {
        error = BusyError("10.0.0.7");
        if (error != QLatin1String("<no error>"))
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_TRUE(error.startsWith("Another job on this PC is working on the Zelk at 10.0.0.7")) << error.toStdString();
    other.kill();
    ASSERT_TRUE(other.waitForFinished(10000));
    EXPECT_EQ(BusyError("10.0.0.7"), "<no error>");
}

class CountingJob final : public IDeviceJob
{
public:
    void Run(CDeviceContext& context) const override
    {
        ++runs;
        // Busy while it runs: a second job on the device would find its lock taken.
        EXPECT_TRUE(BusyError(context.Device()).startsWith("Another job on this PC"));
    }
    mutable std::atomic<int> runs{0};
};

class Observer final : public IRunObserver
{
public:
    void DeviceStarted(const QString& device, int) override { started << device; }
    QStringList started;
};

// A device another job holds fails at once, untouched, and can be tried again; the
// others run. The run's own locks are given up when it ends.
TEST(DeviceLock, TheBatchRunnerLeavesABusyDeviceAlone)
{
    const auto held = CDeviceLock::Acquire("10.0.1.2", "the window");
    BatchSettings settings;
    settings.lockHolder = "zelkctl update";
    Observer observer;
    CBatchRunner runner(settings, observer);
    CountingJob job;
    const QList<DeviceResult> results = runner.Run({"10.0.1.1", "10.0.1.2", "10.0.1.3"}, job);
    ASSERT_EQ(results.size(), 3);
    EXPECT_TRUE(results[0].Ok());
    EXPECT_TRUE(results[2].Ok());
    const DeviceResult& busy = results[1];
    EXPECT_EQ(busy.outcome, DeviceOutcome::Failed);
    EXPECT_EQ(busy.kind, ErrorKind::DeviceBusy);
    EXPECT_EQ(busy.advice.code, "device-busy");
    EXPECT_TRUE(busy.error.startsWith("Another job on this PC is working on the Zelk at 10.0.1.2 (the window, process"))
        << busy.error.toStdString();
    EXPECT_EQ(busy.leftWith, DeviceLeftWith::NotStarted);
    EXPECT_EQ(busy.attempts, 0);
    EXPECT_TRUE(MayTryAgain(busy));
    EXPECT_EQ(job.runs, 2);
    EXPECT_FALSE(observer.started.contains("10.0.1.2"));
    EXPECT_EQ(BusyError("10.0.1.1"), "<no error>");
}

} // namespace
