// SPDX-License-Identifier: Apache-2.0
#include "osal/msg_queue.h"

#include <pthread.h>
#include <time.h>

#include <cerrno>
#include <chrono>
#include <list>
#include <map>
#include <new>
#include <utility>

#include "common/results.h"
#include "log/log.h"
#include "msg_queue/msg_queue_internal.h"
#include "msg_queue/pending_set.h"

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

// A condition variable whose timed waits are measured on CLOCK_MONOTONIC with
// every C and C++ library, so that setting the wall clock neither delays nor
// hastens a delivery. Waits with the lock's std::mutex.
class SteadyCond {
public:
    SteadyCond();
    ~SteadyCond();
    SteadyCond(const SteadyCond &) = delete;
    SteadyCond &operator=(const SteadyCond &) = delete;
    SteadyCond(SteadyCond &&) = delete;
    SteadyCond &operator=(SteadyCond &&) = delete;

    void NotifyAll();
    void Wait(std::unique_lock<std::mutex> &lock);
    // Returns once CLOCK_MONOTONIC has reached `dueNs` nanoseconds (true), or
    // earlier on a notification or spuriously (false); any `dueNs` is valid.
    bool WaitUntil(std::unique_lock<std::mutex> &lock, uint64_t dueNs);

private:
    pthread_cond_t mCond;  // bound to CLOCK_MONOTONIC
};

// What a queue keeps beside the fields of its public class: made by its first
// Start, destroyed with it. Used only under the queue lock.
class QueueCore {
public:
    PendingSet pending;
    SteadyCond cond;  // the worker sleeps here; Start and Stop wait here while another joins
    // A steady-clock reading (ns) that the worker has taken or that its timed
    // wait has reached: whatever is due by then is due now, with no reading.
    uint64_t knownNow = 0;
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
    std::unique_lock<std::mutex> lock(mMutex);
    mCond.wait(lock, [this] { return mFinished; });
}

void MsgHandlerBase::NotifyFinished()
{
    std::lock_guard<std::mutex> lock(mMutex);
    mFinished = true;
    mCond.notify_all();
}

// glibc and musl fail none of these calls for CLOCK_MONOTONIC (they only fill
// in the objects), so their results carry nothing to act on.
internal::SteadyCond::SteadyCond()
{
    pthread_condattr_t attr;
    (void)pthread_condattr_init(&attr);
    (void)pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
    (void)pthread_cond_init(&mCond, &attr);
    (void)pthread_condattr_destroy(&attr);
}

internal::SteadyCond::~SteadyCond()
{
    (void)pthread_cond_destroy(&mCond);  // nobody waits any more
}

void internal::SteadyCond::NotifyAll()
{
    (void)pthread_cond_broadcast(&mCond);  // cannot fail on an initialised condition
}

void internal::SteadyCond::Wait(std::unique_lock<std::mutex> &lock)
{
    (void)pthread_cond_wait(&mCond, lock.mutex()->native_handle());  // the caller looks again
}

bool internal::SteadyCond::WaitUntil(std::unique_lock<std::mutex> &lock, uint64_t dueNs)
{
    // A due time is a steady_clock reading, which is CLOCK_MONOTONIC's with
    // the C++ libraries of Linux: it makes the deadline with no reading.
    const timespec deadline = internal::MonotonicDeadline(dueNs);
    return pthread_cond_timedwait(&mCond, lock.mutex()->native_handle(), &deadline) == ETIMEDOUT;
}

MsgQueue::MsgQueue() : mName("Unknown"), mState(State::kStopped), mReserved{}
{
    // The core takes the room of 0.1.0's condition variable and map, with
    // libstdc++ and libc++ alike: the queue's size and layout stay.
    static_assert(sizeof(Room010) == kRoomBytes, "the room of 0.1.0's condition variable and map");
    static_assert(alignof(Room010) == alignof(std::unique_ptr<internal::QueueCore>), "and their alignment");
    static_assert(sizeof(MsgQueue) == sizeof(Queue010) && alignof(MsgQueue) == alignof(Queue010),
                  "the size and alignment of 0.1.0's queue");
}

MsgQueue::~MsgQueue()
{
    bool fromOwnHandleMsg = false;
    {
        std::lock_guard<std::mutex> lock(mMutex);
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
    mCore->pending.DropAll(NotifyDropped);
}

std::unique_ptr<MsgQueue::MsgQueueThread> MsgQueue::JoinWorker(std::unique_lock<std::mutex> &lock)
{
    // The worker stays in mThread while it is joined, so that Start and Stop
    // on other threads see it and wait instead of adding a second worker or
    // joining this one twice.
    mState = State::kJoining;
    mCore->cond.NotifyAll();  // the worker ends at its next look
    MsgQueueThread *joined = mThread.get();
    lock.unlock();
    joined->Stop();  // without the queue lock: a running HandleMsg may need it
    lock.lock();
    mState = State::kStopped;
    mCore->cond.NotifyAll();  // for the Start and Stop calls that waited
    return std::move(mThread);
}

int MsgQueue::Start(const std::string &name, Thread::Priority priority)
{
    std::unique_ptr<MsgQueueThread> ended;  // destroyed after the lock is released
    std::unique_lock<std::mutex> lock(mMutex);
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
        mCore->cond.Wait(lock);
    }
    if (mState == State::kRunning) {
        OSAL_LOGI(kTag, "%s: MsgProcessor %s is not stop, ignored!", "Start", mName.c_str());
        return internal::kResultOk;
    }
    if (mState == State::kStoppedByWorker) {
        // Nothing is pending: the Stop on the worker dropped it all, and the
        // queue has taken nothing since.
        ended = JoinWorker(lock);
    }
    // std::string reports a lack of memory only by throwing.
    try {
        mName = name;
    } catch (const std::bad_alloc &) {
        return internal::kResultNoMemory;
    }
    // A failed start leaves no storage behind that it made.
    const bool firstStart = mCore == nullptr;
    if (firstStart) {
        mCore.reset(new (std::nothrow) internal::QueueCore);
        if (mCore == nullptr) {
            return internal::kResultNoMemory;
        }
    }
    mThread.reset(new (std::nothrow) MsgQueueThread(this));
    if (mThread == nullptr) {
        if (firstStart) {
            mCore.reset();
        }
        return internal::kResultNoMemory;
    }
    // Holding the queue lock across Thread::Start makes the worker's first
    // step wait until this call has returned.
    const int r = mThread->Start(name, priority);
    if (r != internal::kResultOk) {
        mThread.reset();  // no worker was created: nothing to join
        if (firstStart) {
            mCore.reset();
        }
        return r;
    }
    mState = State::kRunning;
    return internal::kResultOk;
}

void MsgQueue::Stop()
{
    std::unique_ptr<MsgQueueThread> worker;  // destroyed after the lock is released
    std::unique_lock<std::mutex> lock(mMutex);
    if (OnOwnWorkerLocked()) {
        // From inside HandleMsg: the worker cannot wait for itself, and its
        // thread object must outlive it. Its next step ends it; the next
        // Start or Stop on another thread (or the destructor) joins it.
        StopOnWorkerLocked();
        return;
    }
    // Another Stop or Start is joining the worker: wait until it is done.
    while (mState == State::kJoining) {
        mCore->cond.Wait(lock);
    }
    if (mState != State::kStopped) {
        worker = JoinWorker(lock);
    }
    if (mCore != nullptr) {
        mCore->pending.DropAll(NotifyDropped);
    }
}

int MsgQueue::QueueMsg(IMsgHandler *handler, uint64_t delay)
{
    if (handler == nullptr) {
        return internal::kResultNoSys;
    }
    std::lock_guard<std::mutex> lock(mMutex);
    if (mState != State::kRunning) {
        OSAL_LOGE(kTag, "%s: QueueMsg thread not start!", "QueueMsg");
        return internal::kResultNoSys;
    }
    internal::QueueCore &core = *mCore;  // a started queue has its core
    const uint64_t due = internal::DueTime(SteadyNowNs(), delay);
    if (!core.pending.Push(due, handler)) {
        return internal::kResultNoMemory;
    }
    // At the head, alone or behind messages of the same due time: the
    // worker may sleep until a later one.
    if (core.pending.HeadDue() == due) {
        core.cond.NotifyAll();
    }
    return internal::kResultOk;
}

void MsgQueue::RemoveMsg(IMsgHandler *handler)
{
    if (handler == nullptr) {
        return;
    }
    std::lock_guard<std::mutex> lock(mMutex);
    if (mCore != nullptr) {
        mCore->pending.RemoveAll(handler, NotifyDropped);
    }
}

bool MsgQueue::MsgProcessor()
{
    std::unique_lock<std::mutex> lock(mMutex);
    internal::QueueCore &core = *mCore;  // a started queue has its core
    // Waits until the head is due, looking at the queue afresh after every
    // wait, without giving the lock up in between: the step takes it once.
    for (;;) {
        while (core.pending.Empty() && mState == State::kRunning) {
            core.cond.Wait(lock);
        }
        if (mState != State::kRunning) {
            return false;  // the Stop that ended the run drops what is left
        }
        const uint64_t due = core.pending.HeadDue();
        if (due <= core.knownNow) {
            break;
        }
        if (due == internal::kNeverDue) {
            core.cond.Wait(lock);  // never due by time: sleep until the queue changes
            continue;
        }
        core.knownNow = SteadyNowNs();
        if (due <= core.knownNow) {
            break;
        }
        // Until the head is due, or the queue changes. A wait that ran to
        // its end saw the clock reach that due time.
        if (core.cond.WaitUntil(lock, due)) {
            core.knownNow = due;
        }
    }
    IMsgHandler *const handler = core.pending.PopHead().handler;
    lock.unlock();
    tServing = this;
    const MsgItem item{handler, 0};
    item.handler->HandleMsg(item.param);
    // Cleared if HandleMsg destroyed the queue: then nothing of it may be
    // touched any more, and the worker ends.
    return tServing == this;
}

int MsgQueue::GetThreadId()
{
    std::lock_guard<std::mutex> lock(mMutex);
    // A stopped queue has no worker of its own, even while its last one ends.
    return mState == State::kRunning ? mThread->GetId() : -1;
}

}  // namespace osal
