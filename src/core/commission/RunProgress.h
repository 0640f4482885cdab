#pragma once

#include "commission/DeviceResult.h"
#include "commission/JobWatch.h"
#include "common/JobCallbacks.h"

#include <QHash>
#include <QString>
#include <QStringList>

#include <chrono>
#include <deque>
#include <optional>

// What a front-end shows of a site run while it works: for each device its stage, the
// progress of the file it is sending with the rate and the time left, and how long it
// has gone without answering while its job waits for it; for the whole run how many
// devices are done, failed, skipped, running and queued, and the time left.
//
// Fed with the run observer's events and the time each one happened (taken where it
// happened, on the worker thread); not thread-safe: a front-end feeds and reads it on
// its own thread.

using RunClock = std::chrono::steady_clock;


class CDeviceProgress
{
public:
    enum class State
    {
        Queued,
        Running,
        Finished,
    };

    void Started(int attempt, RunClock::time_point at);
    void StageReached(JobStage stage, const StageInfo& info, RunClock::time_point at);
    void FileStarted(const QString& name, qint64 size, RunClock::time_point at);
    void ProgressMade(int percent, RunClock::time_point at);
    // Any other sign of life from the device's job (a transcript line).
    void Answered(RunClock::time_point at);
    void Finished(const DeviceResult& result, RunClock::time_point at);

    State CurrentState() const { return m_state; }
    // The last stage the running job reached; none before the first.
    std::optional<JobStage> Stage() const { return m_stage; }
    const StageInfo& StageDetails() const { return m_stageInfo; }
    int Attempt() const { return m_attempt; }
    // The file being sent (or sent last) and its size, -1 unknown.
    const QString& FileName() const { return m_fileName; }
    qint64 FileSize() const { return m_fileSize; }
    // Of the file being sent, 0 to 100; -1 before any.
    int Percent() const { return m_percent; }
    // Bytes a second of the file being sent, over its last few seconds; none before the
    // transfer has run long enough to tell, or when the file's size is unknown.
    std::optional<double> BytesPerSecond() const;
    // The time the file being sent still needs at that rate.
    std::optional<std::chrono::seconds> FileTimeLeft() const;
    // Whole seconds the device has been silent while its job waits for its answer, as
    // SilenceToShow (commission/JobWatch.h) tells; otherwise 0.
    int SilentSeconds(RunClock::time_point now) const;
    // Since the first try started; up to the end once finished.
    std::chrono::milliseconds Elapsed(RunClock::time_point now) const;
    const std::optional<DeviceResult>& Result() const { return m_result; }

private:
    struct Sample
    {
        RunClock::time_point at;
        qint64 bytes;
    };

    State m_state = State::Queued;
    std::optional<JobStage> m_stage;
    StageInfo m_stageInfo;
    int m_attempt = 0;
    QString m_fileName;
    qint64 m_fileSize = -1;
    int m_percent = -1;
    std::deque<Sample> m_samples; // of the file being sent, the last few seconds
    RunClock::time_point m_started{};
    RunClock::time_point m_lastSign{};
    RunClock::time_point m_ended{};
    std::optional<DeviceResult> m_result;
};

// The whole run's figures.
struct RunFigures
{
    int done = 0;
    int failed = 0; // timed out included
    int skipped = 0;
    int cancelled = 0;
    int running = 0;
    int queued = 0;
    // Estimated from the devices that have run to their end so far; none before one has.
    std::optional<std::chrono::seconds> timeLeft;
};

// Every device of one run, by address.
class CRunProgress
{
public:
    // A new run of these devices, all queued, `parallel` at a time.
    void Begin(const QStringList& devices, int parallel);
    bool Contains(const QString& device) const { return m_devices.contains(device); }
    // The device's progress; null for a device not in the run.
    CDeviceProgress* Device(const QString& device);
    const CDeviceProgress* Device(const QString& device) const;
    RunFigures Figures(RunClock::time_point now) const;

private:
    QHash<QString, CDeviceProgress> m_devices;
    int m_parallel = 1;
};
