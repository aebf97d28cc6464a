// SPDX-License-Identifier: Apache-2.0
// The queue's memory: what it can get wrong that the behaviour tests do not
// show. A message that meets a refused growth queues nothing, in either form
// of the pending set; queuing below an earlier peak takes no memory; the
// memory held is at most the peak's, and Stop gives it back, after which the
// next run starts afresh.
#include <gtest/gtest.h>
#include <time.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <vector>

#include "common/faults.h"
#include "common/sync.h"
#include "msg_queue/msg_queue_internal.h"
#include "osal/msg_queue.h"

namespace {

constexpr uint64_t kSec = 1000000000;  // nanoseconds
constexpr uint64_t kFar = 600 * kSec;  // never due while a test runs
constexpr uint64_t kHeld = ~uint64_t{0};  // held at the last nanosecond: one shared entry
// Between due times meant to be in order: more than any stall between calls.
constexpr uint64_t kDueGap = 10 * kSec;
constexpr auto kPriority = osal::Thread::kPriorityDefault;

// Counts deliveries and drops; records its tag at each drop.
class CountingHandler : public osal::MsgHandlerBase {
public:
    explicit CountingHandler(int tag = 0, std::vector<int> *order = nullptr) : mTag(tag), mOrder(order) {}

    void HandleMsg(const uint64_t &) override { handled.Add(); }
    void NotifyFinished() override
    {
        if (mOrder != nullptr) {
            mOrder->push_back(mTag);
        }
        finished++;
        MsgHandlerBase::NotifyFinished();
    }
    bool WaitHandled(long n) { return handled.WaitFor(n); }

    osaltest::Counter handled;
    std::atomic<int> finished{0};

private:
    int mTag;
    std::vector<int> *mOrder;  // written under the queue lock (NotifyFinished)
};

// Starts `queue` and lets one message through, so that the worker's and the
// runtime's first allocations are behind us.
void StartWarm(osal::MsgQueue &queue)
{
    ASSERT_EQ(queue.Start("memory", kPriority), 0);
    CountingHandler warm;
    ASSERT_EQ(queue.QueueMsg(&warm, 0), 0);
    ASSERT_TRUE(warm.WaitHandled(1));
}

// The worker waits for a due time, a steady_clock reading plus a delay, as a
// CLOCK_MONOTONIC deadline made without a reading: the two clocks must be one.
TEST(MsgQueueInternalTest, DueTimesAreMonotonicClockTimesAndMakeTheirDeadlines)
{
    auto ns = [](const timespec &ts) { return static_cast<uint64_t>(ts.tv_sec) * kSec + static_cast<uint64_t>(ts.tv_nsec); };
    for (int i = 0; i < 1000; i++) {
        timespec before{};
        timespec after{};
        ASSERT_EQ(clock_gettime(CLOCK_MONOTONIC, &before), 0);
        const auto steady = std::chrono::steady_clock::now().time_since_epoch();
        ASSERT_EQ(clock_gettime(CLOCK_MONOTONIC, &after), 0);
        const auto steadyNs = static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(steady).count());
        ASSERT_LE(ns(before), steadyNs);
        ASSERT_LE(steadyNs, ns(after));
    }
    struct Case {
        uint64_t due;
        time_t sec;
        long nsec;
    };
    const Case cases[] = {{0, 0, 0}, {kSec - 1, 0, 999999999}, {5 * kSec + 7, 5, 7},
                          {osal::internal::kNeverDue, 18446744073, 709551615}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.due);
        const timespec deadline = osal::internal::MonotonicDeadline(c.due);
        EXPECT_EQ(deadline.tv_sec, c.sec);
        EXPECT_EQ(deadline.tv_nsec, c.nsec);
    }
}

// The delay of message i of a run that fills the queue: in order, all at the
// same held due time, or each due before the one before (a heap).
enum class Fill { kInOrder, kAllHeld, kEarlier };

uint64_t FillDelay(Fill fill, int i)
{
    switch (fill) {
    case Fill::kInOrder:
        return kFar;  // the clock moves on between calls: in order
    case Fill::kAllHeld:
        return kHeld;
    case Fill::kEarlier:
        break;
    }
    // A millisecond earlier each time: more than the clock moves between calls.
    return 2 * kFar - static_cast<uint64_t>(i) * 1000000;
}

TEST(MsgQueueMemoryTest, AMessageMeetingARefusedGrowthReturnsMinus12AndQueuesNothing)
{
    OSAL_REQUIRE_ALLOC_FAULTS();
    struct Case {
        const char *what;
        Fill fill;
        int heldFirst;  // messages at the held due time before the fill
    };
    const Case cases[] = {
        {"in order", Fill::kInOrder, 0},
        {"the held due time", Fill::kAllHeld, 0},
        {"the held due time behind another", Fill::kAllHeld, 1},
        {"each earlier than the last (a heap)", Fill::kEarlier, 0},
        {"earlier than a held one (a heap)", Fill::kEarlier, 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        CountingHandler held;
        CountingHandler filler;
        osal::MsgQueue queue;
        StartWarm(queue);
        for (int i = 0; i < c.heldFirst; i++) {
            ASSERT_EQ(queue.QueueMsg(&held, kHeld), 0);
        }
        int queued = 0;
        int refusals = 0;
        // Three growths refused, each at the message that needed it.
        for (; queued < 100000 && refusals < 3; queued++) {
            const long live = osaltest::LiveAllocations();
            const long bytes = osaltest::LiveBytes();
            osaltest::FailAllocationAt(1);
            const int r = queue.QueueMsg(&filler, FillDelay(c.fill, queued));
            const bool refused = osaltest::AllocationFaultHit();
            osaltest::FailAllocationAt(0);
            if (refused) {
                EXPECT_EQ(r, -12);
                EXPECT_EQ(osaltest::LiveAllocations(), live) << "the refused message left a block";
                EXPECT_EQ(osaltest::LiveBytes(), bytes) << "the refused message moved the memory held";
                // Once memory is there again, so is the queue.
                ASSERT_EQ(queue.QueueMsg(&filler, FillDelay(c.fill, queued)), 0);
                refusals++;
            } else {
                ASSERT_EQ(r, 0) << "message " << queued;
            }
        }
        ASSERT_EQ(refusals, 3) << "the queue never needed to grow";
        std::vector<int> order;
        CountingHandler first(1, &order);
        ASSERT_EQ(queue.QueueMsg(&first, kSec), 0);  // before all of them
        queue.RemoveMsg(&first);
        EXPECT_EQ(order, std::vector<int>{1});
        queue.Stop();
        EXPECT_EQ(filler.finished.load(), queued) << "the refused message was queued all the same";
        EXPECT_EQ(held.finished.load(), c.heldFirst);
        EXPECT_EQ(filler.handled.Value() + held.handled.Value(), 0);
    }
}

TEST(MsgQueueMemoryTest, QueuingBelowAnEarlierPeakTakesNoMemory)
{
    OSAL_REQUIRE_ALLOC_FAULTS();
    for (Fill peakFill : {Fill::kInOrder, Fill::kEarlier}) {
        SCOPED_TRACE(peakFill == Fill::kInOrder ? "a peak in order" : "a peak as a heap");
        CountingHandler peak;
        CountingHandler later;
        osal::MsgQueue queue;
        StartWarm(queue);
        for (int i = 0; i < 5000; i++) {
            ASSERT_EQ(queue.QueueMsg(&peak, FillDelay(peakFill, i)), 0);
        }
        queue.RemoveMsg(&peak);
        ASSERT_EQ(peak.finished.load(), 5000);
        // New due times, the held one, and messages delivered meanwhile, in
        // order and out of it: all in the memory the peak left behind.
        osaltest::FailAllocationAt(0);
        for (int i = 0; i < 2000; i++) {
            ASSERT_EQ(queue.QueueMsg(&later, kFar + static_cast<uint64_t>(i % 7)), 0);
            ASSERT_EQ(queue.QueueMsg(&later, kHeld), 0);
            ASSERT_EQ(queue.QueueMsg(&later, 0), 0);
        }
        EXPECT_EQ(osaltest::AllocationCount(), 0) << "allocations while queuing below the peak";
        EXPECT_TRUE(later.WaitHandled(2000));
        queue.Stop();
        EXPECT_EQ(later.finished.load(), 4000);
    }
}

TEST(MsgQueueMemoryTest, MemoryHeldIsAtMostThePeaksAndStopGivesItBack)
{
    OSAL_REQUIRE_ALLOC_FAULTS();
    constexpr int kPeak = 20000;
    {
        // What the process keeps from its first threads is not the queue's.
        osal::MsgQueue warm;
        StartWarm(warm);
    }
    const long beforeQueue = osaltest::LiveAllocations();
    const long bytesBeforeQueue = osaltest::LiveBytes();
    {
        CountingHandler pending;  // outlives the queue, which drops its messages
        osal::MsgQueue queue;
        StartWarm(queue);
        queue.Stop();
        const long idle = osaltest::LiveAllocations();  // what a stopped queue keeps
        const long idleBytes = osaltest::LiveBytes();
        for (Fill fill : {Fill::kInOrder, Fill::kEarlier, Fill::kInOrder}) {
            {
                CountingHandler peak;
                CountingHandler below;
                StartWarm(queue);
                for (int i = 0; i < kPeak; i++) {
                    ASSERT_EQ(queue.QueueMsg(&peak, FillDelay(fill, i)), 0);
                }
                // (No SCOPED_TRACE here: it keeps a block of its own for good.)
                const long peakBytes = osaltest::LiveBytes();
                // Held where this test can see it: at least a handler's
                // pointer per message.
                EXPECT_GE(peakBytes - idleBytes, static_cast<long>(kPeak * sizeof(void *)));
                // Below the peak, in any form and order, the queue holds no more.
                queue.RemoveMsg(&peak);
                for (Fill again : {Fill::kEarlier, Fill::kInOrder, Fill::kAllHeld}) {
                    for (int i = 0; i < kPeak / 4; i++) {
                        ASSERT_EQ(queue.QueueMsg(&below, FillDelay(again, i)), 0);
                    }
                }
                EXPECT_LE(osaltest::LiveBytes(), peakBytes) << "more memory below the peak";
                // The run keeps due-time order on the memory it grew.
                std::vector<int> order;
                order.reserve(3);
                CountingHandler first(1, &order);
                CountingHandler second(2, &order);
                CountingHandler third(3, &order);
                ASSERT_EQ(queue.QueueMsg(&third, 3 * kFar + 2 * kDueGap), 0);
                ASSERT_EQ(queue.QueueMsg(&first, 3 * kFar), 0);
                ASSERT_EQ(queue.QueueMsg(&second, 3 * kFar + kDueGap), 0);
                queue.RemoveMsg(&below);
                queue.Stop();
                EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
                EXPECT_EQ(peak.finished.load(), kPeak);
                EXPECT_EQ(below.finished.load(), 3 * (kPeak / 4));
            }
            ASSERT_EQ(osaltest::LiveAllocations(), idle) << "blocks the stopped queue kept";
            ASSERT_EQ(osaltest::LiveBytes(), idleBytes) << "memory the stopped queue kept";
        }
        // A peak left pending goes back with the queue itself.
        StartWarm(queue);
        for (int i = 0; i < kPeak; i++) {
            ASSERT_EQ(queue.QueueMsg(&pending, kFar), 0);
        }
    }
    EXPECT_EQ(osaltest::LiveAllocations(), beforeQueue) << "blocks left after the queue is gone";
    EXPECT_EQ(osaltest::LiveBytes(), bytesBeforeQueue) << "memory left after the queue is gone";
}

}  // namespace
