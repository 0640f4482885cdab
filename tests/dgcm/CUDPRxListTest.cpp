/*
 * Checks the queue that hands received datagrams from one thread to another: Add appends,
 * WaitForData blocks until something is queued or the time runs out, and TakeFirst removes the
 * oldest item or returns null. Waiting and taking are separate steps, so a successful wait leaves
 * the item in place. Time limits are wide where a wait should return early and tight where it
 * should run to its end.
 */
#include "dgcm/CUDPRxList.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace {

using Clock = std::chrono::steady_clock;

std::unique_ptr<CUDPRxItem> Item(const char* data)
{
    auto item = std::make_unique<CUDPRxItem>();
    item->Data = data;
    item->PeerIP = QStringLiteral("127.0.0.2");
    return item;
}

long long MsSince(Clock::time_point start)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

TEST(UdpRxList, ThreeQueuedAreTakenInOrderWithoutWaitingThenTheFourthWaitTimesOut)
{
    CUDPRxList list;
    list.Add(Item("a"));
    list.Add(Item("b"));
    list.Add(Item("c"));

    const auto start = Clock::now();
    for (const char* expected : {"a", "b", "c"}) {
        // A wait that slept would take the whole 10 s.
        ASSERT_TRUE(list.WaitForData(10000));
        auto item = list.TakeFirst();
        ASSERT_TRUE(item);
        EXPECT_EQ(item->Data, QByteArray(expected));
    }
    EXPECT_LT(MsSince(start), 5000);

    const auto waitStart = Clock::now();
    EXPECT_FALSE(list.WaitForData(200));
    // MsSince cuts off fractions of a millisecond, so the lower bound sits slightly below the 200
    // ms asked for.
    EXPECT_GE(MsSince(waitStart), 195);
    EXPECT_FALSE(list.TakeFirst());
}

TEST(UdpRxList, AFullListDropsWhatArrivesUntilAnItemIsTaken)
{
    EXPECT_EQ(CUDPRxList().Limit(), 16384);
    CUDPRxList list(2);
    EXPECT_TRUE(list.Add(Item("a")));
    EXPECT_TRUE(list.Add(Item("b")));
    // With a limit of 2 the third item is refused and lost, not kept for later. That is why d
    // follows b once a has made room.
    EXPECT_FALSE(list.Add(Item("c")));
    EXPECT_EQ(list.Count(), 2);
    EXPECT_EQ(list.TakeFirst()->Data, "a");
    EXPECT_TRUE(list.Add(Item("d")));
    EXPECT_EQ(list.TakeFirst()->Data, "b");
    EXPECT_EQ(list.TakeFirst()->Data, "d");
}

TEST(UdpRxList, WaitingDoesNotConsumeAndClearEmptiesTheList)
{
    CUDPRxList list;
    list.Add(Item("a"));
    EXPECT_TRUE(list.WaitForData(0));
    EXPECT_TRUE(list.WaitForData(0));
    list.Add(Item("b"));
    list.Clear();
    EXPECT_EQ(list.Count(), 0);
    EXPECT_FALSE(list.TakeFirst());

    const auto start = Clock::now();
    EXPECT_FALSE(list.WaitForData(200));
    EXPECT_GE(MsSince(start), 195);
}

TEST(UdpRxList, AWaiterWakesWhenAnotherThreadAdds)
{
    CUDPRxList list;
    // Adding and clearing first shows that a wake-up left over from the old item does not end the
    // later wait while the list is empty.
    list.Add(Item("old"));
    list.Clear();
    const auto start = Clock::now();
    std::thread adder([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        list.Add(Item("new"));
    });
    const bool woke = list.WaitForData(10000);
    // Taken before the join, so that the time measured is that of the wait alone.
    const auto elapsed = MsSince(start);
    adder.join();
    EXPECT_TRUE(woke);
    EXPECT_LT(elapsed, 5000);
    auto item = list.TakeFirst();
    ASSERT_TRUE(item);
    EXPECT_EQ(item->Data, "new");
}

TEST(UdpRxList, ConcurrentAddsAreAllTakenInTheirOrder)
{
    CUDPRxList list;
    constexpr int count = 20000;
    std::thread adder([&] {
        for (int i = 0; i < count; ++i)
            list.Add(Item(QByteArray::number(i).constData()));
    });
    int next = 0;
    while (next < count && list.WaitForData(10000)) {
        // One wait may cover many items, so the inner loop empties the list before waiting again.
        // If an item were lost, the outer loop would end by its timeout and leave next below
        // count.
        while (auto item = list.TakeFirst()) {
            ASSERT_EQ(item->Data.toInt(), next);
            ++next;
        }
    }
    adder.join();
    EXPECT_EQ(next, count);
    EXPECT_FALSE(list.WaitForData(0));
}

} // namespace
