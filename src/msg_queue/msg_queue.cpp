// SPDX-License-Identifier: Apache-2.0
#include "osal/msg_queue.h"

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <list>
#include <map>
#include <mutex>
#include <new>
#include <utility>

#include "common/results.h"
#include "log/log.h"
#include "msg_queue/msg_queue_internal.h"
#include "msg_queue/pending_set.h"
#include "msg_queue/queue_observe.h"

// The queue's lifecycle (MsgQueue::State). Each transition is made in one
// place, named on the right:
//
//   from               event                                  to                 where
//   kStopped           Start, once its worker has started     kRunning           Start
//   kRunning           Stop or destruction on the worker      kStoppedByWorker   StopOnWorkerLocked
//                      (from HandleMsg)
//   kRunning,          Stop on another thread, or Start on    kJoining           JoinWorker
//   kStoppedByWorker   another thread (kStoppedByWorker only)
//   kJoining           the joining call has joined the worker kStopped           JoinWorker
//   kStoppedByWorker   destruction on the worker: the worker  kStopped           ~MsgQueue
//                      takes its thread object along
//
// The queue holds its worker thread object (mThread) in every state but
// kStopped. Messages are taken in kRunning only, and the worker ends at its
// first look at any other state. A Start or Stop on another thread that
// meets kJoining waits on the core's condition until it is over; on the
// worker itself Stop only stops (the worker cannot join itself) and Start
// is refused by the worker's Thread (-17).

namespace osal {
namespace internal {

class StuckWatch;

// What a queue keeps beside the fields of its public class: made with the
// queue (so that its figures can be read, and its refusals counted, without
// the lock), destroyed with it. Used under the queue lock, but for what says
// otherwise.
class QueueCore {
public:
    PendingSet pending;
    RtCond cond;  // the worker sleeps here; Start and Stop wait here while another joins
    // A steady-clock reading (ns) that the worker has taken or that its timed
    // wait has reached: whatever is due by then is due now, with no reading.
    uint64_t knownNow = 0;

    QueueStats stats;                   // read by any thread, without the lock
    std::atomic<uint64_t> lateNs{0};    // 0: no late-delivery lines; set by any thread
    std::atomic<uint64_t> handleNs{0};  // 0: no slow-HandleMsg lines; set by any thread
    SlowLineLimit slowLines;            // the worker's
    uint32_t untimed = 0;               // the worker's: deliveries since the last one timed
    // The queue's name as its last Start gave it, for lines and traces. Start
    // writes it under the queue lock while the queue has no worker; the worker
    // reads it unlocked, the watch under the queue lock.
    char name[32] = "Unknown";
    std::atomic<bool> watching{false};  // whether the worker marks its deliveries
    // Whether anything but the counts is on (a threshold, the watch): set by
    // SetTelling, read by the worker once per delivery.
    std::atomic<bool> telling{false};
    void SetTelling()
    {
        telling.store(lateNs.load() != 0 || handleNs.load() != 0 || watching.load());
    }
    DeliveryMark delivery;              // written by the worker, read by the watch
    std::unique_ptr<StuckWatch> watch;  // guarded by the queue lock
};

// A queue's stuck-handler watch: wakes every quarter of its limit and
// reports, once per delivery, a HandleMsg that has run the limit or longer.
// Takes its own lock while it waits and the queue lock while it looks.
class StuckWatch : public Thread {
public:
    StuckWatch(RtMutex &queueLock, const QueueCore &core, uint64_t limitNs)
        : mQueueLock(queueLock), mCore(core), mLimitNs(limitNs)
    {
    }
    ~StuckWatch() override = default;
    StuckWatch(const StuckWatch &) = delete;
    StuckWatch &operator=(const StuckWatch &) = delete;
    StuckWatch(StuckWatch &&) = delete;
    StuckWatch &operator=(StuckWatch &&) = delete;

    void SetLimit(uint64_t limitNs) OSAL_EXCLUDES(mMutex);
    // Ends the watch and joins it. Not with the queue lock held.
    void End() OSAL_EXCLUDES(mMutex, mQueueLock);

protected:
    bool Run() override OSAL_EXCLUDES(mMutex);

private:
    void Look(uint64_t limitNs) OSAL_EXCLUDES(mQueueLock);

    RtMutex &mQueueLock;
    const QueueCore &mCore;
    RtMutex mMutex;
    RtCond mCond;  // with mMutex: the watch's wait
    uint64_t mLimitNs OSAL_GUARDED_BY(mMutex);
    bool mEnd OSAL_GUARDED_BY(mMutex) = false;
    uint64_t mReported = 0;    // the watch's own: the delivery last reported
};


}  // namespace internal

// The queue's worker: each call of Run is one step of the owner's
// MsgProcessor.
class OSAL_HIDDEN MsgQueue::MsgQueueThread : public Thread {
public:
    explicit MsgQueueThread(MsgQueue *owner) : mOwner(owner) {}
    ~MsgQueueThread() override = default;
    MsgQueueThread(const MsgQueueThread &) = delete;
    MsgQueueThread &operator=(const MsgQueueThread &) = delete;
    MsgQueueThread(MsgQueueThread &&) = delete;
    MsgQueueThread &operator=(MsgQueueThread &&) = delete;

protected:
    bool Run() override { return mOwner->MsgProcessor(); }

private:
    MsgQueue *mOwner;  // not owned
};

namespace {
constexpr const char *kTag = "MsgQueue";

// The steady clock's reading in nanoseconds.
uint64_t SteadyNowNs()
{
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                     std::chrono::steady_clock::now().time_since_epoch())
                                     .count());
}

void NotifyDropped(IMsgHandler *handler)
{
    handler->NotifyFinished();
}

// The queue whose HandleMsg the calling thread runs or last ran, set by the
// worker before each delivery. A thread is a queue's worker if it serves that
// queue and the queue has a worker: the queue's earlier workers have all been
// joined, and a thread that was given an ended worker's kernel thread id has
// never served it. Cleared by a queue destroyed from its own HandleMsg.
thread_local const MsgQueue *tServing = nullptr;

// The thread object of a worker whose queue was destroyed from its own
// HandleMsg: owned by that worker from then on, destroyed when it exits.
thread_local std::unique_ptr<Thread> tEndingWorker;

// The members of 0.1.0 whose room the queue's core takes now, and the whole
// queue as 0.1.0 laid it out.
struct Room010 {
    std::condition_variable cond;
    std::map<uint64_t, std::list<MsgQueue::MsgItem>> msgMap;
};
struct Queue010 {
    virtual ~Queue010() = default;
    std::string name;
    std::unique_ptr<Thread> thread;
    bool stopped;
    std::mutex mutex;
    Room010 room;
};
}  // namespace

IMsgHandler::~IMsgHandler() = default;

MsgHandlerBase::MsgHandlerBase() : mFinished(false) {}

MsgHandlerBase::~MsgHandlerBase() = default;

void MsgHandlerBase::Wait()
{
    internal::RtLock lock(mMutex);
    while (!mFinished) {
        mCond.Wait(mMutex);
    }
}

void MsgHandlerBase::NotifyFinished()
{
    internal::RtLock lock(mMutex);
    mFinished = true;
    mCond.NotifyAll(mMutex);
}

void internal::StuckWatch::SetLimit(uint64_t limitNs)
{
    internal::RtLock lock(mMutex);
    mLimitNs = limitNs;
    mCond.NotifyAll(mMutex);
}

void internal::StuckWatch::End()
{
    {
        internal::RtLock lock(mMutex);
        mEnd = true;
        mCond.NotifyAll(mMutex);
    }
    Stop();
}

bool internal::StuckWatch::Run()
{
    uint64_t limitNs;
    {
        internal::RtLock lock(mMutex);
        limitNs = mLimitNs;
        const uint64_t period = limitNs / 4 != 0 ? limitNs / 4 : 1;
        const uint64_t until = DueTime(SteadyNowNs(), period);
        while (!mEnd && limitNs == mLimitNs && !mCond.WaitUntil(mMutex, MonotonicDeadline(until))) {
        }
        if (mEnd) {
            return false;
        }
        limitNs = mLimitNs;
    }
    Look(limitNs);
    return true;
}

void internal::StuckWatch::Look(uint64_t limitNs)
{
    internal::RtLock lock(mQueueLock);  // for the queue's name
    DeliveryMark::Figures f{};
    if (!mCore.delivery.Read(f) || (f.seq & 1u) == 0 || f.seq == mReported) {
        return;  // idle, changing, or told already; the next look sees it
    }
    const uint64_t now = SteadyNowNs();
    if (now < f.startNs || now - f.startNs < limitNs) {
        return;
    }
    mReported = f.seq;
    OSAL_LOGE(kTag, "%s: queue %s, handler %p has been in HandleMsg for %llu us (due at %llu ns)",
              "MsgProcessor", mCore.name, f.handler,
              static_cast<unsigned long long>((now - f.startNs) / 1000u),
              static_cast<unsigned long long>(f.dueNs));
}

namespace internal {
namespace {

// What the worker keeps of a delivery between its start and its end.
struct DeliveryToken {
    uint64_t startNs;
    bool timed;   // its end is to be read and counted
    bool marked;  // the watch was told it began
    bool traced;  // its slice was begun
};

// A late or slow message's line, within the queue's rate limit. The worker's.
void SlowLine(QueueCore &core, uint64_t nowNs, const char *what, const void *handler, uint64_t dueNs,
              uint64_t us)
{
    uint64_t suppressed = 0;
    const bool admitted = core.slowLines.Admit(nowNs, &suppressed);
    if (suppressed != 0) {
        OSAL_LOGW(kTag, "%s: queue %s, %llu more late or slow messages left out of the log",
                  "MsgProcessor", core.name, static_cast<unsigned long long>(suppressed));
    }
    if (!admitted) {
        return;
    }
    if (what == nullptr) {
        OSAL_LOGW(kTag, "%s: queue %s, handler %p due at %llu ns delivered %llu us late",
                  "MsgProcessor", core.name, handler, static_cast<unsigned long long>(dueNs),
                  static_cast<unsigned long long>(us));
    } else {
        OSAL_LOGW(kTag, "%s: queue %s, handler %p due at %llu ns ran HandleMsg for %llu us",
                  "MsgProcessor", core.name, handler, static_cast<unsigned long long>(dueNs),
                  static_cast<unsigned long long>(us));
    }
}

// Counts and tells the start of a delivery, just before its HandleMsg.
// `nowNs` is the worker's latest clock reading (QueueCore::knownNow): taken
// after the previous HandleMsg, after a wait, or when the head was not yet
// known to be due. Reading the clock afresh here would cost every delivery
// a reading; lateness is measured against it instead, a reading at most a
// lock hand-off old when the worker is busy.
DeliveryToken BeginDelivery(QueueCore &core, const IMsgHandler *handler, uint64_t dueNs,
                            uint64_t pending, uint64_t nowNs)
{
    DeliveryToken token{nowNs, false, false, false};
    // The head is taken once it is due by this reading: dueNs <= nowNs.
    const uint64_t late = nowNs - dueNs;
    if (!core.telling.load(std::memory_order_relaxed) && !TraceOn()) {
        // Nothing to tell: counting alone, with one delivery in kTimedEvery timed.
        if (kCounting) {
            core.stats.delivered.Bump();
            core.stats.lateness[DurationBucket(late)].Bump();
            if (++core.untimed == kTimedEvery) {
                core.untimed = 0;
                token.timed = true;
            }
        }
        return token;
    }
    token.timed = true;
    const uint64_t lateLimit = core.lateNs.load(std::memory_order_relaxed);
    core.stats.delivered.Bump();
    core.stats.lateness[DurationBucket(late)].Bump();
    if (lateLimit != 0 && late >= lateLimit) {
        SlowLine(core, token.startNs, nullptr, handler, dueNs, late / 1000u);
    }
    if (core.watching.load(std::memory_order_relaxed)) {
        core.delivery.Begin(handler, dueNs, token.startNs);
        token.marked = true;
    }
    if (TraceOn()) {
        const int pid = static_cast<int>(getpid());
        char line[96];
        TraceWrite(line, FormatTraceCounter(line, sizeof(line), pid, core.name, pending));
        TraceWrite(line, FormatTraceBegin(line, sizeof(line), pid, core.name, handler, late));
        token.traced = true;
    }
    return token;
}

void EndTrace(const DeliveryToken &token)
{
    if (token.traced) {
        char line[32];
        TraceWrite(line, FormatTraceEnd(line, sizeof(line), static_cast<int>(getpid())));
    }
}

// Counts and tells the end of a delivery, just after its HandleMsg.
void EndDelivery(QueueCore &core, const IMsgHandler *handler, uint64_t dueNs, const DeliveryToken &token)
{
    if (!token.timed) {
        return;  // neither marked nor traced either
    }
    EndTrace(token);
    if (token.marked) {
        core.delivery.End();
    }
    // The worker's own field, read and written by it alone: the next step
    // looks at the head with this reading, and needs none of its own for a
    // message already due by then.
    const uint64_t endNs = SteadyNowNs();
    core.knownNow = endNs;
    const uint64_t ran = endNs - token.startNs;
    core.stats.handleTime[DurationBucket(ran)].Bump();
    const uint64_t handleLimit = core.handleNs.load(std::memory_order_relaxed);
    if (handleLimit != 0 && ran >= handleLimit) {
        SlowLine(core, endNs, "ran", handler, dueNs, ran / 1000u);
    }
}

}  // namespace
}  // namespace internal

MsgQueue::MsgQueue() : mName("Unknown"), mState(State::kStopped), mReserved{}
{
    // The core takes the room of 0.1.0's condition variable and map, with
    // libstdc++ and libc++ alike: the queue's size and layout stay.
    static_assert(sizeof(Room010) == kRoomBytes, "the room of 0.1.0's condition variable and map");
    static_assert(alignof(Room010) == alignof(std::unique_ptr<internal::QueueCore>), "and their alignment");
    // Two types meant to be of one size: not a redundant comparison.
    static_assert(sizeof(MsgQueue) == sizeof(Queue010), "the size of 0.1.0's queue");  // NOLINT(misc-redundant-expression)
    static_assert(alignof(MsgQueue) == alignof(Queue010), "and its alignment");  // NOLINT(misc-redundant-expression)
    // Made here, never replaced: its figures are read without the lock. A
    // queue without it refuses to start (-12).
    mCore.reset(new (std::nothrow) internal::QueueCore);
}

MsgQueue::~MsgQueue()
{
    bool fromOwnHandleMsg = false;
    std::unique_ptr<internal::StuckWatch> watch;
    {
        internal::RtLock lock(mMutex);
        if (mCore != nullptr) {
            watch = std::move(mCore->watch);
            mCore->watching.store(false, std::memory_order_relaxed);
            mCore->SetTelling();
        }
        if (OnOwnWorkerLocked()) {
            // Destroyed from HandleMsg on its own worker, which cannot wait
            // for itself: the queue stops and drops what is pending, and the
            // worker ends after this HandleMsg without touching the queue (it
            // finds tServing cleared). Its thread object goes with it: the
            // worker destroys it at its exit.
            StopOnWorkerLocked();
            tServing = nullptr;
            tEndingWorker = std::move(mThread);
            mState = State::kStopped;
            fromOwnHandleMsg = true;
        }
    }
    if (watch != nullptr) {
        watch->End();  // without the queue lock: the watch takes it to look
    }
    if (!fromOwnHandleMsg) {
        Stop();
    }
}

bool MsgQueue::OnOwnWorkerLocked() const
{
    return mState != State::kStopped && tServing == this;
}

void MsgQueue::StopOnWorkerLocked()
{
    if (mState == State::kRunning) {
        mState = State::kStoppedByWorker;
    }
    // (Also while another thread's Stop joins this worker: what it would drop
    // once joined goes now.)
    DropAllLocked();
}

std::unique_ptr<MsgQueue::MsgQueueThread> MsgQueue::JoinWorker()
{
    // The worker stays in mThread while it is joined, so that Start and Stop
    // on other threads see it and wait instead of adding a second worker or
    // joining this one twice.
    mState = State::kJoining;
    mCore->cond.NotifyAll(mMutex);  // the worker ends at its next look
    MsgQueueThread *joined = mThread.get();
    // The caller's lock is let go and taken again here: it holds it again
    // when this returns.
    mMutex.Unlock();
    joined->Stop();  // without the queue lock: a running HandleMsg may need it
    mMutex.Lock();
    mState = State::kStopped;
    mCore->cond.NotifyAll(mMutex);  // for the Start and Stop calls that waited
    return std::move(mThread);
}

int MsgQueue::Start(const std::string &name, Thread::Priority priority)
{
    std::unique_ptr<MsgQueueThread> ended;  // destroyed after the lock is released
    internal::RtLock lock(mMutex);
    if (OnOwnWorkerLocked() && mState != State::kRunning) {
        // Stopped while this HandleMsg runs (by itself, or by a Stop on
        // another thread that is joining it): the worker cannot join itself,
        // so it cannot start its successor. Its Thread still has it: -17.
        return mThread->Start(name, priority);
    }
    // A Stop (or Start) on another thread is joining the worker: start after
    // it, so that the old worker's last HandleMsg and the new worker's first
    // never overlap.
    while (mState == State::kJoining) {
        mCore->cond.Wait(mMutex);
    }
    if (mState == State::kRunning) {
        OSAL_LOGI(kTag, "%s: MsgProcessor %s is not stop, ignored!", "Start", mName.c_str());
        return internal::kResultOk;
    }
    if (mState == State::kStoppedByWorker) {
        // Nothing is pending: the Stop on the worker dropped it all, and the
        // queue has taken nothing since.
        ended = JoinWorker();
    }
    // std::string reports a lack of memory only by throwing.
    try {
        mName = name;
    } catch (const std::bad_alloc &) {
        return internal::kResultNoMemory;
    }
    if (mCore == nullptr) {
        return internal::kResultNoMemory;
    }
    mThread.reset(new (std::nothrow) MsgQueueThread(this));
    if (mThread == nullptr) {
        return internal::kResultNoMemory;
    }
    // No worker runs now: the new one reads the name from here unlocked.
    std::strncpy(mCore->name, mName.c_str(), sizeof(mCore->name) - 1);
    mCore->name[sizeof(mCore->name) - 1] = '\0';
    // Holding the queue lock across Thread::Start makes the worker's first
    // step wait until this call has returned.
    const int r = mThread->Start(name, priority);
    if (r != internal::kResultOk) {
        mThread.reset();  // no worker was created: nothing to join
        return r;
    }
    mState = State::kRunning;
    return internal::kResultOk;
}

void MsgQueue::Stop()
{
    std::unique_ptr<MsgQueueThread> worker;  // destroyed after the lock is released
    internal::RtLock lock(mMutex);
    if (OnOwnWorkerLocked()) {
        // From inside HandleMsg: the worker cannot wait for itself, and its
        // thread object must outlive it. Its next step ends it; the next
        // Start or Stop on another thread (or the destructor) joins it.
        StopOnWorkerLocked();
        return;
    }
    // Another Stop or Start is joining the worker: wait until it is done.
    while (mState == State::kJoining) {
        mCore->cond.Wait(mMutex);
    }
    if (mState != State::kStopped) {
        worker = JoinWorker();
    }
    if (mCore != nullptr) {
        DropAllLocked();
    }
}

void MsgQueue::DropAllLocked()
{
    internal::QueueCore &core = *mCore;
    core.stats.dropped.BumpBy(core.pending.Size());
    core.pending.DropAll(NotifyDropped);
    core.stats.SetPending(0);
}

int MsgQueue::QueueMsg(IMsgHandler *handler, uint64_t delay)
{
    if (handler == nullptr) {
        if (mCore != nullptr) {
            mCore->stats.refusedNoSys.Add(1);  // no lock: any number of callers at once
        }
        return internal::kResultNoSys;
    }
    internal::RtLock lock(mMutex);
    if (mState != State::kRunning) {
        OSAL_LOGE(kTag, "%s: QueueMsg thread not start!", "QueueMsg");
        if (mCore != nullptr) {
            mCore->stats.refusedNoSys.Add(1);
        }
        return internal::kResultNoSys;
    }
    internal::QueueCore &core = *mCore;  // a started queue has its core
    const uint64_t due = internal::DueTime(SteadyNowNs(), delay);
    if (!core.pending.Push(due, handler)) {
        core.stats.refusedNoMem.Bump();
        return internal::kResultNoMemory;
    }
    core.stats.queued.Bump();
    core.stats.SetPending(core.pending.Size());
    // At the head, alone or behind messages of the same due time: the
    // worker may sleep until a later one.
    if (core.pending.HeadDue() == due) {
        core.cond.NotifyAll(mMutex);
    }
    return internal::kResultOk;
}

void MsgQueue::RemoveMsg(IMsgHandler *handler)
{
    if (handler == nullptr) {
        return;
    }
    internal::RtLock lock(mMutex);
    if (mCore != nullptr) {
        internal::QueueCore &core = *mCore;
        const size_t before = core.pending.Size();
        core.pending.RemoveAll(handler, NotifyDropped);
        core.stats.removed.BumpBy(before - core.pending.Size());
        core.stats.SetPending(core.pending.Size());
    }
}

bool MsgQueue::MsgProcessor()
{
    internal::RtLock lock(mMutex);
    internal::QueueCore &core = *mCore;  // a started queue has its core
    // Waits until the head is due, looking at the queue afresh after every
    // wait, without giving the lock up in between: the step takes it once.
    uint64_t due;
    for (;;) {
        while (core.pending.Empty() && mState == State::kRunning) {
            core.cond.Wait(mMutex);
        }
        if (mState != State::kRunning) {
            return false;  // the Stop that ended the run drops what is left
        }
        due = core.pending.HeadDue();
        if (due <= core.knownNow) {
            break;
        }
        if (due == internal::kNeverDue) {
            core.cond.Wait(mMutex);  // never due by time: sleep until the queue changes
            continue;
        }
        core.knownNow = SteadyNowNs();
        if (due <= core.knownNow) {
            break;
        }
        // Until the head is due, or the queue changes. A wait that ran to
        // its end saw the clock reach that due time.
        // A due time is a steady_clock reading, which is CLOCK_MONOTONIC's with
        // the C++ libraries of Linux: it makes the deadline with no reading.
        if (core.cond.WaitUntil(mMutex, internal::MonotonicDeadline(due))) {
            // Counting reads the clock here, so that lateness shows how late
            // the worker woke; the reading is then the next step's too.
            core.knownNow = internal::kCounting ? SteadyNowNs() : due;
        }
    }
    IMsgHandler *const handler = core.pending.PopHead().handler;
    const size_t pending = core.pending.Size();
    if (internal::kCounting) {
        core.stats.pending.store(pending, std::memory_order_relaxed);  // fewer: no new peak
    }
    const uint64_t now = core.knownNow;
    lock.Unlock();
    const internal::DeliveryToken token = internal::BeginDelivery(core, handler, due, pending, now);
    tServing = this;
    const MsgItem item{handler, 0};
    item.handler->HandleMsg(item.param);
    // Cleared if HandleMsg destroyed the queue: then nothing of it may be
    // touched any more, and the worker ends.
    if (tServing != this) {
        internal::EndTrace(token);
        return false;
    }
    internal::EndDelivery(core, handler, due, token);
    return true;
}

void MsgQueue::GetStats(MsgQueueStats &stats) const
{
    if (mCore == nullptr) {
        stats = MsgQueueStats{};
        return;
    }
    mCore->stats.Read(stats);
}

void MsgQueue::ResetStats()
{
    if (mCore != nullptr) {
        mCore->stats.Reset();
    }
}

void MsgQueue::SetSlowThresholds(uint64_t lateNs, uint64_t handleNs)
{
    if (mCore != nullptr) {
        mCore->lateNs.store(lateNs, std::memory_order_relaxed);
        mCore->handleNs.store(handleNs, std::memory_order_relaxed);
        mCore->SetTelling();
    }
}

int MsgQueue::WatchStuckHandlers(uint64_t limitNs, Thread::Priority priority)
{
    std::unique_ptr<internal::StuckWatch> ended;
    internal::RtLock lock(mMutex);
    if (mCore == nullptr) {
        return internal::kResultNoMemory;
    }
    internal::QueueCore &core = *mCore;
    if (limitNs == 0) {
        core.watching.store(false, std::memory_order_relaxed);
        core.SetTelling();
        ended = std::move(core.watch);
        lock.Unlock();
        if (ended != nullptr) {
            ended->End();  // without the queue lock: the watch takes it to look
        }
        return internal::kResultOk;
    }
    if (core.watch != nullptr) {
        core.watch->SetLimit(limitNs);
        return internal::kResultOk;
    }
    core.watch.reset(new (std::nothrow) internal::StuckWatch(mMutex, core, limitNs));
    if (core.watch == nullptr) {
        return internal::kResultNoMemory;
    }
    core.watching.store(true, std::memory_order_relaxed);
    core.SetTelling();
    int r = internal::kResultNoMemory;
    try {
        r = core.watch->Start(std::string(core.name), priority);
    } catch (const std::bad_alloc &) {
    }
    if (r != internal::kResultOk) {
        core.watching.store(false, std::memory_order_relaxed);
        core.SetTelling();
        core.watch.reset();  // no thread was created: nothing to join
        return internal::kResultNoMemory;
    }
    return internal::kResultOk;
}

int MsgQueue::SetTraceFd(int fd)
{
    return internal::TraceSetFd(fd);
}

int MsgQueue::GetThreadId()
{
    internal::RtLock lock(mMutex);
    // A stopped queue has no worker of its own, even while its last one ends.
    return mState == State::kRunning ? mThread->GetId() : -1;
}

}  // namespace osal
