// SPDX-License-Identifier: Apache-2.0
#include <gtest/gtest.h>
#include <pthread.h>
#include <time.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "common/child.h"
#include "common/faults.h"
#include "common/log_capture.h"
#include "common/sync.h"
#include "common/task.h"
#include "common/valgrind.h"
#include "msg_queue/msg_queue_internal.h"
#include "osal/msg_queue.h"

namespace {

using osaltest::Event;
using osaltest::kGenerousTimeout;
using osaltest::KernelName;
using osaltest::LogCapture;
using osaltest::TaskExists;
using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr uint64_t kMs = 1000000;  // nanoseconds
constexpr uint64_t kSec = 1000 * kMs;
// Far enough ahead never to fall due while a test runs.
constexpr uint64_t kFar = 600 * kSec;
// Between the due times of messages queued out of order: more than any stall
// between two calls, so that the due-time order is the intended one.
constexpr uint64_t kDueGap = 10 * kSec;
constexpr auto kPriority = osal::Thread::kPriorityDefault;

const std::string kNotStarted = "QueueMsg: QueueMsg thread not start!";

// Polls `pred` until it holds or the generous timeout passes.
bool WaitUntil(const std::function<bool()> &pred)
{
    const auto deadline = std::chrono::steady_clock::now() + kGenerousTimeout;
    while (!pred()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(milliseconds(1));
    }
    return true;
}

// What the queue called, across handlers, in the order it happened.
class Journal {
public:
    void Add(const std::string &entry)
    {
        std::lock_guard<std::mutex> lock(mMutex);
        mEntries.push_back(entry);
        mCond.notify_all();
    }

    std::vector<std::string> Entries()
    {
        std::lock_guard<std::mutex> lock(mMutex);
        return mEntries;
    }

    bool WaitForSize(size_t n)
    {
        std::unique_lock<std::mutex> lock(mMutex);
        return mCond.wait_for(lock, kGenerousTimeout, [&] { return mEntries.size() >= n; });
    }

private:
    std::mutex mMutex;
    std::condition_variable mCond;
    std::vector<std::string> mEntries;  // guarded by mMutex
};

// Counts and journals the queue's calls; runs `onHandle` on the worker.
class RecordingHandler : public osal::MsgHandlerBase {
public:
    explicit RecordingHandler(std::string name, Journal *journal = nullptr,
                              std::function<void(RecordingHandler &)> onHandle = {})
        : mName(std::move(name)), mJournal(journal), mOnHandle(std::move(onHandle))
    {
    }

    void HandleMsg(const uint64_t &param) override
    {
        lastParam = param;
        workerTid = osal::GetTid();
        workerHandle = pthread_self();
        if (mJournal != nullptr) {
            mJournal->Add(mName + ":handle");
        }
        if (mOnHandle) {
            mOnHandle(*this);
        }
        handled.Add();
    }

    void NotifyFinished() override
    {
        finished++;
        if (mJournal != nullptr) {
            mJournal->Add(mName + ":finished");
        }
        MsgHandlerBase::NotifyFinished();
    }

    bool WaitHandled(long n) { return handled.WaitFor(n); }

    osaltest::Counter handled;
    std::atomic<int> finished{0};
    std::atomic<uint64_t> lastParam{~uint64_t{0}};
    std::atomic<int> workerTid{-1};
    std::atomic<pthread_t> workerHandle{};

private:
    std::string mName;
    Journal *mJournal;
    std::function<void(RecordingHandler &)> mOnHandle;
};

// Delivers one message and returns the handler that saw the worker.
std::unique_ptr<RecordingHandler> Probe(osal::MsgQueue &queue)
{
    auto probe = std::make_unique<RecordingHandler>("probe");
    EXPECT_EQ(queue.QueueMsg(probe.get(), 0), 0);
    EXPECT_TRUE(probe->WaitHandled(1));
    return probe;
}

// A call on a thread of its own, waited for with a deadline. A call that has
// not returned by then fails the process at once (it cannot be joined), so
// use it in a child.
class Call {
public:
    explicit Call(std::function<void()> fn)
        : mThread([this, fn = std::move(fn)] {
              fn();
              mReturned.Set();
          })
    {
    }
    ~Call() { Finish("the call"); }
    Call(const Call &) = delete;
    Call &operator=(const Call &) = delete;

    void Finish(const char *what, milliseconds deadline = kGenerousTimeout)
    {
        if (!mThread.joinable()) {
            return;
        }
        if (!mReturned.Wait(deadline)) {
            ADD_FAILURE() << what << " did not return: a hang";
            osaltest::PrintFailuresToStderr();
            std::_Exit(1);
        }
        mThread.join();
    }

private:
    Event mReturned;
    std::thread mThread;  // after mReturned, which it sets
};

long VoluntarySwitches(int tid)
{
    std::ifstream in(osaltest::TaskPath(tid, "status"));
    std::string line;
    const std::string key = "voluntary_ctxt_switches:";
    while (std::getline(in, line)) {
        if (line.rfind(key, 0) == 0) {
            return std::stol(line.substr(key.size()));
        }
    }
    return -1;
}

int64_t CpuNs(pthread_t thread)
{
    clockid_t clock{};
    timespec ts{};
    if (pthread_getcpuclockid(thread, &clock) != 0 || clock_gettime(clock, &ts) != 0) {
        return -1;
    }
    return int64_t{ts.tv_sec} * 1000000000 + ts.tv_nsec;
}

// ---------------------------------------------------------------- handlers

TEST(MsgHandlerTest, OneNotifyFinishedReleasesEveryWaiterAndTheLatchStaysSet)
{
    // Wait has no time limit of its own: a latch that never opens ends the
    // test here rather than at the run's time limit.
    osaltest::Watchdog watchdog(seconds(30), "a handler's Wait");
    RecordingHandler handler("h");
    constexpr int kWaiters = 3;
    std::atomic<int> returned{0};
    Event ready[kWaiters];
    Event done[kWaiters];
    std::vector<std::thread> waiters;
    for (int i = 0; i < kWaiters; i++) {
        waiters.emplace_back([&, i] {
            ready[i].Set();
            handler.Wait();
            returned++;
            done[i].Set();
        });
    }
    for (Event &e : ready) {
        ASSERT_TRUE(e.Wait());
    }
    EXPECT_EQ(returned.load(), 0) << "Wait returned before NotifyFinished";
    handler.NotifyFinished();
    for (Event &e : done) {
        EXPECT_TRUE(e.Wait());
    }
    for (std::thread &t : waiters) {
        t.join();
    }
    EXPECT_EQ(returned.load(), kWaiters);

    // One-shot: a second notification is harmless, later waits return at once.
    handler.NotifyFinished();
    handler.Wait();
    handler.Wait();
}

// ------------------------------------------------------------ pure helpers

TEST(MsgQueueInternalTest, DueTimeIsHeldAtTheLastNanosecondInsteadOfWrapping)
{
    constexpr uint64_t kMax = osal::internal::kNeverDue;
    struct Case {
        uint64_t now;
        uint64_t delay;
        uint64_t want;
    };
    const Case cases[] = {
        {5, 10, 15},
        {1000, 0, 1000},
        {kMax - 10, 9, kMax - 1},
        {kMax - 10, 10, kMax},
        {kMax - 10, 11, kMax},
        {1, kMax, kMax},
        {uint64_t{1} << 40, uint64_t{1} << 63, (uint64_t{1} << 63) + (uint64_t{1} << 40)},
        {uint64_t{1} << 63, uint64_t{1} << 63, kMax},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << "now " << c.now << " delay " << c.delay);
        EXPECT_EQ(osal::internal::DueTime(c.now, c.delay), c.want);
    }
}

// ------------------------------------------------------- results and lines

TEST(MsgQueueTest, QueueMsgIsRefusedWithAnErrorLineUntilStartedAndAfterStop)
{
    RecordingHandler handler("h");
    osal::MsgQueue queue;
    LogCapture log;

    EXPECT_EQ(queue.QueueMsg(&handler, 0), -38);
    ASSERT_EQ(log.Lines().size(), 1u);
    EXPECT_EQ(log.Lines()[0].level, osaltest::kLogError);
    EXPECT_EQ(log.Lines()[0].tag, "MsgQueue");
    EXPECT_EQ(log.Lines()[0].text, kNotStarted);

    // A null handler is refused silently, started or not.
    log.Clear();
    EXPECT_EQ(queue.QueueMsg(nullptr, 0), -38);
    ASSERT_EQ(queue.Start("refusals", kPriority), 0);
    EXPECT_EQ(queue.QueueMsg(nullptr, 0), -38);
    queue.RemoveMsg(nullptr);
    EXPECT_EQ(log.Count(kNotStarted), 0u);

    queue.Stop();
    log.Clear();
    EXPECT_EQ(queue.QueueMsg(&handler, 0), -38);
    EXPECT_EQ(log.Count(kNotStarted), 1u);
    EXPECT_EQ(handler.handled.Value(), 0);
    EXPECT_EQ(handler.finished.load(), 0);
}

// ---------------------------------------------------------------- ordering

TEST(MsgQueueTest, DeliversInDueTimeOrderWhateverTheOrderQueued)
{
    struct Row {
        const char *name;
        uint64_t delay;
    };
    // Queued top to bottom; equal delays fall due in the order queued.
    const Row rows[] = {
        {"r0", 150 * kMs}, {"r1", 50 * kMs}, {"r2", 100 * kMs},
        {"r3", 0},         {"r4", 50 * kMs}, {"r5", 200 * kMs},
    };
    const std::vector<std::string> want = {"r3:handle", "r1:handle", "r4:handle",
                                           "r2:handle", "r0:handle", "r5:handle"};
    constexpr auto kSmallestGap = milliseconds(50);

    Journal journal;
    std::vector<std::unique_ptr<RecordingHandler>> handlers;
    for (const Row &row : rows) {
        handlers.push_back(std::make_unique<RecordingHandler>(row.name, &journal));
    }
    osal::MsgQueue queue;
    ASSERT_EQ(queue.Start("ordering", kPriority), 0);
    const auto begin = std::chrono::steady_clock::now();
    for (size_t i = 0; i < handlers.size(); i++) {
        ASSERT_EQ(queue.QueueMsg(handlers[i].get(), rows[i].delay), 0);
    }
    // The expected order holds only if queuing took less than the smallest gap.
    ASSERT_LT(std::chrono::steady_clock::now() - begin, kSmallestGap) << "the test thread stalled";

    ASSERT_TRUE(journal.WaitForSize(want.size()));
    EXPECT_EQ(journal.Entries(), want);
    for (const auto &h : handlers) {
        // The journal entry comes before the count: wait for the count too.
        EXPECT_TRUE(h->WaitHandled(1));
        EXPECT_EQ(h->handled.Value(), 1);
        EXPECT_EQ(h->finished.load(), 0) << "a delivered message is not also finished";
        EXPECT_EQ(h->lastParam.load(), 0u);
    }
}

TEST(MsgQueueTest, MessagesQueuedBehindABusyWorkerKeepTheirOrder)
{
    Journal journal;
    Event release;
    RecordingHandler gate("gate", &journal, [&](RecordingHandler &) { release.Wait(); });
    RecordingHandler a("a", &journal);
    RecordingHandler b("b", &journal);
    osal::MsgQueue queue;
    ASSERT_EQ(queue.Start("busy", kPriority), 0);
    ASSERT_EQ(queue.QueueMsg(&gate, 0), 0);
    ASSERT_TRUE(journal.WaitForSize(1));

    std::vector<std::string> want = {"gate:handle"};
    for (int i = 0; i < 40; i++) {
        RecordingHandler *h = (i % 3 == 0) ? &b : &a;
        ASSERT_EQ(queue.QueueMsg(h, 0), 0);
        want.push_back(h == &a ? "a:handle" : "b:handle");
    }
    release.Set();
    ASSERT_TRUE(journal.WaitForSize(want.size()));
    EXPECT_EQ(journal.Entries(), want);
}

TEST(MsgQueueTest, AnEarlierMessageWakesTheWorkerSleepingOnALaterHead)
{
    RecordingHandler late("late");
    RecordingHandler early("early");
    osal::MsgQueue queue;
    ASSERT_EQ(queue.Start("wake", kPriority), 0);
    ASSERT_EQ(queue.QueueMsg(&late, kFar), 0);
    ASSERT_EQ(queue.QueueMsg(&early, 20 * kMs), 0);
    EXPECT_TRUE(early.WaitHandled(1));
    queue.Stop();
    EXPECT_EQ(late.handled.Value(), 0);
    EXPECT_EQ(late.finished.load(), 1);
}

TEST(MsgQueueTest, LaterMessagesDoNotWakeTheWorker)
{
    RecordingHandler head("head");
    RecordingHandler later("later");
    osal::MsgQueue queue;
    ASSERT_EQ(queue.Start("nowake", kPriority), 0);
    const int tid = Probe(queue)->workerTid.load();
    ASSERT_EQ(queue.QueueMsg(&head, kFar), 0);

    constexpr int kLater = 100;
    const long before = VoluntarySwitches(tid);
    ASSERT_GE(before, 0);
    for (int i = 0; i < kLater; i++) {
        ASSERT_EQ(queue.QueueMsg(&later, kFar + 1000), 0);
        // Room for a woken worker to go back to sleep, so that wakes would
        // not merge; this spacing orders nothing.
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    const long woken = VoluntarySwitches(tid) - before;
    // The worker may still have been settling into its wait on `head`.
    EXPECT_LE(woken, 5) << "the worker was woken for messages behind the head";
    queue.Stop();
    EXPECT_EQ(later.finished.load(), kLater);
}

// ------------------------------------------------------ RemoveMsg and Stop

TEST(MsgQueueTest, RemoveMsgNotifiesOncePerDroppedMessageAndKeepsTheOthersInOrder)
{
    Journal journal;
    RecordingHandler a("a", &journal);
    RecordingHandler b("b", &journal);
    RecordingHandler c("c", &journal);
    RecordingHandler idle("idle", &journal);
    osal::MsgQueue queue;
    ASSERT_EQ(queue.Start("remove", kPriority), 0);
    RecordingHandler *order[] = {&a, &b, &a, &c, &a, &b};
    for (size_t i = 0; i < 6; i++) {
        ASSERT_EQ(queue.QueueMsg(order[i], kFar + i * kMs), 0);
    }

    queue.RemoveMsg(&idle);
    queue.RemoveMsg(nullptr);
    EXPECT_TRUE(journal.Entries().empty());

    queue.RemoveMsg(&a);
    EXPECT_EQ(a.finished.load(), 3);
    EXPECT_EQ(journal.Entries(), std::vector<std::string>(3, "a:finished"));
    queue.RemoveMsg(&a);
    EXPECT_EQ(a.finished.load(), 3);

    queue.Stop();
    const std::vector<std::string> want = {"a:finished", "a:finished", "a:finished",
                                           "b:finished", "c:finished", "b:finished"};
    EXPECT_EQ(journal.Entries(), want);
    EXPECT_EQ(a.handled.Value() + b.handled.Value() + c.handled.Value(), 0);
}

// An entry that RemoveMsg emptied but left in the map would wake the worker
// at its due time, once per due time, and stay in memory until then.
TEST(MsgQueueTest, WithdrawnMessagesLeaveNothingToWakeTheWorkerFor)
{
    RecordingHandler withdrawn("withdrawn");
    RecordingHandler last("last");
    osal::MsgQueue queue;
    ASSERT_EQ(queue.Start("withdraw", kPriority), 0);
    const int tid = Probe(queue)->workerTid.load();

    // Distinct due times, far enough ahead that none falls due before the
    // withdrawal, near enough that the worker would wake for them at once.
    constexpr int kDueTimes = 40;
    constexpr uint64_t kFirst = 300 * kMs;
    constexpr uint64_t kStep = kMs;
    for (int i = 0; i < kDueTimes; i++) {
        ASSERT_EQ(queue.QueueMsg(&withdrawn, kFirst + i * kStep), 0);
    }
    const long before = VoluntarySwitches(tid);
    ASSERT_GE(before, 0);
    queue.RemoveMsg(&withdrawn);
    ASSERT_EQ(withdrawn.finished.load(), kDueTimes) << "the test thread stalled";

    // Due after all of them: its delivery is the event to measure up to.
    ASSERT_EQ(queue.QueueMsg(&last, kFirst + kDueTimes * kStep + 50 * kMs), 0);
    ASSERT_TRUE(last.WaitHandled(1));
    const long woken = VoluntarySwitches(tid) - before;
    // A few for the first message's wake-up and for `last` itself.
    EXPECT_LE(woken, 10) << "the worker woke for withdrawn messages";
    EXPECT_EQ(withdrawn.handled.Value(), 0);
}

TEST(MsgQueueTest, StopWaitsForTheRunningHandlerThenDropsThePendingInDueTimeOrder)
{
    Journal journal;
    Event entered;
    Event release;
    RecordingHandler gate("gate", &journal, [&](RecordingHandler &) {
        entered.Set();
        release.Wait();
        journal.Add("gate:returns");
    });
    RecordingHandler x("x", &journal);
    RecordingHandler y("y", &journal);
    RecordingHandler z("z", &journal);
    osal::MsgQueue queue;
    ASSERT_EQ(queue.Start("stop", kPriority), 0);
    ASSERT_EQ(queue.QueueMsg(&gate, 0), 0);
    ASSERT_TRUE(entered.Wait());
    // Due times far enough apart that no stall between the calls (valgrind
    // runs slowly) can change their order.
    ASSERT_EQ(queue.QueueMsg(&x, kFar + 2 * kDueGap), 0);
    ASSERT_EQ(queue.QueueMsg(&y, kFar), 0);
    ASSERT_EQ(queue.QueueMsg(&z, kFar + kDueGap), 0);

    std::thread stopper([&] {
        queue.Stop();
        journal.Add("stop:returns");
    });
    // Stop gives up the worker object in its first step.
    ASSERT_TRUE(WaitUntil([&] { return queue.GetThreadId() == -1; }));
    EXPECT_EQ(queue.QueueMsg(&x, 0), -38);
    release.Set();
    stopper.join();

    const std::vector<std::string> want = {"gate:handle", "gate:returns", "y:finished",
                                           "z:finished",  "x:finished",   "stop:returns"};
    EXPECT_EQ(journal.Entries(), want);
    EXPECT_EQ(x.handled.Value() + y.handled.Value() + z.handled.Value(), 0);
}

TEST(MsgQueueTest, StopOnAStoppedQueueAndASecondStartChangeNothing)
{
    RecordingHandler pending("pending");
    osal::MsgQueue queue;
    LogCapture log;
    queue.Stop();
    EXPECT_EQ(queue.GetThreadId(), -1);
    EXPECT_TRUE(log.Lines().empty());

    ASSERT_EQ(queue.Start("first", kPriority), 0);
    const int tid = Probe(queue)->workerTid.load();
    log.Clear();
    EXPECT_EQ(queue.Start("second", osal::Thread::kPriorityHigh), 0);
    ASSERT_EQ(log.Lines().size(), 1u);
    EXPECT_EQ(log.Lines()[0].level, osaltest::kLogInfo);
    EXPECT_EQ(log.Lines()[0].tag, "MsgQueue");
    EXPECT_EQ(log.Lines()[0].text, "Start: MsgProcessor first is not stop, ignored!");
    EXPECT_EQ(queue.GetThreadId(), tid);
    EXPECT_EQ(KernelName(tid), "first");
    EXPECT_EQ(Probe(queue)->workerTid.load(), tid);

    ASSERT_EQ(queue.QueueMsg(&pending, kFar), 0);
    queue.Stop();
    EXPECT_EQ(pending.finished.load(), 1);
    log.Clear();
    queue.Stop();
    EXPECT_EQ(pending.finished.load(), 1);
    EXPECT_TRUE(log.Lines().empty());
}

TEST(MsgQueueTest, RestartRunsAFreshWorkerUnderTheNewNameWithAnEmptyQueue)
{
    RecordingHandler pending("pending");
    osal::MsgQueue queue;
    EXPECT_EQ(queue.GetThreadId(), -1);

    ASSERT_EQ(queue.Start("run-one", kPriority), 0);
    auto first = Probe(queue);
    EXPECT_EQ(queue.GetThreadId(), first->workerTid.load());
    EXPECT_EQ(KernelName(first->workerTid), "run-one");
    // The worker is held in a handler until Stop has begun, so the pending
    // message is still queued when Stop drops it, however slow this machine.
    Event entered;
    Event release;
    RecordingHandler gate("gate", nullptr, [&](RecordingHandler &) {
        entered.Set();
        release.Wait();
    });
    ASSERT_EQ(queue.QueueMsg(&gate, 0), 0);
    ASSERT_EQ(queue.QueueMsg(&pending, 50 * kMs), 0);
    ASSERT_TRUE(entered.Wait());
    std::thread releaser([&] {
        // GetThreadId gives -1 from the moment Stop has marked the queue stopped.
        const auto until = std::chrono::steady_clock::now() + kGenerousTimeout;
        while (queue.GetThreadId() != -1 && std::chrono::steady_clock::now() < until) {
            std::this_thread::yield();
        }
        release.Set();
    });
    queue.Stop();
    releaser.join();
    EXPECT_EQ(queue.GetThreadId(), -1);
    EXPECT_EQ(pending.finished.load(), 1);
    EXPECT_EQ(gate.handled.Value(), 1);

    ASSERT_EQ(queue.Start("run-two", kPriority), 0);
    // The message of the first run would have fallen due by now.
    RecordingHandler probe("probe", nullptr, [&](RecordingHandler &) {
        EXPECT_EQ(queue.GetThreadId(), osal::GetTid());
    });
    ASSERT_EQ(queue.QueueMsg(&probe, 100 * kMs), 0);
    ASSERT_TRUE(probe.WaitHandled(1));
    EXPECT_NE(probe.workerTid.load(), first->workerTid.load());
    EXPECT_EQ(KernelName(probe.workerTid), "run-two");
    EXPECT_EQ(pending.handled.Value(), 0);
    queue.Stop();
    EXPECT_EQ(queue.GetThreadId(), -1);
}

TEST(MsgQueueTest, DestroyingARunningQueueDropsThePendingLikeStop)
{
    Journal journal;
    RecordingHandler a("a", &journal);
    RecordingHandler b("b", &journal);
    auto queue = std::make_unique<osal::MsgQueue>();
    ASSERT_EQ(queue->Start("destroy", kPriority), 0);
    ASSERT_EQ(queue->QueueMsg(&b, kFar + kDueGap), 0);
    ASSERT_EQ(queue->QueueMsg(&a, kFar), 0);
    queue.reset();
    EXPECT_EQ(journal.Entries(), (std::vector<std::string>{"a:finished", "b:finished"}));
}

// While a Stop waits for a running HandleMsg, a Start or Stop on a third
// thread must not return before that HandleMsg has: a Start that made a new
// worker at once would let two workers deliver side by side, and a Stop that
// returned at once would not have waited for the worker.
TEST(MsgQueueTest, StartOrStopDuringAStopOnAnotherThreadWaitForTheOldWorker)
{
    struct Case {
        const char *what;
        bool start;  // else a second Stop
    };
    const Case cases[] = {{"Start", true}, {"Stop", false}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        OSAL_EXPECT_IN_CHILD({
            Journal journal;
            Event entered;
            Event release;
            RecordingHandler slow("slow", &journal, [&](RecordingHandler &) {
                entered.Set();
                EXPECT_TRUE(release.Wait());
                journal.Add("slow:returns");
            });
            RecordingHandler dummy("dummy");  // not journaled
            osal::MsgQueue queue;
            ASSERT_EQ(queue.Start("first", kPriority), 0);
            ASSERT_EQ(queue.QueueMsg(&slow, 0), 0);
            ASSERT_TRUE(entered.Wait());
            LogCapture log;  // the refusals' lines
            Call stop([&] { queue.Stop(); });
            // The Stop has begun once the queue refuses messages.
            ASSERT_TRUE(WaitUntil([&] { return queue.QueueMsg(&dummy, kFar) == -38; }));
            Call third([&] {
                if (c.start) {
                    EXPECT_EQ(queue.Start("second", kPriority), 0);
                } else {
                    queue.Stop();
                }
                journal.Add("call:returns");
            });
            std::this_thread::sleep_for(milliseconds(50));  // a window to watch, not an ordering
            journal.Add("release");
            release.Set();
            third.Finish(c.what);
            stop.Finish("the joining Stop");
            const std::vector<std::string> want = {"slow:handle", "release", "slow:returns",
                                                   "call:returns"};
            EXPECT_EQ(journal.Entries(), want);
            // After the Start the queue runs its new worker.
            if (c.start) {
                EXPECT_EQ(KernelName(Probe(queue)->workerTid.load()), "second");
            } else {
                EXPECT_EQ(queue.QueueMsg(&dummy, 0), -38);
            }
            queue.Stop();
        });
    }
}

// ------------------------------------------------------ calls from HandleMsg

TEST(MsgQueueTest, AHandlerMayQueueForItselfFromHandleMsg)
{
    osal::MsgQueue queue;
    RecordingHandler chain("chain", nullptr, [&](RecordingHandler &self) {
        if (self.handled.Value() < 2) {  // this delivery is not counted yet
            EXPECT_EQ(queue.QueueMsg(&self, kMs), 0);
        }
    });
    ASSERT_EQ(queue.Start("requeue", kPriority), 0);
    ASSERT_EQ(queue.QueueMsg(&chain, 0), 0);
    EXPECT_TRUE(chain.WaitHandled(3));
    queue.Stop();
    EXPECT_EQ(chain.handled.Value(), 3);
    EXPECT_EQ(chain.finished.load(), 0);
}

TEST(MsgQueueTest, AHandlerMayRemoveItsOwnMessagesFromHandleMsg)
{
    osal::MsgQueue queue;
    Event removed;
    RecordingHandler self("self", nullptr, [&](RecordingHandler &h) {
        if (h.handled.Value() == 0) {
            queue.RemoveMsg(&h);
            removed.Set();
        }
    });
    ASSERT_EQ(queue.Start("selfremove", kPriority), 0);
    // The far messages first: the near one's HandleMsg must find both queued,
    // however slowly this thread gets to the next call.
    ASSERT_EQ(queue.QueueMsg(&self, kFar), 0);
    ASSERT_EQ(queue.QueueMsg(&self, kFar + 1), 0);
    ASSERT_EQ(queue.QueueMsg(&self, 10 * kMs), 0);
    ASSERT_TRUE(removed.Wait());
    EXPECT_EQ(self.finished.load(), 2);
    ASSERT_EQ(queue.QueueMsg(&self, 0), 0);
    EXPECT_TRUE(self.WaitHandled(2));
    queue.Stop();
    EXPECT_EQ(self.finished.load(), 2);
}

TEST(MsgQueueTest, ConcurrentProducersRemoversAndReadersAreAllServed)
{
    constexpr int kProducers = 4;
    constexpr int kPerProducer = 300;
    std::vector<std::unique_ptr<RecordingHandler>> handlers;
    for (int i = 0; i < kProducers; i++) {
        handlers.push_back(std::make_unique<RecordingHandler>("p" + std::to_string(i)));
    }
    RecordingHandler withdrawn("withdrawn");
    osal::MsgQueue queue;
    ASSERT_EQ(queue.Start("producers", kPriority), 0);

    std::atomic<int> withdrawnQueued{0};
    std::atomic<bool> producing{true};
    std::vector<std::thread> threads;
    for (int i = 0; i < kProducers; i++) {
        threads.emplace_back([&, i] {
            std::minstd_rand random(i + 1);
            for (int n = 0; n < kPerProducer; n++) {
                EXPECT_EQ(queue.QueueMsg(handlers[i].get(), random() % (2 * kMs)), 0);
                if (n % 10 == 0 && queue.QueueMsg(&withdrawn, kFar) == 0) {
                    withdrawnQueued++;
                }
            }
        });
    }
    std::thread remover([&] {
        while (producing.load()) {
            queue.RemoveMsg(&withdrawn);
            EXPECT_NE(queue.GetThreadId(), 0);
            std::this_thread::yield();
        }
    });
    for (int i = 0; i < kProducers; i++) {
        threads[i].join();
    }
    producing = false;
    remover.join();
    for (const auto &h : handlers) {
        EXPECT_TRUE(h->WaitHandled(kPerProducer));
    }
    queue.Stop();
    for (const auto &h : handlers) {
        EXPECT_EQ(h->handled.Value(), kPerProducer);
        EXPECT_EQ(h->finished.load(), 0);
    }
    EXPECT_EQ(withdrawn.finished.load(), withdrawnQueued.load());
    EXPECT_EQ(withdrawn.handled.Value(), 0);
}

// ------------------------------------------- due times past the last second

TEST(MsgQueueTest, MessagesDueBeyondTheClocksRangeWaitWithoutSpinningAndAreDropped)
{
    const uint64_t kTop = ~uint64_t{0};
    const uint64_t rows[] = {uint64_t{1} << 63, (uint64_t{1} << 63) + (uint64_t{1} << 62),
                             kTop - 1, kTop};
    constexpr auto kWindow = milliseconds(200);
    constexpr int64_t kMaxBusyNs = int64_t{50} * 1000000;
    for (uint64_t delay : rows) {
        SCOPED_TRACE(testing::Message() << "delay " << delay);
        RecordingHandler distant("distant");
        osal::MsgQueue queue;
        ASSERT_EQ(queue.Start("distant", kPriority), 0);
        const pthread_t worker = Probe(queue)->workerHandle.load();
        ASSERT_EQ(queue.QueueMsg(&distant, delay), 0);
        ASSERT_EQ(queue.QueueMsg(&distant, delay), 0);

        const int64_t before = CpuNs(worker);
        ASSERT_GE(before, 0);
        std::this_thread::sleep_for(kWindow);  // a window to watch, not an ordering
        EXPECT_LT(CpuNs(worker) - before, kMaxBusyNs) << "the worker spins";
        EXPECT_EQ(distant.handled.Value(), 0);

        // A message due now still wakes the worker and goes first.
        EXPECT_EQ(Probe(queue)->workerHandle.load(), worker);
        queue.RemoveMsg(&distant);
        EXPECT_EQ(distant.finished.load(), 2);
        ASSERT_EQ(queue.QueueMsg(&distant, delay), 0);
        queue.Stop();
        EXPECT_EQ(distant.finished.load(), 3);
        EXPECT_EQ(distant.handled.Value(), 0);
    }
}

TEST(MsgQueueTest, HeldDueTimesShareOneEntryInTheOrderQueued)
{
    Journal journal;
    RecordingHandler a("a", &journal);
    RecordingHandler b("b", &journal);
    RecordingHandler c("c", &journal);
    osal::MsgQueue queue;
    ASSERT_EQ(queue.Start("held", kPriority), 0);
    // Both delays pass 2^64-1 and are held there: one due time, one list.
    ASSERT_EQ(queue.QueueMsg(&b, ~uint64_t{0}), 0);
    ASSERT_EQ(queue.QueueMsg(&a, ~uint64_t{0} - 1), 0);
    ASSERT_EQ(queue.QueueMsg(&c, ~uint64_t{0}), 0);
    ASSERT_EQ(queue.QueueMsg(&a, ~uint64_t{0}), 0);
    queue.RemoveMsg(&c);
    queue.Stop();
    const std::vector<std::string> want = {"c:finished", "b:finished", "a:finished",
                                           "a:finished"};
    EXPECT_EQ(journal.Entries(), want);
}

// Withdrawing messages of one due time, its last among them, leaves a list
// that the later messages of that due time join at its end, behind the ones
// left. Held due times keep every message pending; Stop's drops show the order.
TEST(MsgQueueTest, MessagesQueuedAfterAWithdrawalAtTheirDueTimeGoBehindTheOnesLeft)
{
    struct Case {
        const char *what;
        std::vector<int> withdrawn;  // positions among the three first queued
    };
    const Case cases[] = {
        {"head", {0}},         {"middle", {1}},    {"tail", {2}},
        {"middle and tail", {1, 2}}, {"head and tail", {0, 2}}, {"all", {0, 1, 2}},
    };
    constexpr uint64_t kHeld = ~uint64_t{0};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Journal journal;
        RecordingHandler first[] = {RecordingHandler("m0", &journal), RecordingHandler("m1", &journal),
                                    RecordingHandler("m2", &journal)};
        RecordingHandler later("later", &journal);
        RecordingHandler last("last", &journal);
        osal::MsgQueue queue;
        ASSERT_EQ(queue.Start("rejoin", kPriority), 0);
        for (RecordingHandler &h : first) {
            ASSERT_EQ(queue.QueueMsg(&h, kHeld), 0);
        }
        std::vector<std::string> want;
        std::vector<bool> gone(3, false);
        for (int w : c.withdrawn) {
            queue.RemoveMsg(&first[w]);
            want.push_back("m" + std::to_string(w) + ":finished");
            gone[w] = true;
        }
        ASSERT_EQ(queue.QueueMsg(&later, kHeld), 0);
        ASSERT_EQ(queue.QueueMsg(&last, kHeld), 0);
        queue.Stop();
        for (int i = 0; i < 3; i++) {
            if (!gone[i]) {
                want.push_back("m" + std::to_string(i) + ":finished");
            }
        }
        want.push_back("later:finished");
        want.push_back("last:finished");
        EXPECT_EQ(journal.Entries(), want);
        for (RecordingHandler &h : first) {
            EXPECT_EQ(h.finished.load(), 1);
        }
        EXPECT_EQ(later.finished.load(), 1) << "the message queued after the withdrawal was lost";
        EXPECT_EQ(last.finished.load(), 1);
    }
}

// --------------------------------------------------- Stop on its own worker

TEST(MsgQueueTest, StopFromHandleMsgStopsTheQueueAndALaterStopJoinsTheWorker)
{
    for (bool joinByDestructor : {false, true}) {
        SCOPED_TRACE(joinByDestructor ? "joined by the destructor" : "joined by Stop");
        Journal journal;
        LogCapture log;
        RecordingHandler pending("pending", &journal);
        auto queue = std::make_unique<osal::MsgQueue>();
        Event stopped;
        int workerTid = -1;
        RecordingHandler stopper("stopper", &journal, [&](RecordingHandler &) {
            workerTid = osal::GetTid();
            queue->Stop();
            journal.Add("stop:returns");
            EXPECT_EQ(queue->QueueMsg(&pending, 0), -38);
            stopped.Set();
        });
        ASSERT_EQ(queue->Start("selfstop", kPriority), 0);
        ASSERT_EQ(queue->QueueMsg(&pending, kFar), 0);
        ASSERT_EQ(queue->QueueMsg(&pending, kFar + 1), 0);
        ASSERT_EQ(queue->QueueMsg(&stopper, 0), 0);
        ASSERT_TRUE(stopped.Wait()) << "Stop on the worker did not return";
        const std::vector<std::string> want = {"stopper:handle", "pending:finished",
                                               "pending:finished", "stop:returns"};
        EXPECT_EQ(journal.Entries(), want);

        if (joinByDestructor) {
            queue.reset();
        } else {
            queue->Stop();
            EXPECT_EQ(queue->GetThreadId(), -1);
            // And the queue starts again.
            ASSERT_EQ(queue->Start("selfstop2", kPriority), 0);
            EXPECT_NE(Probe(*queue)->workerTid.load(), workerTid);
            queue->Stop();
        }
        EXPECT_FALSE(TaskExists(workerTid)) << "the worker still runs";
        EXPECT_EQ(pending.finished.load(), 2);
        EXPECT_EQ(pending.handled.Value(), 0);
        EXPECT_EQ(log.Count(kNotStarted), 1u);
        for (const osaltest::LogLine &line : log.Lines()) {
            EXPECT_EQ(line.text.find("not allowed to stop itself"), std::string::npos);
        }
    }
}

// After a Stop from HandleMsg the ended worker is still to be joined. A Start
// on another thread must join it (waiting for that HandleMsg) and run a new
// one; the worker itself cannot, and must not be told that it did.
TEST(MsgQueueTest, StartAfterAStopFromHandleMsgJoinsThatWorkerAndRunsANewOne)
{
    OSAL_EXPECT_IN_CHILD({
        Journal journal;
        LogCapture log;
        osal::MsgQueue queue;
        Event stopped;
        Event release;
        int startWhileRunning = -1;
        int idAfterStop = 0;
        int startOnWorker = 0;
        int workerTid = -1;
        RecordingHandler stopper("stopper", &journal, [&](RecordingHandler &) {
            workerTid = osal::GetTid();
            startWhileRunning = queue.Start("again", kPriority);  // runs: 0
            queue.Stop();
            idAfterStop = queue.GetThreadId();
            startOnWorker = queue.Start("again", kPriority);
            stopped.Set();
            EXPECT_TRUE(release.Wait());
            journal.Add("stopper:returns");
        });
        ASSERT_EQ(queue.Start("first", kPriority), 0);
        ASSERT_EQ(queue.QueueMsg(&stopper, 0), 0);
        ASSERT_TRUE(stopped.Wait());
        EXPECT_EQ(startWhileRunning, 0);
        EXPECT_EQ(log.Count("Start: MsgProcessor first is not stop, ignored!"), 1u);
        EXPECT_EQ(idAfterStop, -1);
        EXPECT_EQ(queue.GetThreadId(), -1);
        EXPECT_EQ(startOnWorker, -17);
        EXPECT_EQ(log.Count("Start:  Thread first is not stop, ignore!"), 1u);

        Call start([&] {
            EXPECT_EQ(queue.Start("second", kPriority), 0);
            journal.Add("start:returns");
        });
        std::this_thread::sleep_for(milliseconds(50));  // a window to watch, not an ordering
        journal.Add("release");
        release.Set();
        start.Finish("Start");
        const std::vector<std::string> want = {"stopper:handle", "release", "stopper:returns",
                                               "start:returns"};
        EXPECT_EQ(journal.Entries(), want);
        EXPECT_FALSE(TaskExists(workerTid)) << "the old worker was not joined";
        const int tid = Probe(queue)->workerTid.load();
        EXPECT_EQ(KernelName(tid), "second");
        EXPECT_EQ(queue.GetThreadId(), tid);
        queue.Stop();
        EXPECT_EQ(queue.GetThreadId(), -1);
    });
}

// A Start from HandleMsg while another thread's Stop joins its worker finds
// the worker still in place. It cannot start the worker that follows it, so
// it must not report success.
TEST(MsgQueueTest, StartFromHandleMsgWhileAStopJoinsItsWorkerIsRefused)
{
    OSAL_EXPECT_IN_CHILD({
        LogCapture log;
        osal::MsgQueue queue;
        RecordingHandler dummy("dummy");
        Event entered;
        std::atomic<int> startOnWorker{0};
        RecordingHandler starter("starter", nullptr, [&](RecordingHandler &) {
            entered.Set();
            // The Stop has begun once the queue refuses messages.
            EXPECT_TRUE(WaitUntil([&] { return queue.QueueMsg(&dummy, kFar) == -38; }));
            startOnWorker = queue.Start("inner", kPriority);
        });
        ASSERT_EQ(queue.Start("outer", kPriority), 0);
        ASSERT_EQ(queue.QueueMsg(&starter, 0), 0);
        ASSERT_TRUE(entered.Wait());
        Call stop([&] { queue.Stop(); });
        stop.Finish("Stop");
        EXPECT_EQ(startOnWorker.load(), -17);
        EXPECT_EQ(log.Count("Start:  Thread outer is not stop, ignore!"), 1u);
        EXPECT_EQ(queue.GetThreadId(), -1);
        EXPECT_EQ(queue.QueueMsg(&dummy, 0), -38);
        // And the queue starts again.
        ASSERT_EQ(queue.Start("after", kPriority), 0);
        EXPECT_EQ(KernelName(Probe(queue)->workerTid.load()), "after");
        queue.Stop();
    });
}

// Two threads race Start and Stop against handlers that stop and restart the
// queue from HandleMsg. One worker at a time: no two HandleMsg overlap. Every
// result true: a Start that gave 0 leaves a queue that takes messages, and a
// Start from HandleMsg after its own Stop gives -17.
TEST(MsgQueueTest, StartAndStopRacesKeepOneWorkerAndTruthfulResults)
{
    OSAL_EXPECT_IN_CHILD({
        osaltest::LogCapture log;  // refusals by the thousand
        osal::MsgQueue queue;
        std::atomic<int> inside{0};
        std::atomic<int> overlaps{0};
        std::atomic<int> wrongSelfStarts{0};
        std::atomic<int> selfStops{0};
        RecordingHandler token("token", nullptr, [&](RecordingHandler &self) {
            if (inside.fetch_add(1) != 0) {
                overlaps++;
            }
            if (self.handled.Value() % 5 == 4) {
                queue.Stop();
                selfStops++;
                if (queue.Start("inner", kPriority) != -17) {
                    wrongSelfStarts++;
                }
            } else {
                (void)queue.QueueMsg(&self, 0);  // -38 once a Stop has begun
            }
            std::this_thread::yield();
            inside--;
        });
        constexpr int kRounds = 150;
        std::atomic<bool> cycling{true};
        Call cycler([&] {
            for (int i = 0; i < kRounds; i++) {
                const long handled = token.handled.Value();
                ASSERT_EQ(queue.Start("cycler", kPriority), 0);
                // Nothing else stops the queue before its first delivery.
                ASSERT_EQ(queue.QueueMsg(&token, 0), 0) << "round " << i << ": Start said 0";
                ASSERT_TRUE(token.WaitHandled(handled + 1));
                queue.Stop();
            }
            cycling = false;
        });
        Call starter([&] {
            while (cycling.load()) {
                EXPECT_EQ(queue.Start("starter", kPriority), 0);
                EXPECT_NE(queue.GetThreadId(), 0);
                std::this_thread::yield();
            }
        });
        cycler.Finish("the cycler", milliseconds(60000));
        cycling = false;
        starter.Finish("the starter");
        queue.Stop();
        EXPECT_EQ(overlaps.load(), 0) << "two workers delivered at once";
        EXPECT_EQ(wrongSelfStarts.load(), 0) << "of " << selfStops.load() << " stops from HandleMsg";
        EXPECT_GT(selfStops.load(), 0);
    });
}

// Runs `fn` on a thread that the kernel gave `tid`, the id of a thread that
// has ended: makes threads one after another until one gets it, for at most
// a few rounds of pid_max and 40 s. False (with a line) when none got it.
bool RunOnAThreadWithTheId(int tid, const std::function<void()> &fn)
{
    constexpr int kMaxThreads = 4 * 32768;
    const auto deadline = std::chrono::steady_clock::now() + seconds(40);
    bool reused = false;
    for (int i = 0; i < kMaxThreads && !reused && std::chrono::steady_clock::now() < deadline; i++) {
        std::thread([&] {
            if (osal::GetTid() == tid) {
                reused = true;
                fn();
            }
        }).join();
    }
    if (!reused) {
        std::fprintf(stderr, "the kernel did not give id %d again: nothing shown\n", tid);
    }
    return reused;
}

// Kernel thread ids come back once their thread has ended; an unjoined
// thread's handle does not. A thread that got the ended worker's id is not
// that worker: its Start must join the worker and run a new one.
TEST(MsgQueueTest, AThreadWithTheEndedWorkersKernelIdIsNotTakenForTheWorker)
{
    if (osaltest::RunningOnValgrind()) {
        GTEST_SKIP() << "a full round of kernel thread ids takes too long under valgrind";
    }
    OSAL_EXPECT_IN_CHILD({
        osal::MsgQueue queue;
        std::atomic<int> workerTid{-1};
        RecordingHandler stopper("stopper", nullptr, [&](RecordingHandler &) {
            workerTid = osal::GetTid();
            queue.Stop();
        });
        ASSERT_EQ(queue.Start("ended", kPriority), 0);
        ASSERT_EQ(queue.QueueMsg(&stopper, 0), 0);
        ASSERT_TRUE(stopper.WaitHandled(1));
        ASSERT_TRUE(WaitUntil([&] { return !TaskExists(workerTid.load()); }));

        int result = 0;
        if (!RunOnAThreadWithTheId(workerTid.load(),
                                   [&] { result = queue.Start("reused", kPriority); })) {
            return;
        }
        EXPECT_EQ(result, 0);
        const int tid = Probe(queue)->workerTid.load();
        EXPECT_EQ(KernelName(tid), "reused");
        queue.Stop();
    });
}

// Nor is it taken for the worker by Stop: that Stop joins the ended worker
// and gives its thread object back, so a Stop after it has nothing to free.
TEST(MsgQueueTest, StopOnAThreadWithTheEndedWorkersKernelIdJoinsAndFreesTheWorker)
{
    OSAL_REQUIRE_ALLOC_FAULTS();  // the blocks held are counted by the test's malloc
    if (osaltest::RunningOnValgrind()) {
        GTEST_SKIP() << "a full round of kernel thread ids takes too long under valgrind";
    }
    OSAL_EXPECT_IN_CHILD({
        osal::MsgQueue queue;
        std::atomic<int> workerTid{-1};
        RecordingHandler stopper("stopper", nullptr, [&](RecordingHandler &) {
            workerTid = osal::GetTid();
            queue.Stop();
        });
        ASSERT_EQ(queue.Start("ended", kPriority), 0);
        ASSERT_EQ(queue.QueueMsg(&stopper, 0), 0);
        ASSERT_TRUE(stopper.WaitHandled(1));
        ASSERT_TRUE(WaitUntil([&] { return !TaskExists(workerTid.load()); }));

        if (!RunOnAThreadWithTheId(workerTid.load(), [&] { queue.Stop(); })) {
            return;
        }
        EXPECT_EQ(queue.GetThreadId(), -1);
        const long live = osaltest::LiveAllocations();
        queue.Stop();
        EXPECT_EQ(osaltest::LiveAllocations(), live)
            << "the second Stop freed the worker: the first took its thread for the worker";
        // And the queue starts again.
        ASSERT_EQ(queue.Start("after", kPriority), 0);
        EXPECT_EQ(KernelName(Probe(queue)->workerTid.load()), "after");
        queue.Stop();
    });
}

// Destroyed from its own HandleMsg, the queue drops every pending message
// with one NotifyFinished each; the worker ends when that HandleMsg returns,
// touching nothing of the queue, and leaves nothing behind (the sanitizers'
// builds check the leaks at the child's exit).
TEST(MsgQueueTest, DestroyingTheQueueFromItsOwnHandleMsgDropsThePendingAndEndsTheWorker)
{
    for (bool stopFirst : {false, true}) {
        SCOPED_TRACE(stopFirst ? "after a Stop from the same HandleMsg" : "running");
        OSAL_EXPECT_IN_CHILD({
            Journal journal;
            RecordingHandler pending("pending", &journal);
            auto queue = std::make_unique<osal::MsgQueue>();
            Event destroyed;
            std::atomic<int> workerTid{-1};
            RecordingHandler destroyer("destroyer", &journal, [&](RecordingHandler &) {
                workerTid = osal::GetTid();
                if (stopFirst) {
                    queue->Stop();
                }
                queue.reset();
                journal.Add("destroyed");
                destroyed.Set();
            });
            ASSERT_EQ(queue->Start("doomed", kPriority), 0);
            ASSERT_EQ(queue->QueueMsg(&pending, kFar + kDueGap), 0);
            ASSERT_EQ(queue->QueueMsg(&pending, kFar), 0);
            ASSERT_EQ(queue->QueueMsg(&destroyer, 0), 0);
            ASSERT_TRUE(destroyed.Wait());
            ASSERT_TRUE(destroyer.WaitHandled(1));  // its last touch of itself
            ASSERT_TRUE(WaitUntil([&] { return !TaskExists(workerTid.load()); }))
                << "the worker still runs";
            const std::vector<std::string> want = {"destroyer:handle", "pending:finished",
                                                   "pending:finished", "destroyed"};
            EXPECT_EQ(journal.Entries(), want);
            EXPECT_EQ(pending.handled.Value(), 0);
        });
    }
}

// ------------------------------------------------------- lack of memory

// QueueMsg without memory: msg_queue_memory_test.cpp, where the array cannot grow.

TEST(MsgQueueTest, StartWithoutMemoryReturnsMinus12AndLeavesTheQueueStopped)
{
    OSAL_REQUIRE_ALLOC_FAULTS();
    RecordingHandler handler("h");
    osal::MsgQueue queue;
    LogCapture log;
    // The first allocation is the worker object itself: -12 and no line.
    osaltest::FailAllocationAt(1);
    EXPECT_EQ(queue.Start("nomem", kPriority), -12);
    EXPECT_TRUE(osaltest::AllocationFaultHit());
    osaltest::FailAllocationAt(0);
    EXPECT_TRUE(log.Lines().empty());
    // So is the copy of a name too long to be stored inline.
    const std::string longName(64, 'n');
    osaltest::FailAllocationAt(1);
    EXPECT_EQ(queue.Start(longName, kPriority), -12);
    EXPECT_TRUE(osaltest::AllocationFaultHit());
    osaltest::FailAllocationAt(0);

    // Any later allocation of the start fails it the same way.
    for (long n = 1; n < 20; n++) {
        SCOPED_TRACE(testing::Message() << "allocation " << n);
        osaltest::FailAllocationAt(n);
        const int r = queue.Start("nomem", kPriority);
        const bool hit = osaltest::AllocationFaultHit();
        osaltest::FailAllocationAt(0);
        if (!hit) {
            EXPECT_EQ(r, 0);
            break;
        }
        EXPECT_EQ(r, -12);
        EXPECT_EQ(queue.GetThreadId(), -1);
        EXPECT_EQ(queue.QueueMsg(&handler, 0), -38);
    }
    EXPECT_EQ(Probe(queue)->handled.Value(), 1);
    queue.Stop();
}

// A QueueMsg refused for lack of memory gives back whatever it took for the
// message: however often the queue refuses, it holds the blocks it held and
// has room for as many messages as before. Messages of the held due time
// need no new entry of their own; a few of them first move the point where
// the memory runs out for the messages due at times of their own.
TEST(MsgQueueTest, RefusedQueueMsgsLeaveTheQueuesMemoryWhereItWas)
{
    OSAL_REQUIRE_ALLOC_FAULTS();
    constexpr uint64_t kHeld = ~uint64_t{0};
    constexpr int kRefusals = 200;
    constexpr int kMaxMessages = 200000;
    for (int heldFirst : {1, 2, 3, 4}) {
        SCOPED_TRACE(testing::Message() << heldFirst << " held first");
        RecordingHandler filler("filler");
        RecordingHandler refused("refused");
        RecordingHandler spare("spare");
        osal::MsgQueue queue;
        ASSERT_EQ(queue.Start("refusals", kPriority), 0);
        Probe(queue);  // the worker's and the runtime's first allocations
        for (int i = 0; i < heldFirst; i++) {
            ASSERT_EQ(queue.QueueMsg(&filler, kHeld), 0);
        }
        // QueueMsg with every allocation refused: true when it was refused.
        auto refusedFor = [&](osal::IMsgHandler *handler, uint64_t delay) {
            osaltest::FailAllocationAt(1);
            const int r = queue.QueueMsg(handler, delay);
            const bool hit = osaltest::AllocationFaultHit();
            osaltest::FailAllocationAt(0);
            EXPECT_EQ(r, hit ? -12 : 0);
            return hit;
        };
        // Fills the queue up to the point where a message needs new memory.
        int filled = 0;
        while (!refusedFor(&filler, kFar + static_cast<uint64_t>(filled))) {
            ASSERT_LT(++filled, kMaxMessages) << "the queue never needed memory";
        }
        // The room left: the held messages that still fit in the memory held.
        auto room = [&] {
            int n = 0;
            while (n < kMaxMessages && !refusedFor(&spare, kHeld)) {
                n++;
            }
            queue.RemoveMsg(&spare);
            return n;
        };
        const int roomBefore = room();
        const long live = osaltest::LiveAllocations();
        for (int i = 0; i < kRefusals; i++) {
            ASSERT_TRUE(refusedFor(&refused, kFar + kDueGap + static_cast<uint64_t>(i)))
                << "refusal " << i << " found memory";
        }
        EXPECT_EQ(osaltest::LiveAllocations(), live) << "the refused messages left blocks";
        EXPECT_EQ(room(), roomBefore) << "the refused messages took room";
        queue.Stop();
        EXPECT_EQ(refused.finished.load(), 0) << "a refused message was queued";
        EXPECT_EQ(filler.finished.load(), heldFirst + filled);
        EXPECT_EQ(spare.finished.load(), 2 * roomBefore);
    }
}

}  // namespace
