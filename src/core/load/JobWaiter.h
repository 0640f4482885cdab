#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>

// The waits of the load jobs (10 s after an activation, 5 s between peripheral status
// queries) run on the job's thread. A front-end that must abandon a waiting job (the
// window closing, Ctrl-C in the command-line tool) interrupts it from its own thread.

// Raised by a wait that was interrupted, so the job unwinds through its normal
// clean-up (marquee off, ...). Not a CException: it is not a failure of the device.
class CJobInterrupted : public std::runtime_error
{
public:
    CJobInterrupted();
};

class IJobWaiter
{
public:
    virtual ~IJobWaiter();
    // Returns after the given time; throws CJobInterrupted once interrupted.
    virtual void Wait(std::chrono::milliseconds duration) = 0;
    // Thread-safe. Ends a running wait and makes every later one end at once,
    // until ClearInterrupt.
    virtual void Interrupt() = 0;
    virtual void ClearInterrupt() = 0;
};

// The product's waiter: a real wait on a condition variable.
class CJobWaiter final : public IJobWaiter
{
public:
    void Wait(std::chrono::milliseconds duration) override;
    void Interrupt() override;
    void ClearInterrupt() override;

private:
    std::mutex m_mutex;
    std::condition_variable m_wake;
    bool m_interrupted = false;
};
