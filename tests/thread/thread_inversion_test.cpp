// SPDX-License-Identifier: Apache-2.0
#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include "common/child.h"
#include "common/faults.h"
#include "common/log_capture.h"
#include "common/priority_inversion.h"
#include "common/sync.h"
#include "osal/thread.h"
#include "platform_log.h"

namespace {

using osaltest::Event;
using osaltest::InversionTimes;
using osaltest::Spinner;
using Clock = std::chrono::steady_clock;

// A worker whose one piece of work falls due at a time the test sets: it then
// asks for its own id, which takes the Thread's lock.
class DueWorker : public osal::Thread {
public:
    ~DueWorker() override { Stop(); }

    Event ready;     // the worker runs its first Run, under its priority
    Event armed;     // due is set
    Event finished;  // got is set
    Clock::time_point due{};
    Clock::time_point got{};
    int policy = -1;  // the worker's, at its first Run
    int priority = -1;
    Spinner *spinner = nullptr;

protected:
    bool Run() override
    {
        sched_param param{};
        (void)pthread_getschedparam(pthread_self(), &policy, &param);
        priority = param.sched_priority;
        ready.Set();
        if (!armed.Wait()) {
            return false;
        }
        std::this_thread::sleep_until(due);  // the work falls due
        (void)GetId();
        got = Clock::now();
        spinner->Done();
        finished.Set();
        return false;
    }
};

// The log sink of the case: the line that Start writes under the Thread's
// lock (a Start on a running Thread is refused) hands the CPU to the spinner.
void GoOnRefusedStart(void *ctx, const PlatformLogRecord *record)
{
    if (record->fmt != nullptr && std::strstr(record->fmt, "is not stop") != nullptr) {
        static_cast<Spinner *>(ctx)->Go();
    }
}

TEST(ThreadTest, FifoWorkerWaitingForItsLockIsNotHeldUpByAMiddlePriorityThread)
{
    const std::string reason = osaltest::InversionSkipReason();
    if (!reason.empty()) {
        GTEST_SKIP() << reason;
    }
    OSAL_EXPECT_IN_CHILD({
        osaltest::ExpectNoInversion("Thread lock", [](Spinner &spinner) {
            DueWorker worker;
            worker.spinner = &spinner;
            InversionTimes times{};
            EXPECT_EQ(worker.Start("inversion",
                                   static_cast<osal::Thread::Priority>(osaltest::kInversionWorkerPriority)),
                      0);
            EXPECT_TRUE(worker.ready.Wait());
            EXPECT_EQ(worker.policy, SCHED_FIFO);
            EXPECT_EQ(worker.priority, osaltest::kInversionWorkerPriority);
            times.due = Clock::now() + osaltest::kInversionDueAfter;
            worker.due = times.due;
            worker.armed.Set();
            // On this (low) thread: Start takes the lock, finds the worker
            // running and logs its refusal under the lock, where the sink
            // starts the spinner.
            PlatformLogSetSink(GoOnRefusedStart, &spinner);
            EXPECT_EQ(worker.Start("again", osal::Thread::kPriorityDefault), -17);
            PlatformLogSetSink(nullptr, nullptr);
            EXPECT_TRUE(worker.finished.Wait());
            worker.Stop();
            times.got = worker.got;
            return times;
        });
    });
    osaltest::PrintInversionReport();
}

// Asks for its own id on each call, until told to end.
class IdWorker : public osal::Thread {
public:
    ~IdWorker() override { Stop(); }
    Event ran;
    std::atomic<int> id{-1};

protected:
    bool Run() override
    {
        id = GetId();
        ran.Set();
        return false;
    }
};

TEST(ThreadTest, WithoutPriorityInheritanceTheLocksArePlainMutexesAndSayItOnce)
{
    OSAL_EXPECT_IN_CHILD({
        // A fresh process whose first lock is made here, on a platform
        // that refuses priority inheritance.
        osaltest::RefusePriorityInheritance(true);
        osaltest::LogCapture log;
        for (int round = 0; round < 3; round++) {
            SCOPED_TRACE(testing::Message() << "thread " << round);
            IdWorker worker;
            ASSERT_EQ(worker.Start("plain-lock", osal::Thread::kPriorityDefault), 0);
            ASSERT_TRUE(worker.ran.Wait());
            EXPECT_EQ(worker.id.load(), worker.GetId());
            EXPECT_NE(worker.id.load(), -1);
            EXPECT_EQ(worker.Start("plain-lock", osal::Thread::kPriorityDefault), -17);
            worker.Stop();
            EXPECT_EQ(worker.GetId(), -1);
        }
        const std::string fallback = "pthread_mutexattr_setprotocol: no priority inheritance (" +
                                     std::to_string(ENOTSUP) +
                                     "), the library's locks are plain mutexes";
        EXPECT_EQ(log.Count(fallback), 1u) << "reported once for the process, not once per lock";
        for (const osaltest::LogLine &line : log.Lines()) {
            if (line.text == fallback) {
                EXPECT_EQ(line.level, osaltest::kLogWarn);
                EXPECT_EQ(line.tag, std::optional<std::string>("HThread"));
            }
        }
    });
}

}  // namespace
