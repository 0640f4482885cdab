#pragma once

#include <chrono>
#include <stop_token>

// The waits of the load jobs (10 s after an activation, 5 s before each peripheral
// status query) run on the job's thread and end early when the job's stop is
// requested. Tests give a CLoad a waiter of their own, so that no test waits the
// product's times.

class IJobWaiter
{
public:
    virtual ~IJobWaiter();
    // Returns after the given time. Raises CJobCancelled as soon as a stop is
    // requested, before or during the wait.
    virtual void Wait(std::chrono::milliseconds duration, std::stop_token stop) = 0;
};

// The product's waiter: a real wait that a stop request ends at once.
class CJobWaiter final : public IJobWaiter
{
public:
    void Wait(std::chrono::milliseconds duration, std::stop_token stop) override;
};
