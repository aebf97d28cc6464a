// SPDX-License-Identifier: Apache-2.0
// The queue on its node pool: what it can get wrong that the behaviour tests
// do not show. A refused refill queues nothing, whichever node it was for;
// queuing below an earlier peak takes no memory; Stop gives the memory of a
// peak back, and the next run works on a fresh pool.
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
    ASSERT_EQ(queue.Start("pool", kPriority), 0);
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

TEST(MsgQueuePoolTest, AMessageMeetingARefusedRefillReturnsMinus12AndQueuesNothing)
{
    OSAL_REQUIRE_ALLOC_FAULTS();
    // Messages of the held due time need a list node only; others a map
    // node too. A few held messages first move the point where the pool runs
    // out, so that the refusal meets the list node or the map node.
    struct Case {
        const char *what;
        uint64_t delay;
        int heldFirst;
    };
    const Case cases[] = {
        {"new due times", kFar, 0},          {"new due times after 1 held", kFar, 1},
        {"new due times after 2 held", kFar, 2}, {"new due times after 3 held", kFar, 3},
        {"the held due time", kHeld, 0},     {"the held due time after 1 held", kHeld, 1},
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
        bool refused = false;
        for (; queued < 100000 && !refused; queued++) {
            const long live = osaltest::LiveAllocations();
            osaltest::FailAllocationAt(1);
            const int r = queue.QueueMsg(&filler, c.delay);
            refused = osaltest::AllocationFaultHit();
            osaltest::FailAllocationAt(0);
            if (refused) {
                EXPECT_EQ(r, -12);
                EXPECT_EQ(osaltest::LiveAllocations(), live) << "the refused message left a block";
                queued--;
            } else {
                ASSERT_EQ(r, 0) << "message " << queued;
            }
        }
        ASSERT_TRUE(refused) << "the pool never needed a refill";
        // Once memory is there again, so is the queue.
        ASSERT_EQ(queue.QueueMsg(&filler, c.delay), 0);
        queue.Stop();
        EXPECT_EQ(filler.finished.load(), queued + 1) << "the refused message was queued all the same";
        EXPECT_EQ(held.finished.load(), c.heldFirst);
        EXPECT_EQ(filler.handled.Value() + held.handled.Value(), 0);
    }
}

TEST(MsgQueuePoolTest, QueuingBelowAnEarlierPeakTakesNoMemory)
{
    OSAL_REQUIRE_ALLOC_FAULTS();
    CountingHandler peak;
    CountingHandler later;
    osal::MsgQueue queue;
    StartWarm(queue);
    for (int i = 0; i < 5000; i++) {
        ASSERT_EQ(queue.QueueMsg(&peak, kFar + static_cast<uint64_t>(i)), 0);
    }
    queue.RemoveMsg(&peak);
    ASSERT_EQ(peak.finished.load(), 5000);
    // New due times, the held one, and messages delivered meanwhile: all from
    // the nodes the peak left behind.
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

TEST(MsgQueuePoolTest, StopGivesThePeaksMemoryBackAndTheNextRunStartsAfresh)
{
    OSAL_REQUIRE_ALLOC_FAULTS();
    {
        // What the process keeps from its first threads is not the queue's.
        osal::MsgQueue warm;
        StartWarm(warm);
    }
    const long beforeQueue = osaltest::LiveAllocations();
    {
        CountingHandler pending;  // outlives the queue, which drops its messages
        osal::MsgQueue queue;
        StartWarm(queue);
        queue.Stop();
        const long idle = osaltest::LiveAllocations();  // what a stopped queue keeps
        for (int run = 0; run < 3; run++) {
            {
                CountingHandler peak;
                StartWarm(queue);
                for (int i = 0; i < 20000; i++) {
                    ASSERT_EQ(queue.QueueMsg(&peak, kFar + static_cast<uint64_t>(i % 100)), 0);
                }
                // (No SCOPED_TRACE here: it keeps a block of its own for good.)
                EXPECT_GT(osaltest::LiveAllocations(), idle + 10) << "the peak's chunks, run " << run;
                // The run keeps due-time order on the memory it grew.
                std::vector<int> order;
                order.reserve(3);
                CountingHandler first(1, &order);
                CountingHandler second(2, &order);
                CountingHandler third(3, &order);
                ASSERT_EQ(queue.QueueMsg(&third, 2 * kFar + 2 * kDueGap), 0);
                ASSERT_EQ(queue.QueueMsg(&first, 2 * kFar), 0);
                ASSERT_EQ(queue.QueueMsg(&second, 2 * kFar + kDueGap), 0);
                queue.Stop();
                EXPECT_EQ(order, (std::vector<int>{1, 2, 3})) << "run " << run;
                EXPECT_EQ(peak.finished.load(), 20000) << "run " << run;
            }
            ASSERT_EQ(osaltest::LiveAllocations(), idle) << "blocks the stopped queue kept, run " << run;
        }
        // A peak left pending goes back with the queue itself.
        StartWarm(queue);
        for (int i = 0; i < 20000; i++) {
            ASSERT_EQ(queue.QueueMsg(&pending, kFar), 0);
        }
    }
    EXPECT_EQ(osaltest::LiveAllocations(), beforeQueue) << "blocks left after the queue is gone";
}

}  // namespace
