// The watch on one job: what the job was left having done (the honest account of a
// cancelled job) and what it waits for, on a clock the test moves.

#include "commission/JobWatch.h"
#include "load/CLoad.h"

#include "QtTestPrinters.h"

#include <gtest/gtest.h>

#include <functional>
#include <vector>

namespace {

using namespace std::chrono_literals;
using Clock = CJobWatch::Clock;

// The watch asks for the time through a callback that reads now, so a test moves time by changing
// the field. The callback holds this object's address: a copied Watch would still read the clock
// of the one it was copied from.
struct Watch
{
    Clock::time_point now{};
    CJobWatch watch{[this] { return now; }};
};

// One report to the watch.
using Step = std::function<void(CJobWatch&)>;
// Captures the stage by value, as the step runs long after this call has returned.
Step At(JobStage stage)
{
    return [stage](CJobWatch& w) { w.Stage(stage); };
}
Step Percent(int p)
{
    return [p](CJobWatch& w) { w.Progress(p); };
}
const Step File = [](CJobWatch& w) { w.FileStarted(); };

// Each case feeds one job's reports and then asks for the account after End, since that is when it
// is needed: ending a job must keep what it had done.
TEST(JobWatch, TellsWhatTheJobHadDoneWhenItEnded)
{
    struct Case
    {
        const char* name;
        std::vector<Step> steps;
        DeviceLeftWith leftWith;
        bool sending;
    };
    // Sending is expected exactly where a file is left partial. A file counts as partial from its
    // start, at 0 percent, because a block may be under way unacknowledged. At 100 percent it
    // counts as stored, but the next file's start makes the account partial again: 100, then a new
    // file at 40, ends as PartialFile.
    const Case cases[] = {
        {"connecting", {At(JobStage::Connecting)}, DeviceLeftWith::NothingStored, false},
        {"unlocked", {At(JobStage::Connecting), At(JobStage::Unlocking)}, DeviceLeftWith::NothingStored, false},
        {"first block not acknowledged", {At(JobStage::Sending), File, Percent(0)}, DeviceLeftWith::PartialFile, true},
        {"half sent", {At(JobStage::Sending), File, Percent(0), Percent(50)}, DeviceLeftWith::PartialFile, true},
        {"one entry stored, between entries",
         {At(JobStage::Sending), File, Percent(0), Percent(100)},
         DeviceLeftWith::FilesStored,
         false},
        {"second entry half sent",
         {At(JobStage::Sending), File, Percent(100), At(JobStage::Sending), File, Percent(40)},
         DeviceLeftWith::PartialFile,
         true},
        {"all sent", {At(JobStage::Sending), Percent(100), At(JobStage::Sent)}, DeviceLeftWith::FilesStored, false},
        {"activation requested",
         {At(JobStage::Sending), Percent(100), At(JobStage::Sent), At(JobStage::Activating)},
         DeviceLeftWith::ActivationRequested,
         false},
        {"waiting for the restart",
         {At(JobStage::Activating), At(JobStage::WaitingForRestart), At(JobStage::Verifying)},
         DeviceLeftWith::ActivationRequested,
         false},
        {"panel polled",
         {At(JobStage::Sending), Percent(100), At(JobStage::LoadingPeripheral), At(JobStage::PollingPanel)},
         DeviceLeftWith::PeripheralLoadRequested,
         false},
        {"reset requested", {At(JobStage::Connecting), At(JobStage::Resetting)}, DeviceLeftWith::ResetRequested, false},
    };
    for (const Case& c : cases) {
        Watch w;
        // Before Start the account is NotStarted; from then on even a job that only connects gives
        // NothingStored.
        EXPECT_EQ(w.watch.LeftWith(), DeviceLeftWith::NotStarted);
        w.watch.Start();
        for (const Step& step : c.steps)
            step(w.watch);
        w.watch.End();
        EXPECT_EQ(w.watch.LeftWith(), c.leftWith) << c.name;
        EXPECT_EQ(w.watch.Sending(), c.sending) << c.name;
        EXPECT_FALSE(LeftWithText(c.leftWith).isEmpty()) << c.name;
    }
}

// One watch serves several jobs in turn. Without a reset in Start, the second job would still
// report the first one's activation request.
TEST(JobWatch, ANewJobForgetsTheLastOne)
{
    Watch w;
    w.watch.Start();
    At(JobStage::Activating)(w.watch);
    w.watch.End();
    w.watch.Start();
    EXPECT_EQ(w.watch.LeftWith(), DeviceLeftWith::NothingStored);
    EXPECT_TRUE(w.watch.Running());
}

// Time stands still while the steps are reported and moves once afterwards, so each case's silence
// counts from its last step.
TEST(JobWatch, ASilentDeviceIsShownAfterThreeSeconds)
{
    struct Case
    {
        const char* name;
        std::vector<Step> steps;
        std::chrono::milliseconds silence;
        CJobWatch::WaitKind kind;
        qint64 seconds;
    };
    using K = CJobWatch::WaitKind;
    // Taken from the loader, so the cases follow its interval. The seconds shown include that
    // interval: 5 s between queries and 3 s of silence give 8.
    const auto poll = CLoad::PeripheralPollInterval;
    // Time passed is rounded down (11.5 s shows 11), while the activation wait counts down from 10
    // and is rounded up (2.5 s in, 7.5 s remain and 8 is shown). Past its end it stays at 0
    // instead of going negative.
    const Case cases[] = {
        {"connecting, 2.9 s", {At(JobStage::Connecting)}, 2900ms, K::None, 0},
        {"connecting, 3 s", {At(JobStage::Connecting)}, 3000ms, K::DeviceSilent, 3},
        {"unlocking, 11.5 s", {At(JobStage::Unlocking)}, 11500ms, K::DeviceSilent, 11},
        {"a block unanswered", {At(JobStage::Sending), Percent(2)}, 11000ms, K::DeviceSilent, 11},
        {"blocks answered", {At(JobStage::Sending), Percent(2), Percent(2)}, 100ms, K::None, 0},
        // Between package entries the job reads the package, not the device.
        {"file sent", {At(JobStage::Sending), Percent(100)}, 5000ms, K::None, 0},
        {"activation unanswered", {At(JobStage::Activating)}, 4000ms, K::DeviceSilent, 4},
        {"reset unanswered", {At(JobStage::Resetting)}, 3500ms, K::DeviceSilent, 3},
        // The poll interval is the job's own wait; a query late beyond it is silence.
        {"between polls", {At(JobStage::PollingPanel)}, poll + 2900ms, K::None, 0},
        {"a poll unanswered", {At(JobStage::PollingPanel)}, poll + 3000ms, K::DeviceSilent, 8},
        // The job's own waits show what they wait for.
        {"activation wait begins", {At(JobStage::WaitingForRestart)}, 0ms, K::ActivationWait, 10},
        {"activation wait, 2.5 s in", {At(JobStage::WaitingForRestart)}, 2500ms, K::ActivationWait, 8},
        {"activation wait over", {At(JobStage::WaitingForRestart)}, 12000ms, K::ActivationWait, 0},
        {"device tried again", {At(JobStage::Verifying)}, 12400ms, K::DeviceRestart, 12},
        {"done", {At(JobStage::Done)}, 60000ms, K::None, 0},
    };
    for (const Case& c : cases) {
        Watch w;
        w.watch.Start();
        for (const Step& step : c.steps)
            step(w.watch);
        w.now += c.silence;
        const CJobWatch::Waiting waiting = w.watch.Wait();
        EXPECT_EQ(waiting.kind, c.kind) << c.name;
        EXPECT_EQ(waiting.seconds, c.seconds) << c.name;
        // An ended job waits for nothing, whatever stage it stopped in.
        w.watch.End();
        EXPECT_EQ(w.watch.Wait().kind, K::None) << c.name;
    }
}

// Each try reports Verifying again, the last at the very moment Wait is asked. Ten tries 500 ms
// apart must give 5 s; a count restarted by each report would give 0.
TEST(JobWatch, TheDeviceRestartCountsFromItsFirstTry)
{
    Watch w;
    w.watch.Start();
    w.watch.Stage(JobStage::Verifying);
    for (int tries = 1; tries <= 10; ++tries) {
        w.now += 500ms;
        StageInfo info;
        info.attempt = tries;
        w.watch.Stage(JobStage::Verifying, info);
    }
    EXPECT_EQ(w.watch.Wait().kind, CJobWatch::WaitKind::DeviceRestart);
    EXPECT_EQ(w.watch.Wait().seconds, 5);
}

} // namespace
