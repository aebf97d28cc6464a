// SPDX-License-Identifier: Apache-2.0
#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>

#include <chrono>
#include <cstdint>

#include "common/child.h"
#include "common/priority_inversion.h"
#include "common/sync.h"
#include "osal/msg_queue.h"

namespace {

using osaltest::Event;
using osaltest::InversionTimes;
using osaltest::Spinner;
using Clock = std::chrono::steady_clock;
using std::chrono::hours;

// Records when its message was delivered, and under which scheduling.
class DeliveryHandler : public osal::MsgHandlerBase {
public:
    Event delivered;
    Clock::time_point at{};
    int policy = -1;
    int priority = -1;
    Spinner *spinner = nullptr;  // told when a delivery is through

    void HandleMsg(const uint64_t &) override
    {
        at = Clock::now();
        sched_param param{};
        (void)pthread_getschedparam(pthread_self(), &policy, &param);
        priority = param.sched_priority;
        if (spinner != nullptr) {
            spinner->Done();
        }
        delivered.Set();
    }
};

// Its NotifyFinished, which the queue calls under the queue lock, hands the
// CPU to the spinner.
class HoldingHandler : public osal::MsgHandlerBase {
public:
    explicit HoldingHandler(Spinner &spinner) : mSpinner(spinner) {}
    void HandleMsg(const uint64_t &) override {}
    void NotifyFinished() override
    {
        mSpinner.Go();
        MsgHandlerBase::NotifyFinished();
    }

private:
    Spinner &mSpinner;
};

TEST(MsgQueueTest, FifoWorkerWaitingForTheQueueLockIsNotHeldUpByAMiddlePriorityThread)
{
    const std::string reason = osaltest::InversionSkipReason();
    if (!reason.empty()) {
        GTEST_SKIP() << reason;
    }
    OSAL_EXPECT_IN_CHILD({
        osaltest::ExpectNoInversion("queue lock", [](Spinner &spinner) {
            osal::MsgQueue queue;
            InversionTimes times{};
            EXPECT_EQ(queue.Start("inversion",
                                  static_cast<osal::Thread::Priority>(osaltest::kInversionWorkerPriority)),
                      0);
            // The worker runs under its priority before the case begins.
            DeliveryHandler first;
            EXPECT_EQ(queue.QueueMsg(&first, 0), 0);
            EXPECT_TRUE(first.delivered.Wait());
            EXPECT_EQ(first.policy, SCHED_FIFO);
            EXPECT_EQ(first.priority, osaltest::kInversionWorkerPriority);

            DeliveryHandler due;
            due.spinner = &spinner;
            HoldingHandler holder(spinner);
            EXPECT_EQ(queue.QueueMsg(&holder, std::chrono::nanoseconds(hours(1)).count()), 0);
            times.due = Clock::now() + osaltest::kInversionDueAfter;
            EXPECT_EQ(queue.QueueMsg(&due, std::chrono::nanoseconds(osaltest::kInversionDueAfter).count()),
                      0);
            // On this (low) thread: RemoveMsg holds the queue lock around the
            // holder's NotifyFinished, which starts the spinner.
            queue.RemoveMsg(&holder);
            EXPECT_TRUE(due.delivered.Wait());
            queue.Stop();
            times.got = due.at;
            return times;
        });
    });
    osaltest::PrintInversionReport();
}

}  // namespace
