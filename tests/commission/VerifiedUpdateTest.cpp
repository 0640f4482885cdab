// The verified firmware update of one chosen device against zelk-sim: the device is
// tried again after its restart, and the update is reported completed only once it
// answered; every report in order. The 10 s activation wait goes to a waiter that
// returns at once.

#include "commission/VerifiedUpdate.h"

#include "common/CException.h"
#include "common/JobCancelled.h"

#include "QtTestPrinters.h"
#include "SimProcess.h"

#include <QBuffer>
#include <QElapsedTimer>

#include <gtest/gtest.h>

#include <thread>

namespace {

using namespace std::chrono_literals;

// Replaces only the wait that CLoad does after activating. The pauses between tries follow the
// RestartWait passed to the update and take real time, so these tests still last seconds.
class NoWait final : public IJobWaiter
{
public:
    void Wait(std::chrono::milliseconds, std::stop_token stop) override
    {
        // A stop requested earlier must still end the job here, even though no time is spent
        // waiting.
        if (stop.stop_requested())
            throw CJobCancelled();
    }
};

// Runs one update and records what it reported. Events pile up and are not cleared, so each test
// uses a new object for its single run.
struct UpdateRun
{
    // All callbacks write into one list, so the order between different kinds of report is checked
    // as well.
    QStringList events; // "T:" transcript, "M:" operator message, "Q:" marquee, "S:verifying"
    // The number of the latest try. It is kept out of events because it depends on timing.
    int tries = 0;
    // Stays null when the update returned normally; result is filled only in that case.
    std::exception_ptr error;
    VerifiedLoad result;
    // Lets another thread cancel the run while Load() is still busy.
    std::stop_source stop;

    void Load(CLoad& load, const QString& name, const RestartWait& wait)
    {
        JobReport report;
        report.transcript = [this](const QString& line) { events << "T:" + line; };
        report.operatorMessage = [this](OperatorMessageKind kind, const QString&) {
            events << (kind == OperatorMessageKind::LoadComplete ? "M:load complete" : "M:extraction");
        };
        report.marquee = [this](bool on) { events << (on ? "Q:on" : "Q:off"); };
        report.stage = [this](JobStage stage, const StageInfo& info) {
            // Other stages are ignored. Attempt 0 marks the start of verifying and gives one
            // event; later attempts only update the counter, so the event list stays the same
            // however many tries are needed.
            if (stage != JobStage::Verifying)
                return;
            if (info.attempt == 0)
                events << "S:verifying";
            tries = info.attempt;
        };
        QByteArray bytes(3000, 'f');
        QBuffer stream(&bytes);
        stream.open(QIODevice::ReadOnly);
        // The exception is kept instead of passed on, so a test can look at both the error and the
        // events reported before it.
        try {
            result = LoadFirmwareVerified(load, stream, name, report, stop.get_token(), wait);
        } catch (...) {
            error = std::current_exception();
        }
    }
};

// What a run reports up to the end of the load, before the device is tried again. Tests either
// append their own events to it or skip its length with mid().
const QStringList Sent{"T:Load to Zelk starting for: 07-12-008 rel3.s37",
                       "T:(This is an Zelk firmware update.)",
                       "T:File send to Zelk complete.",
                       "T:Activating Zelk firmware update.",
                       "T:Waiting for Zelk...",
                       "M:load complete"};

TEST(VerifiedUpdate, TheDeviceIsReportedUpdatedOnceItAnswersAgain)
{
    // The device is away for 1200 ms. With tries 500 ms apart, at least one meets a refused
    // connection before one succeeds.
    SimProcess sim(1, {"--no-discovery", "--set", "1:restart-ms=1200", "--set", "1:name=Boiler room"});
    NoWait waiter;
    CLoad load(sim.Address(1), waiter);
    UpdateRun run;
    run.Load(load, QStringLiteral("07-12-008 rel3.s37"), {});
    ASSERT_FALSE(run.error) << ExceptionText(run.error).toStdString();
    const QStringList verified{"S:verifying", "Q:on", "Q:off",
                               QStringLiteral("T:Zelk %1 is back with firmware 3.8.1 (was 3.8.0).").arg(sim.Address(1)),
                               "T:Zelk Firmware update completed."};
    EXPECT_EQ(run.events, Sent + verified);
    EXPECT_EQ(run.result.outcome, CLoad::FirmwareLoadOutcome::Activated);
    EXPECT_EQ(run.result.versionBefore, QStringLiteral("3.8.0"));
    // Must stop the test when empty, since the lines below read through it.
    ASSERT_TRUE(run.result.after);
    EXPECT_EQ(run.result.after->firmwareVersion, QStringLiteral("3.8.1"));
    EXPECT_EQ(run.result.after->name, QStringLiteral("Boiler room"));
    // Refused while it restarts (a new try every 0.5 s), then found.
    EXPECT_GE(run.tries, 2);
    // One for the load and one for the try that succeeded: a refused connection never gets as far
    // as an unlock.
    EXPECT_EQ(sim.Records("unlock", 1).size(), 2);
}

TEST(VerifiedUpdate, ADeviceThatDoesNotComeBackIsNeverReportedCompleted)
{
    // With -1 the device stays away after the restart, so the update can only end at its time
    // limit.
    SimProcess sim(1, {"--no-discovery", "--set", "1:restart-ms=-1"});
    NoWait waiter;
    CLoad load(sim.Address(1), waiter);
    UpdateRun run;
    QElapsedTimer clock;
    clock.start();
    // Gives up after 2000 ms and tries every 500 ms, which is why at least 2000 / 500 = 4 tries
    // are expected below.
    run.Load(load, QStringLiteral("07-12-008 rel3.s37"), {2000ms, 500ms});
    EXPECT_GE(clock.elapsed(), 2000);
    ASSERT_TRUE(run.error);
    EXPECT_EQ(KindOf(run.error), ErrorKind::NotBackAfterRestart);
    EXPECT_TRUE(ExceptionText(run.error).startsWith("No answer within 2 s after the restart; last try: "))
        << ExceptionText(run.error).toStdString();
    // The hint to the operator comes while the marquee is still on, and no line about a completed
    // update follows.
    const QStringList notBack{
        "S:verifying", "Q:on",
        QStringLiteral("T:Zelk %1 did not answer within 2 s: check its LEDs and power.").arg(sim.Address(1)), "Q:off"};
    EXPECT_EQ(run.events, Sent + notBack);
    EXPECT_GE(run.tries, 4);
}

TEST(VerifiedUpdate, AnUnconfirmedActivationThatChangedNothingFails)
{
    // The device closes the connection instead of answering the activation, and goes
    // on with its old firmware.
    SimProcess sim(1, {"--no-discovery", "--fault", "1:drop@update_fw"});
    NoWait waiter;
    CLoad load(sim.Address(1), waiter);
    UpdateRun run;
    run.Load(load, QStringLiteral("07-12-008 rel3.s37"), {});
    ASSERT_TRUE(run.error);
    // The device does come back here, but with 3.8.0 as before. As the activation was not
    // confirmed either, an answer alone must not count as success.
    EXPECT_EQ(KindOf(run.error), ErrorKind::ActivationUnconfirmed);
    EXPECT_EQ(run.events.mid(Sent.size()),
              (QStringList{"S:verifying", "Q:on", "Q:off",
                           QStringLiteral("T:Zelk %1 is back with the same firmware 3.8.0.").arg(sim.Address(1))}));
}

TEST(VerifiedUpdate, NothingActivatedNothingTried)
{
    SimProcess sim(1, {"--no-discovery"});
    NoWait waiter;
    CLoad load(sim.Address(1), waiter);
    UpdateRun run;
    run.Load(load, QStringLiteral("web.bin"), {});
    ASSERT_FALSE(run.error);
    // web.bin is not main firmware, so the list ends with the transfer: no activation, no marquee
    // and no verifying stage.
    EXPECT_EQ(run.events, (QStringList{"T:Load to Zelk starting for: web.bin", "T:File send to Zelk complete."}));
    EXPECT_EQ(run.result.outcome, CLoad::FirmwareLoadOutcome::Stored);
    EXPECT_FALSE(run.result.after);
    // One connection in total shows that the device was not contacted again after the transfer.
    EXPECT_EQ(sim.Records("connect", 1).size(), 1);
}

TEST(VerifiedUpdate, ACancelWhileTheDeviceIsTriedEndsTheJob)
{
    SimProcess sim(1, {"--no-discovery", "--set", "1:restart-ms=-1"});
    NoWait waiter;
    CLoad load(sim.Address(1), waiter);
    UpdateRun run;
    // The device is never back, so after 1.5 s the update is still trying it when the stop
    // arrives.
    std::thread canceller([&run] {
        std::this_thread::sleep_for(1500ms);
        run.stop.request_stop();
    });
    QElapsedTimer clock;
    clock.start();
    run.Load(load, QStringLiteral("07-12-008 rel3.s37"), {});
    // Joined before the first ASSERT, which may leave the test early: destroying a thread that was
    // not joined would end the whole program.
    canceller.join();
    ASSERT_TRUE(run.error);
    EXPECT_EQ(KindOf(run.error), ErrorKind::Cancelled);
    EXPECT_LT(clock.elapsed(), 10000); // not the minute of the limit
    // The marquee is switched off on cancel too, but there is neither a hint about LEDs and power
    // nor a line about completion.
    EXPECT_EQ(run.events.mid(Sent.size()), (QStringList{"S:verifying", "Q:on", "Q:off"}));
}

} // namespace
