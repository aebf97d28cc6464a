// SPDX-License-Identifier: Apache-2.0
#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>

#include "common/child.h"
#include "common/faults.h"
#include "common/log_capture.h"
#include "common/sync.h"
#include "common/task.h"
#include "osal/thread.h"

namespace {

using osaltest::Event;
using osaltest::KernelName;
using osaltest::LogCapture;

// Whether this process may put a thread under SCHED_FIFO at `priority`.
bool MayUseRealTime(int priority)
{
    rlimit limit{};
    // The soft limit is the highest real-time priority an unprivileged process may ask for, so a
    // limit of 10 permits 10 and refuses 11. A failing getrlimit is no answer yet: the capability
    // below is still looked at.
    if (getrlimit(RLIMIT_RTPRIO, &limit) == 0 && limit.rlim_cur >= static_cast<rlim_t>(priority)) {
        return true;
    }
    std::ifstream status("/proc/self/status");
    std::string line;
    // The capability holds whatever the limit says, so both must be missing before the answer is
    // no. The kernel lists the effective set on the "CapEff:" line of this file.
    while (std::getline(status, line)) {
        if (line.rfind("CapEff:", 0) == 0) {
            // substr(7) drops the seven characters of "CapEff:"; stoull skips the blank after it
            // and reads the rest as hexadecimal.
            unsigned long long caps = std::stoull(line.substr(7), nullptr, 16);
            // Each capability is one bit of the mask, this one bit 23: a mask of 0x800000 shifted
            // right by 23 gives 1, a mask of 0x400000 gives 0.
            return (caps >> 23) & 1u;  // CAP_SYS_NICE
        }
    }
    // An unreadable file or a file without the line counts as "not allowed", and the callers then
    // expect the refusal.
    return false;
}

// A worker whose body a test supplies; it records what it saw on the worker.
class TestThread : public osal::Thread {
public:
    // The worker calls the stored body on its own thread, so whatever a body captures by reference
    // must outlive this object. The tests declare such locals before the worker, which makes them
    // go after it.
    explicit TestThread(std::function<bool(TestThread &)> body) : mBody(std::move(body)) {}
    // Stop has to run here, while mBody and the events still exist: the base class's destructor
    // runs only after these members are gone, and a worker still inside Run would use them.
    ~TestThread() override { Stop(); }

    // Counted before the body is called, so a body that reads it sees 1 on its first call. It is
    // atomic because the test reads it while the worker may be running, and a restart does not
    // reset it.
    std::atomic<int> runs{0};
    // Stays -1 until the first Run. As runs goes on counting over a restart, a second worker of
    // the same object does not overwrite this id.
    std::atomic<int> workerTid{-1};
    // Set after workerTid is stored, so a test that has waited for it may read the id. It says
    // nothing about the body, which is called only afterwards.
    Event began;

protected:
    bool Run() override
    {
        // fetch_add returns the count from before the call, so the branch is taken on the first
        // Run alone.
        if (runs.fetch_add(1) == 0) {
            workerTid = osal::GetTid();
            began.Set();
        }
        // The body's answer is the loop's answer: false ends the worker, true asks for another Run
        // until a stop request comes.
        return mBody(*this);
    }

private:
    std::function<bool(TestThread &)> mBody;
};

// A body that blocks until released, then asks for no further call.
struct Gate {
    // Tells the test that the worker is inside Run and stays there, so what is checked next meets
    // a thread that is surely running.
    Event entered;
    Event release;
    bool operator()(TestThread &)
    {
        entered.Set();
        // Until the test sets release, a Stop from the test would wait for this call to return;
        // the test must therefore set release first.
        release.Wait();
        return false;
    }
};

TEST(ThreadUtilsTest, GetTidIsTheProcessIdOnTheFirstThreadAndDistinctElsewhere)
{
    // The test main runs on the process's first thread.
    EXPECT_EQ(osal::GetTid(), getpid());
    // Plain variables are enough for the results here: the thread writes them, and join orders
    // those writes before the reads below.
    int other = -1;
    long otherHandle = 0;
    std::thread t([&] {
        other = osal::GetTid();
        otherHandle = osal::GetThreadId();
    });
    t.join();
    EXPECT_NE(other, osal::GetTid());
    EXPECT_NE(otherHandle, osal::GetThreadId());
    EXPECT_EQ(osal::GetThreadId(), static_cast<long>(pthread_self()));
}

TEST(ThreadUtilsTest, SetThreadNameSetsTheKernelNameOrWarnsWhenEmpty)
{
    // wantLines is the number of log lines the call may write: none for a usable name, one warning
    // for the empty one.
    struct Case {
        std::string name;
        std::string wantKernelName;  // empty: the name is left as it was
        size_t wantLines;
    };
    // Linux keeps 15 characters of a thread name and a closing NUL, so the 20 letters of the
    // second case come back as the first 15, ending in "o".
    const Case cases[] = {
        {"worker", "worker", 0},
        {"abcdefghijklmnopqrst", "abcdefghijklmno", 0},
        {"", "", 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE("name \"" + c.name + "\"");
        std::string before;
        std::string after;
        LogCapture log;
        // Each case renames a thread of its own, so the test's main thread keeps its name. A new
        // thread starts with its creator's name, which is what "before" records.
        std::thread t([&] {
            before = KernelName(osal::GetTid());
            osal::SetThreadName(c.name);
            after = KernelName(osal::GetTid());
        });
        t.join();
        EXPECT_EQ(after, c.wantKernelName.empty() ? before : c.wantKernelName);
        auto lines = log.Lines();
        ASSERT_EQ(lines.size(), c.wantLines);
        if (c.wantLines == 1) {
            EXPECT_EQ(lines[0].level, osaltest::kLogWarn);
            EXPECT_EQ(lines[0].tag, "HThread");
            EXPECT_EQ(lines[0].text, "SetThreadName: ThreadName can't be empty.");
        }
    }
}

TEST(ThreadUtilsTest, SetThreadPriorityAppliesFifoOrReportsTheRefusal)
{
    // Whether real-time scheduling is permitted depends on the machine and the user, so the test
    // works out the expected result first and then checks the matching branch.
    const bool allowed = MayUseRealTime(10);
    LogCapture log;
    int r = -1;
    int policy = -1;
    sched_param param{};
    std::thread t([&] {
        r = osal::SetThreadPriority(osal::GetThreadId(), 10);
        // Read back on the thread itself, while it still exists; the policy tells whether the call
        // took effect, independently of its return value.
        pthread_getschedparam(pthread_self(), &policy, &param);
    });
    t.join();
    if (allowed) {
        EXPECT_EQ(r, 0);
        EXPECT_EQ(policy, SCHED_FIFO);
        EXPECT_EQ(param.sched_priority, 10);
        EXPECT_TRUE(log.Lines().empty());
    } else {
        // The refusal is the error number itself, 1 (EPERM), not -1, and the log line ends in the
        // same number.
        EXPECT_EQ(r, 1);
        EXPECT_EQ(policy, SCHED_OTHER);
        ASSERT_EQ(log.Lines().size(), 1u);
        EXPECT_EQ(log.Lines()[0].text, "SetThreadPriority: pthread_setschedparam failed: 1");
    }
}

TEST(ThreadUtilsTest, SetThreadPriorityOutOfRangeIsRefusedWithEinvalAndKeepsThePolicy)
{
    // SCHED_FIFO on Linux takes 1 to 99, so 0 and 100 are the first values outside each end, and
    // -1 covers a negative number.
    for (const int priority : {0, 100, -1}) {
        SCOPED_TRACE("priority " + std::to_string(priority));
        LogCapture log;
        int r = -1;
        int policy = -1;
        sched_param param{};
        std::thread t([&] {
            r = osal::SetThreadPriority(osal::GetThreadId(), priority);
            pthread_getschedparam(pthread_self(), &policy, &param);
        });
        t.join();
        // 22 is EINVAL. It is expected with or without the right to real time, so unlike the test
        // above this one has no second branch.
        EXPECT_EQ(r, 22);
        EXPECT_EQ(policy, SCHED_OTHER);
        ASSERT_EQ(log.Lines().size(), 1u);
        EXPECT_EQ(log.Lines()[0].level, osaltest::kLogError);
        EXPECT_EQ(log.Lines()[0].tag, "HThread");
        EXPECT_EQ(log.Lines()[0].text, "SetThreadPriority: pthread_setschedparam failed: 22");
    }
}

// The rights are given up in a child process, because the change cannot be undone and would alter
// the outcome of every test run after it.
TEST(ThreadUtilsTest, WithoutTheRightToRealTimeTheCallFailsWithEpermAndTheWorkerRunsOn)
{
    OSAL_EXPECT_IN_CHILD({
        // Give up every right to real-time scheduling: no CAP_SYS_NICE (a
        // uid other than 0 has no capabilities) and no RLIMIT_RTPRIO.
        rlimit none{0, 0};
        ASSERT_EQ(setrlimit(RLIMIT_RTPRIO, &none), 0);
        if (geteuid() == 0) {
            // The group has to go first: once the user id is no longer 0, the process has lost the
            // right to change its groups.
            ASSERT_EQ(setresgid(65534, 65534, 65534), 0);
            // All three user ids are set, so no saved 0 is left to return to, and with the last of
            // them the kernel clears the capabilities.
            ASSERT_EQ(setresuid(65534, 65534, 65534), 0);
        }
        LogCapture log;
        EXPECT_EQ(osal::SetThreadPriority(osal::GetThreadId(), 10), 1);
        EXPECT_EQ(log.Count("SetThreadPriority: pthread_setschedparam failed: 1"), 1u);

        log.Clear();
        TestThread worker([](TestThread &) { return false; });
        ASSERT_EQ(worker.Start("norealtime", osal::Thread::kPriorityDefault), 0);
        ASSERT_TRUE(worker.began.Wait());
        worker.Stop();
        auto texts = log.Texts();
        ASSERT_EQ(texts.size(), 2u);
        EXPECT_EQ(texts[0], "SetThreadPriority: pthread_setschedparam failed: 1");
        EXPECT_EQ(texts[1], "norealtime, SetThreadPriority ret:1, mId:" +
                                std::to_string(worker.workerTid.load()));
        EXPECT_EQ(log.Lines()[1].level, osaltest::kLogWarn);
        EXPECT_EQ(worker.runs.load(), 1);
    });
}

// -1 is the id of a Thread without a worker. Stop in that state changes nothing and logs nothing,
// which the destructor of every TestThread that was already stopped relies on.
TEST(ThreadTest, NewThreadHasNoIdAndStopsSilently)
{
    LogCapture log;
    TestThread worker([](TestThread &) { return false; });
    EXPECT_EQ(worker.GetId(), -1);
    worker.Stop();
    EXPECT_EQ(worker.GetId(), -1);
    EXPECT_TRUE(log.Lines().empty());
}

TEST(ThreadTest, WorkerNamesItselfAppliesItsPriorityAndReportsItsIdFromRun)
{
    const bool allowed = MayUseRealTime(20);
    std::string name;
    int policy = -1;
    sched_param param{};
    // -2 is neither a thread id nor the -1 of a Thread without a worker, so a body that never ran
    // cannot be taken for either.
    int idFromRun = -2;
    TestThread worker([&](TestThread &self) {
        name = KernelName(osal::GetTid());
        pthread_getschedparam(pthread_self(), &policy, &param);
        idFromRun = self.GetId();
        return false;
    });
    ASSERT_EQ(worker.Start("twentycharactername!", static_cast<osal::Thread::Priority>(20)), 0);
    ASSERT_TRUE(worker.began.Wait());
    // The locals are read only after Stop, which waits for Run to return. Waiting for began would
    // not do, as it is set before the body writes them.
    worker.Stop();
    EXPECT_EQ(name, "twentycharacter");
    EXPECT_EQ(idFromRun, worker.workerTid.load());
    if (allowed) {
        EXPECT_EQ(policy, SCHED_FIFO);
        EXPECT_EQ(param.sched_priority, 20);
    } else {
        EXPECT_EQ(policy, SCHED_OTHER);
    }
}

TEST(ThreadTest, EmptyNameStartsAndTheWorkerKeepsItsInheritedName)
{
    LogCapture log;
    // A thread begins with the name of the thread that creates it, so the name of this one is what
    // the worker must still have after the empty name is refused.
    const std::string inherited = KernelName(osal::GetTid());
    std::string name;
    TestThread worker([&](TestThread &) {
        name = KernelName(osal::GetTid());
        return false;
    });
    ASSERT_EQ(worker.Start("", osal::Thread::kPriorityDefault), 0);
    ASSERT_TRUE(worker.began.Wait());
    worker.Stop();
    EXPECT_EQ(name, inherited);
    EXPECT_EQ(log.Count("SetThreadName: ThreadName can't be empty."), 1u);
}

TEST(ThreadTest, SecondStartIsRefusedWithTheFirstNameAndLeavesTheWorkerRunning)
{
    Gate gate;
    // std::ref makes the worker call this very gate; the test and the worker have to share the
    // same two events.
    TestThread worker(std::ref(gate));
    ASSERT_EQ(worker.Start("first", osal::Thread::kPriorityDefault), 0);
    ASSERT_TRUE(gate.entered.Wait());
    const int id = worker.GetId();
    {
        // The capture begins after the first Start, so it holds only what the second one logs.
        LogCapture log;
        // Name and priority both differ from the first Start. The log line must still name
        // "first", and the checks below show that neither the id nor the kernel name has changed.
        EXPECT_EQ(worker.Start("second", osal::Thread::kPriorityHigh), -17);
        auto lines = log.Lines();
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0].level, osaltest::kLogInfo);
        EXPECT_EQ(lines[0].tag, "HThread");
        EXPECT_EQ(lines[0].text, "Start:  Thread first is not stop, ignore!");
    }
    EXPECT_EQ(worker.GetId(), id);
    EXPECT_EQ(KernelName(id), "first");
    // The order matters: Stop waits for the running call, and that call waits for release.
    gate.release.Set();
    worker.Stop();
}

TEST(ThreadTest, RunReturningFalseEndsTheWorkerButKeepsItUntilStop)
{
    TestThread worker([](TestThread &) { return false; });
    ASSERT_EQ(worker.Start("once", osal::Thread::kPriorityDefault), 0);
    ASSERT_TRUE(worker.began.Wait());
    EXPECT_EQ(worker.GetId(), worker.workerTid.load());
    // The worker may already have left its loop, yet the Thread counts as started until Stop: it
    // keeps its id and refuses a new Start with -17.
    EXPECT_EQ(worker.Start("again", osal::Thread::kPriorityDefault), -17);
    worker.Stop();
    EXPECT_EQ(worker.GetId(), -1);
    EXPECT_EQ(worker.runs.load(), 1);
}

TEST(ThreadTest, RestartRunsANewWorkerWithANewKernelThreadId)
{
    std::atomic<int> calls{0};
    // One event for each round, so the wait after the second Start cannot be satisfied by the
    // signal of the first.
    Event ran[2];
    int tids[2] = {-1, -1};
    std::string names[2];
    TestThread worker([&](TestThread &) {
        int n = calls.fetch_add(1);
        // Guards the arrays: a surplus call would only be counted, and the final check for exactly
        // 2 calls would then fail.
        if (n < 2) {
            tids[n] = osal::GetTid();
            names[n] = KernelName(tids[n]);
            ran[n].Set();
        }
        return false;
    });
    ASSERT_EQ(worker.Start("one", osal::Thread::kPriorityDefault), 0);
    ASSERT_TRUE(ran[0].Wait());
    worker.Stop();
    EXPECT_EQ(worker.GetId(), -1);

    ASSERT_EQ(worker.Start("two", osal::Thread::kPriorityDefault), 0);
    ASSERT_TRUE(ran[1].Wait());
    EXPECT_EQ(worker.GetId(), tids[1]);
    EXPECT_EQ(names[0], "one");
    EXPECT_EQ(names[1], "two");
    EXPECT_NE(tids[1], tids[0]);
    worker.Stop();
    EXPECT_EQ(calls.load(), 2);
}

TEST(ThreadTest, StopWaitsForTheRunningCallAndRunIsNotCalledAgain)
{
    Event entered;
    Event release;
    std::atomic<bool> returned{false};
    TestThread worker([&](TestThread &self) {
        // Only the first call blocks. If Run were called again after the stop request, the count
        // compared at the end would show it.
        if (self.runs.load() == 1) {
            entered.Set();
            release.Wait();
            returned = true;
        }
        return true;  // asks for more; only the stop request ends the loop
    });
    ASSERT_EQ(worker.Start("busy", osal::Thread::kPriorityDefault), 0);
    ASSERT_TRUE(entered.Wait());
    bool returnedWhenStopReturned = false;
    // Stop blocks until Run returns, so it needs a thread of its own while this one sets release.
    std::thread stopper([&] {
        worker.Stop();
        // Read directly after Stop returns: true means that the call had finished by then, so Stop
        // did wait for it.
        returnedWhenStopReturned = returned.load();
    });
    release.Set();
    stopper.join();
    EXPECT_TRUE(returnedWhenStopReturned);
    const int runs = worker.runs.load();
    EXPECT_EQ(worker.GetId(), -1);
    worker.Stop();
    EXPECT_EQ(worker.runs.load(), runs);
}

TEST(ThreadTest, StopFromTheWorkerIsRefusedWithAWarningAndTheWorkerRunsOn)
{
    // Run asks for more after its own Stop: only a Stop from another thread
    // may end the worker.
    LogCapture log;
    Event ranOn;
    Event release;
    TestThread worker([&](TestThread &self) {
        // Run 1 calls Stop on itself and must be refused, run 2 simply asks for more, and run 3
        // proves that the loop went on and then holds the worker for the checks.
        const int run = self.runs.load();
        if (run == 1) {
            self.Stop();
        } else if (run >= 3) {
            ranOn.Set();
            release.Wait();
        }
        return true;
    });
    ASSERT_EQ(worker.Start("selfstop", osal::Thread::kPriorityDefault), 0);
    // The warning is waited for because it comes from the worker's thread, at a time this thread
    // cannot know.
    ASSERT_TRUE(log.WaitForText("Stop: Thread selfstop is not allowed to stop itself"));
    EXPECT_TRUE(ranOn.Wait()) << "the worker ended after its own Stop; runs: " << worker.runs.load();
    EXPECT_EQ(worker.GetId(), worker.workerTid.load());
    release.Set();
    worker.Stop();
    EXPECT_EQ(worker.GetId(), -1);
    EXPECT_EQ(log.Count("Stop: Thread selfstop is not allowed to stop itself"), 1u);
}

TEST(ThreadTest, StopRightAfterStartStillLetsTheWorkerNameItselfAndEndsIt)
{
    // The worker names itself before it first looks at the stop request, so
    // an empty name is warned about in every round, whether or not Run was
    // called. How many times Run is called before the stop request is seen
    // is not bounded.
    LogCapture log;
    constexpr int kRounds = 20;
    // Repeated because each round may meet the stop request at a different point of the worker's
    // start; 20 rounds must give 20 warnings.
    for (int i = 0; i < kRounds; i++) {
        TestThread worker([](TestThread &) { return true; });
        ASSERT_EQ(worker.Start("", osal::Thread::kPriorityDefault), 0);
        worker.Stop();
        EXPECT_EQ(worker.GetId(), -1);
    }
    EXPECT_EQ(log.Count("SetThreadName: ThreadName can't be empty."), static_cast<size_t>(kRounds));
}

TEST(ThreadTest, RefusedThreadCreationGivesMinusTwelveAndTheThreadCanStartLater)
{
    LogCapture log;
    TestThread worker([](TestThread &) { return false; });
    // The failure is armed just for the one Start and taken back with 0 right after it, so the
    // later Start gets its thread.
    osaltest::FailPthreadCreateAt(1);
    EXPECT_EQ(worker.Start("refused", osal::Thread::kPriorityDefault), -12);
    osaltest::FailPthreadCreateAt(0);
    auto lines = log.Lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].level, osaltest::kLogError);
    EXPECT_EQ(lines[0].tag, "HThread");
    EXPECT_EQ(lines[0].text, "Start: Create thread refused failed!");
    // A failed Start leaves the object as it was before: no id, a silent Stop, and free to be
    // started again.
    EXPECT_EQ(worker.GetId(), -1);
    worker.Stop();  // stopped: a silent no-op

    ASSERT_EQ(worker.Start("accepted", osal::Thread::kPriorityDefault), 0);
    ASSERT_TRUE(worker.began.Wait());
    worker.Stop();
    EXPECT_EQ(worker.runs.load(), 1);
}

// Destroyed from inside its own Run, a Thread can be neither joined (Stop
// refuses the worker itself) nor left to run on: its loop would go on over
// the freed object. The process ends instead.
TEST(ThreadDeathTest, DestroyingTheThreadFromInsideItsOwnRunEndsTheProcess)
{
    // The statement runs in a child process, which must die of SIGABRT with the refusal on its
    // standard error. Reaching std::exit(0) ends it normally and so fails the test.
    EXPECT_EXIT(
        {
            Event destroyed;
            auto *worker = new TestThread([signal = &destroyed](TestThread &self) {
                // The captured pointer lives in mBody and is destroyed by the delete below; the
                // local copy on the worker's stack is still valid afterwards.
                Event *done = signal;  // the closure goes with the object
                delete &self;
                done->Set();
                return false;
            });
            (void)worker->Start("selfdelete", osal::Thread::kPriorityDefault);
            if (destroyed.Wait()) {
                std::fprintf(stderr, "the worker destroyed its Thread and went on\n");
            }
            std::exit(0);
        },
        testing::KilledBySignal(SIGABRT), "Stop: Thread selfdelete is not allowed to stop itself");
}

}  // namespace
