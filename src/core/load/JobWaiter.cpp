#include "load/JobWaiter.h"

#include "common/JobCancelled.h"

#include <condition_variable>
#include <mutex>

IJobWaiter::~IJobWaiter() = default;

void CJobWaiter::Wait(std::chrono::milliseconds duration, std::stop_token stop)
{
    // Nothing but a stop request ends the wait early: the condition variable is
    // woken by the request itself.
    std::mutex mutex;
    std::condition_variable_any wake;
    std::unique_lock lock(mutex);
    wake.wait_for(lock, stop, duration, [] { return false; });
    if (stop.stop_requested())
        throw CJobCancelled();
}
