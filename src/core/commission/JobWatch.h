#pragma once

#include "commission/DeviceResult.h"
#include "common/JobCallbacks.h"

#include <chrono>
#include <functional>

// A device silent this long while its job waits for its answer shows as not answering.
inline constexpr std::chrono::milliseconds SilenceShownAfter{3000};

// How long a device has gone without answering while its job waits for it, from the
// time since the job's last sign of life (a stage, progress, a file started) in the
// stage it is in; zero when that is not to be shown: under SilenceShownAfter, a file
// sent whole, or a stage that waits on purpose (the wait after an activation, the
// verification, a retry's wait). Between two peripheral status queries the job's own
// wait does not count.
std::chrono::milliseconds SilenceToShow(JobStage stage, int percent, std::chrono::milliseconds sinceLastSign);

// What one job on one device has done so far and what it is waiting for, told from
// its typed reports (stages, progress, files started) as they come: the honest
// account of a job that was cancelled or failed, and what a front-end shows while the
// job waits (a device that has gone silent, the wait after an activation, the wait
// for the device to come back). Fed and read on one thread.
class CJobWatch
{
public:
    using Clock = std::chrono::steady_clock;
    explicit CJobWatch(std::function<Clock::time_point()> now = &Clock::now);

    // A job begins: what the last one did is forgotten.
    void Start();
    // The same job tries the device again: what the device was left with by the
    // earlier tries stays (a file cut off mid-way is still there until one is sent
    // whole), what the job is doing now starts afresh.
    void NextTry();
    void Stage(JobStage stage, const StageInfo& info = {});
    void Progress(int percent);
    void FileStarted();
    // The job has ended (successfully or not); what it did stays readable.
    void End();

    bool Running() const { return m_running; }
    // What the job had done to the device (NotStarted before the first Start).
    DeviceLeftWith LeftWith() const;
    // Whether a file transfer was under way (a failure then happened "during the
    // transfer").
    bool Sending() const { return m_sending; }
    bool ActivationRequested() const { return m_activationRequested; }
    bool PeripheralLoadRequested() const { return m_peripheralRequested; }

    enum class WaitKind
    {
        None,           // nothing to show: the job is moving, or not running
        DeviceSilent,   // the device has not answered for `seconds` (3 s or more)
        ActivationWait, // the wait after an activation: `seconds` left
        DeviceRestart,  // waiting for the device to answer again: `seconds` so far
    };
    struct Waiting
    {
        WaitKind kind = WaitKind::None;
        qint64 seconds = 0;
    };
    // What the job waits for now.
    Waiting Wait() const;

private:
    std::function<Clock::time_point()> m_now;
    bool m_started = false;
    bool m_running = false;
    JobStage m_stage = JobStage::Done;
    Clock::time_point m_stageSince{};
    Clock::time_point m_lastReport{};
    int m_percent = -1;
    bool m_sending = false;
    bool m_partialLeft = false; // an earlier try was cut off in the middle of a file
    bool m_fileStored = false;
    bool m_activationRequested = false;
    bool m_peripheralRequested = false;
    bool m_resetRequested = false;
};
