#include "common/JobCancelled.h"
#include "load/JobWaiter.h"

#include <gtest/gtest.h>

#include <thread>

namespace {

using namespace std::chrono_literals;

TEST(JobWaiter, WaitsTheGivenTime)
{
    CJobWaiter waiter;
    const auto start = std::chrono::steady_clock::now();
    waiter.Wait(30ms, {});
    EXPECT_GE(std::chrono::steady_clock::now() - start, 30ms);
}

TEST(JobWaiter, AStopRequestEndsTheWaitAndEveryLaterOneOfThatJob)
{
    CJobWaiter waiter;
    std::stop_source job;
    std::thread other([&] {
        std::this_thread::sleep_for(20ms);
        job.request_stop();
    });
    const auto start = std::chrono::steady_clock::now();
    EXPECT_THROW(waiter.Wait(50s, job.get_token()), CJobCancelled);
    other.join();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
    EXPECT_THROW(waiter.Wait(50s, job.get_token()), CJobCancelled);

    // The next job has its own stop: the same waiter waits for it.
    std::stop_source next;
    EXPECT_NO_THROW(waiter.Wait(1ms, next.get_token()));
}

} // namespace
