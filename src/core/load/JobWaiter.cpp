#include "load/JobWaiter.h"

CJobInterrupted::CJobInterrupted() : std::runtime_error("The job was interrupted.") {}

IJobWaiter::~IJobWaiter() = default;

void CJobWaiter::Wait(std::chrono::milliseconds duration)
{
    std::unique_lock lock(m_mutex);
    const auto deadline = std::chrono::steady_clock::now() + duration;
    if (m_wake.wait_until(lock, deadline, [this] { return m_interrupted; }))
        throw CJobInterrupted();
}

void CJobWaiter::Interrupt()
{
    {
        std::lock_guard lock(m_mutex);
        m_interrupted = true;
    }
    m_wake.notify_all();
}

void CJobWaiter::ClearInterrupt()
{
    std::lock_guard lock(m_mutex);
    m_interrupted = false;
}
