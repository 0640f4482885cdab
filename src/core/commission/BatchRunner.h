#pragma once

#include "commission/DeviceResult.h"
#include "commission/JobWatch.h"
#include "common/JobCallbacks.h"

#include <QString>
#include <QStringList>

#include <chrono>
#include <memory>
#include <mutex>
#include <stop_token>

// Running one job on many devices at once: the devices of a site, each with its own
// job and connection on a worker thread, at most `parallel` at a time. One device's
// failure never stops the others. A device whose connection failed or dropped is
// tried again with growing waits, never once it was asked to activate firmware or to
// load its peripheral. No device is worked on by two jobs of this PC at once (the
// device lock). A device's job may have a deadline. Every device, or one, can
// be cancelled; each ends with an honest account of what it was left with.
//
// What happens is told to an observer, typed: the device's stage, progress, files,
// transcript lines, retries and its result. The observer is called on the worker
// threads (one device's calls always come from one thread at a time, in order); a
// front-end forwards them to its own thread.

struct BatchSettings
{
    int parallel = 8;                   // devices worked on at the same time
    std::chrono::seconds jobTimeout{0}; // per device, all tries included; zero: none
    int retries = 0;                    // further tries after a connection problem
    // How the time limit is named in a timed-out device's error (" (--job-timeout)").
    QString jobTimeoutName;
    // Each device's job holds the device's lock (commission/DeviceLock.h) from before
    // its first try to after its last: a device another job on this PC works on
    // fails at once, kind DeviceBusy, with nothing done to it. lockHolder names this
    // run in the text the other job shows ("zelkctl update").
    bool lockDevices = true;
    QString lockHolder;
};

// The wait before try n+1 after try n failed: 1 s, 2 s, 4 s... up to 16 s.
std::chrono::milliseconds RetryDelay(int attempt);

// Waits for the duration, or less when stop is requested; whether the whole wait passed.
bool WaitUnlessStopped(std::chrono::milliseconds duration, const std::stop_token& stop);

class IRunObserver
{
public:
    virtual ~IRunObserver();
    // The run begins with these devices, all queued.
    virtual void RunStarted(const QStringList& devices);
    // Try `attempt` (1 for the first) of the device's job starts.
    virtual void DeviceStarted(const QString& device, int attempt);
    virtual void Stage(const QString& device, JobStage stage, const StageInfo& info);
    virtual void Progress(const QString& device, int percent);
    virtual void Marquee(const QString& device, bool on);
    virtual void FileStarted(const QString& device, const QString& name, qint64 size);
    virtual void Transcript(const QString& device, const QString& line);
    virtual void Diagnostic(const QString& device, const QString& line);
    // What the job tells the operator; the job goes on at once (a run asks nothing).
    virtual void OperatorMessage(const QString& device, OperatorMessageKind kind, const QString& text);
    // Try `attempt` failed with `failure` (its error, kind and advice); the next starts
    // after `delay`.
    virtual void Retrying(const QString& device, int attempt, std::chrono::milliseconds delay,
                          const DeviceResult& failure);
    // After an activation the device answered again: its version before and after.
    virtual void Verified(const QString& device, const QString& before, const QString& after);
    virtual void DeviceFinished(const DeviceResult& result);
    virtual void RunFinished(const QList<DeviceResult>& results);
};

// Thrown by a job that leaves its device as it is (already at the wanted version).
struct CDeviceSkipped
{
    QString reason;
};

// One device's job, as the runner gives it to the job.
class CDeviceContext
{
public:
    CDeviceContext(QString device, IRunObserver& observer, std::stop_token stop);

    const QString& Device() const { return m_device; }
    // What the job reports through: to the observer, and watched by the runner (the
    // stages and files tell what the device was left with).
    const JobReport& Report() const { return m_report; }
    const std::stop_token& Stop() const { return m_stop; }
    int Attempt() const { return m_attempt; }
    // What the job learnt of the device; kept when the job fails later.
    DeviceFacts& Facts() { return m_facts; }
    // A stage of the run's own around the jobs (reading the version, verifying).
    void SetStage(JobStage stage, const StageInfo& info = {});
    // The job saw the device come back after its activation.
    void Verified(const QString& before, const QString& after);
    // The activation request was answered with the device's acceptance.
    void SetActivationConfirmed(bool confirmed) { m_activationConfirmed = confirmed; }
    // The device's final peripheral result code.
    void SetPeripheralResult(std::optional<int> result) { m_peripheralResult = result; }

private:
    friend class CBatchRunner;
    void BeginAttempt(int attempt);

    QString m_device;
    IRunObserver& m_observer;
    std::stop_token m_stop;
    JobReport m_report;
    int m_attempt = 0;
    DeviceFacts m_facts;
    // What the tries have done to the device, from their typed reports.
    CJobWatch m_watch;
    bool m_activationConfirmed = false;
    std::optional<int> m_peripheralResult;
};

class IDeviceJob
{
public:
    virtual ~IDeviceJob();
    // Runs the job on one device. Raises on failure (CException with its kind, or any
    // error), CJobCancelled when the context's stop was requested, CDeviceSkipped to
    // leave the device as it is.
    virtual void Run(CDeviceContext& context) const = 0;
};

class CBatchRunner
{
public:
    CBatchRunner(BatchSettings settings, IRunObserver& observer);
    ~CBatchRunner();
    CBatchRunner(const CBatchRunner&) = delete;
    CBatchRunner& operator=(const CBatchRunner&) = delete;

    // Runs the job on every device and returns when all have ended; results come in
    // the order of `devices`. A stop request on `stop` (or CancelAll) cancels every
    // job under way and starts no other: those devices count as cancelled.
    QList<DeviceResult> Run(const QStringList& devices, const IDeviceJob& job, std::stop_token stop = {});

    // From any thread, while Run runs: cancel one device (queued or running), or all.
    void Cancel(const QString& device);
    void CancelAll();

private:
    struct Shared;
    DeviceResult RunDevice(qsizetype index, const QString& device, const IDeviceJob& job,
                           const std::stop_token& runStop);

    BatchSettings m_settings;
    IRunObserver& m_observer;
    std::unique_ptr<Shared> m_shared;
};
