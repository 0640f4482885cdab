#pragma once

#include "QueuedRunObserver.h"

#include "commission/BatchRunner.h"

#include <QSet>
#include <QStringList>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <thread>

// One job run on many devices by the core's batch runner, on a thread of its own so
// the window never waits for it. The window takes the run's events (TakeEvents) on
// its own thread; the last is RunFinished. Cancel and CancelAll may be called at any
// time, also before the runner has begun: nothing is lost.
class SiteRun
{
public:
    SiteRun(BatchSettings settings, std::shared_ptr<const IDeviceJob> job, QStringList devices);
    // Cancels what still runs and waits for the run's thread.
    ~SiteRun();
    SiteRun(const SiteRun&) = delete;
    SiteRun& operator=(const SiteRun&) = delete;

    // ended, when given, is called on the run's thread once the runner has returned, so
    // the window takes the last events at once rather than at its next look.
    void Start(std::function<void()> ended = {});
    void Cancel(const QString& device);
    void CancelAll();
    // Whether the runner has returned (its RunFinished event may not be taken yet).
    bool Ended() const { return m_ended.load(); }

    std::vector<RunEvent> TakeEvents() { return m_observer.Take(); }
    const QStringList& Devices() const { return m_devices; }
    const BatchSettings& Settings() const { return m_settings; }

private:
    // Forwards the run's begin to the run, which then hands on the cancellations made
    // before the runner had begun.
    class Observer : public CQueuedRunObserver
    {
    public:
        explicit Observer(SiteRun& run) : m_run(run) {}
        void RunStarted(const QStringList& devices) override;

    private:
        SiteRun& m_run;
    };

    BatchSettings m_settings;
    std::shared_ptr<const IDeviceJob> m_job;
    QStringList m_devices;
    Observer m_observer;
    std::unique_ptr<CBatchRunner> m_runner;
    std::stop_source m_stop;
    std::mutex m_lock;
    bool m_runnerBegun = false;
    QSet<QString> m_cancelled;
    std::atomic<bool> m_ended{false};
    std::thread m_thread;
};
