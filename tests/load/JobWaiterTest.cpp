#include "load/JobWaiter.h"

#include <gtest/gtest.h>

#include <thread>

namespace {

using namespace std::chrono_literals;

TEST(JobWaiter, WaitsTheGivenTime)
{
    CJobWaiter waiter;
    const auto start = std::chrono::steady_clock::now();
    waiter.Wait(30ms);
    EXPECT_GE(std::chrono::steady_clock::now() - start, 30ms);
}

TEST(JobWaiter, InterruptEndsARunningWaitAndLaterOnesUntilCleared)
{
    CJobWaiter waiter;
    std::thread other([&] {
        std::this_thread::sleep_for(20ms);
        waiter.Interrupt();
    });
    const auto start = std::chrono::steady_clock::now();
    EXPECT_THROW(waiter.Wait(10min), CJobInterrupted);
    other.join();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1min);

    EXPECT_THROW(waiter.Wait(10min), CJobInterrupted);
    waiter.ClearInterrupt();
    EXPECT_NO_THROW(waiter.Wait(1ms));
}

} // namespace
