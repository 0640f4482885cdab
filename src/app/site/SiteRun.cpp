/*
 * Runs one batch on a thread of its own and settles cancellations against the runner's start: one
 * device's cancel is noted under the lock, then passed on at once or repeated from RunStarted,
 * while cancelling all goes through the stop token.
 */
#include "SiteRun.h"

SiteRun::SiteRun(BatchSettings settings, std::shared_ptr<const IDeviceJob> job, QStringList devices)
    : m_settings(std::move(settings)), m_job(std::move(job)), m_devices(std::move(devices)), m_observer(*this),
      m_runner(std::make_unique<CBatchRunner>(m_settings, m_observer))
{}

SiteRun::~SiteRun()
{
    // The stop must come before the join, which would otherwise wait for the jobs to run their
    // full course.
    CancelAll();
    if (m_thread.joinable())
        m_thread.join();
}

void SiteRun::Start(std::function<void()> ended)
{
    m_thread = std::thread([this, ended = std::move(ended)] {
        m_runner->Run(m_devices, *m_job, m_stop.get_token());
        m_ended.store(true);
        if (ended)
            ended();
    });
}

void SiteRun::Cancel(const QString& device)
{
    const std::lock_guard guard(m_lock);
    m_cancelled.insert(device);
    if (m_runnerBegun)
        m_runner->Cancel(device);
}

void SiteRun::CancelAll()
{
    m_stop.request_stop();
}

void SiteRun::Observer::RunStarted(const QStringList& devices)
{
    CQueuedRunObserver::RunStarted(devices);
    // The runner forgets cancellations made before it began; they are made again now.
    const std::lock_guard guard(m_run.m_lock);
    m_run.m_runnerBegun = true;
    for (const QString& device : m_run.m_cancelled)
        m_run.m_runner->Cancel(device);
}
