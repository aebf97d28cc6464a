// SPDX-License-Identifier: Apache-2.0
#include "osal/msg_queue.h"

#include <pthread.h>
#include <time.h>

#include <cerrno>
#include <chrono>
#include <functional>
#include <iterator>
#include <map>
#include <new>
#include <tuple>
#include <utility>

#include "common/results.h"
#include "log/log.h"
#include "msg_queue/msg_queue_internal.h"
#include "msg_queue/node_pool.h"

namespace osal {
namespace internal {

// One pending message, in the list of its due time.
struct ItemNode {
    ItemNode *next;  // the next message of the same due time; null: the last
    MsgQueue::MsgItem item;
};

// The messages of one due time, oldest first; never empty while in the map.
struct ItemList {
    ItemNode *head;
    ItemNode *tail;
};

using MsgMap = std::map<uint64_t, ItemList, std::less<uint64_t>,
                        PoolAllocator<std::pair<const uint64_t, ItemList>>>;

// Every pending message of a queue, in nodes from the queue's own pool: the
// map's (one per due time) and the lists' (one per message). Used only under
// the queue lock.
struct QueueCore {
    NodePool pool;
    MsgMap map{MsgMap::allocator_type(&pool)};  // declared after the pool: destroyed first
    // A steady-clock reading (ns) that the worker has taken or that its timed
    // wait has reached: whatever is due by then is due now, with no reading.
    uint64_t knownNow = 0;
};

// A condition variable whose timed waits are measured on CLOCK_MONOTONIC with
// every C and C++ library, so that setting the wall clock neither delays nor
// hastens a delivery. Waits with the lock's std::mutex. A queue keeps it in
// its CondRoom.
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

// The queue whose HandleMsg the calling thread runs or last ran, set by the
// worker before each delivery. A thread is a queue's worker if it serves that
// queue and the queue has a worker: the queue's earlier workers have all been
// joined, and a thread that was given an ended worker's kernel thread id has
// never served it. Cleared by a queue destroyed from its own HandleMsg.
thread_local const MsgQueue *tServing = nullptr;

// The thread object of a worker whose queue was destroyed from its own
// HandleMsg: owned by that worker from then on, destroyed when it exits.
thread_local std::unique_ptr<Thread> tEndingWorker;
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

MsgQueue::MsgQueue() : mName("Unknown"), mStopped(true), mJoining(false), mCond{}, mReserved{}
{
    static_assert(sizeof(internal::SteadyCond) <= sizeof(CondRoom), "the condition variable fits its room");
    static_assert(alignof(internal::SteadyCond) <= alignof(CondRoom), "and its alignment too");
    new (static_cast<void *>(mCond.bytes)) internal::SteadyCond;
}

internal::SteadyCond &MsgQueue::Cond()
{
    return *std::launder(reinterpret_cast<internal::SteadyCond *>(mCond.bytes));
}

MsgQueue::~MsgQueue()
{
    bool fromOwnHandleMsg = false;
    {
        std::lock_guard<std::mutex> lock(mMutex);
        if (mThread != nullptr && tServing == this) {
            // Destroyed from HandleMsg on its own worker, which cannot wait for
            // itself: the queue stops and drops what is pending, the worker
            // ends after this HandleMsg without touching the queue (it finds
            // tServing cleared), and its thread object goes with it: the worker
            // destroys it at its exit.
            mStopped = true;
            DropAllLocked();
            tServing = nullptr;
            tEndingWorker = std::move(mThread);
            fromOwnHandleMsg = true;
        }
    }
    if (!fromOwnHandleMsg) {
        Stop();
    }
    Cond().~SteadyCond();  // nobody waits on it any more
}

int MsgQueue::Start(const std::string &name, Thread::Priority priority)
{
    std::unique_ptr<MsgQueueThread> ended;  // destroyed after the lock is released
    std::unique_lock<std::mutex> lock(mMutex);
    if (mThread != nullptr && tServing == this) {
        if (!mStopped) {
            OSAL_LOGI(kTag, "%s: MsgProcessor %s is not stop, ignored!", "Start", mName.c_str());
            return internal::kResultOk;
        }
        // Stopped while this HandleMsg runs (by itself, or by a Stop on
        // another thread that is joining it): the worker cannot join itself,
        // so it cannot start its successor. Its Thread still has it: kResultExists.
        return mThread->Start(name, priority);
    }
    for (;;) {
        // A Stop (or Start) on another thread is joining the worker: start
        // after it, so that the old worker's last HandleMsg and the new
        // worker's first never overlap.
        while (mJoining) {
            Cond().Wait(lock);
        }
        if (mThread == nullptr) {
            break;
        }
        if (!mStopped) {
            OSAL_LOGI(kTag, "%s: MsgProcessor %s is not stop, ignored!", "Start", mName.c_str());
            return internal::kResultOk;
        }
        // Stopped from its own HandleMsg: join that worker first, as Stop
        // does. Nothing is pending: that Stop dropped it all, and the queue
        // has taken nothing since.
        mJoining = true;
        MsgQueueThread *joined = mThread.get();
        lock.unlock();
        joined->Stop();  // without the queue lock: its HandleMsg may need it
        lock.lock();
        mJoining = false;
        ended = std::move(mThread);
        Cond().NotifyAll();  // for the Start and Stop calls that waited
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
    mStopped = false;
    // Holding the queue lock across Thread::Start makes the worker's first
    // step wait until this call has returned.
    const int r = mThread->Start(name, priority);
    if (r != internal::kResultOk) {
        mThread.reset();  // no worker was created: nothing to join
        mStopped = true;
        if (firstStart) {
            mCore.reset();
        }
        return r;
    }
    return internal::kResultOk;
}

void MsgQueue::Stop()
{
    std::unique_ptr<MsgQueueThread> worker;  // destroyed after the lock is released
    std::unique_lock<std::mutex> lock(mMutex);
    // On the worker itself, from inside HandleMsg: it cannot wait for itself,
    // and its thread object must outlive it. Its next step finds mStopped and
    // ends it; the next Start or Stop on another thread (or the destructor)
    // joins it.
    if (mThread != nullptr && tServing == this) {
        mStopped = true;
        Cond().NotifyAll();
        DropAllLocked();
        return;
    }
    // Another Stop or Start is joining the worker: wait until it is done.
    while (mJoining) {
        Cond().Wait(lock);
    }
    mStopped = true;
    Cond().NotifyAll();
    if (mThread != nullptr) {
        // The worker stays in mThread while it is joined, so that Start and
        // Stop on other threads see it and wait (mJoining) instead of adding
        // a second worker or joining this one twice.
        mJoining = true;
        MsgQueueThread *joined = mThread.get();
        lock.unlock();
        joined->Stop();  // without the queue lock: a running HandleMsg may need it
        lock.lock();
        mJoining = false;
        worker = std::move(mThread);
        Cond().NotifyAll();  // for the Start and Stop calls that waited
    }
    DropAllLocked();
}

void MsgQueue::DropAllLocked()
{
    if (mCore == nullptr) {
        return;  // never started: nothing was ever queued
    }
    internal::NodePool &pool = mCore->pool;
    for (auto &entry : mCore->map) {
        for (internal::ItemNode *node = entry.second.head; node != nullptr;) {
            internal::ItemNode *next = node->next;
            node->item.handler->NotifyFinished();
            pool.Deallocate(node, sizeof(*node));
            node = next;
        }
    }
    mCore->map.clear();
    pool.Release();  // nothing is left in it
}

int MsgQueue::QueueMsg(IMsgHandler *handler, uint64_t delay)
{
    if (handler == nullptr) {
        return internal::kResultNoSys;
    }
    std::lock_guard<std::mutex> lock(mMutex);
    if (mStopped) {
        OSAL_LOGE(kTag, "%s: QueueMsg thread not start!", "QueueMsg");
        return internal::kResultNoSys;
    }
    const uint64_t due = internal::DueTime(SteadyNowNs(), delay);
    internal::MsgMap &map = mCore->map;  // a started queue has its core
    auto *node = static_cast<internal::ItemNode *>(mCore->pool.Allocate(sizeof(internal::ItemNode)));
    if (node == nullptr) {
        return internal::kResultNoMemory;
    }
    node->next = nullptr;
    node->item = MsgItem{handler, 0};
    // Most messages are due at or after every pending one (equal delays):
    // they join the last entry, or a new one goes behind it, with no search.
    // Any other finds its place in one search.
    // The map reports a lack of memory only by throwing; an insertion either
    // completes or leaves the map as it was.
    internal::MsgMap::iterator at;
    try {
        const auto last = map.empty() ? map.end() : std::prev(map.end());
        if (last != map.end() && last->first == due) {
            at = last;
            at->second.tail->next = node;
            at->second.tail = node;
        } else if (last == map.end() || last->first < due) {
            at = map.emplace_hint(map.end(), due, internal::ItemList{node, node});
        } else {
            bool added = false;
            std::tie(at, added) = map.try_emplace(due, internal::ItemList{node, node});
            if (!added) {
                at->second.tail->next = node;
                at->second.tail = node;
            }
        }
    } catch (const std::bad_alloc &) {
        mCore->pool.Deallocate(node, sizeof(*node));
        return internal::kResultNoMemory;
    }
    if (at == map.begin()) {
        Cond().NotifyAll();
    }
    return internal::kResultOk;
}

void MsgQueue::RemoveMsg(IMsgHandler *handler)
{
    if (handler == nullptr) {
        return;
    }
    std::lock_guard<std::mutex> lock(mMutex);
    if (mCore == nullptr) {
        return;
    }
    internal::MsgMap &map = mCore->map;
    for (auto entry = map.begin(); entry != map.end();) {
        internal::ItemList &items = entry->second;
        internal::ItemNode *kept = nullptr;  // the last message kept so far
        for (internal::ItemNode *node = items.head; node != nullptr;) {
            internal::ItemNode *next = node->next;
            if (node->item.handler == handler) {
                handler->NotifyFinished();
                (kept == nullptr ? items.head : kept->next) = next;
                mCore->pool.Deallocate(node, sizeof(*node));
            } else {
                kept = node;
            }
            node = next;
        }
        items.tail = kept;
        entry = items.head == nullptr ? map.erase(entry) : std::next(entry);
    }
}

bool MsgQueue::MsgProcessor()
{
    std::unique_lock<std::mutex> lock(mMutex);
    internal::QueueCore &core = *mCore;  // a started queue has its core
    // Waits until the head is due, looking at the queue afresh after every
    // wait, without giving the lock up in between: the step takes it once.
    for (;;) {
        while (core.map.empty() && !mStopped) {
            Cond().Wait(lock);
        }
        if (mStopped) {
            return false;  // the Stop that set the flag drops what is left
        }
        const uint64_t due = core.map.begin()->first;
        if (due <= core.knownNow) {
            break;
        }
        if (due == internal::kNeverDue) {
            Cond().Wait(lock);  // never due by time: sleep until the queue changes
            continue;
        }
        core.knownNow = SteadyNowNs();
        if (due <= core.knownNow) {
            break;
        }
        // Until the head is due, or the queue changes. A wait that ran to
        // its end saw the clock reach that due time.
        if (Cond().WaitUntil(lock, due)) {
            core.knownNow = due;
        }
    }
    auto head = core.map.begin();
    internal::ItemList &items = head->second;
    internal::ItemNode *node = items.head;
    const MsgItem item = node->item;
    items.head = node->next;
    if (items.head == nullptr) {
        core.map.erase(head);  // at once: no step of its own for an emptied entry
    }
    core.pool.Deallocate(node, sizeof(*node));
    if (!core.map.empty()) {
        // The next step reads the next message, which a client wrote: fetch
        // it while HandleMsg runs rather than stall on it then.
        __builtin_prefetch(core.map.begin()->second.head);
    }
    lock.unlock();
    tServing = this;
    item.handler->HandleMsg(item.param);
    // Cleared if HandleMsg destroyed the queue: then nothing of it may be
    // touched any more, and the worker ends.
    return tServing == this;
}

int MsgQueue::GetThreadId()
{
    std::lock_guard<std::mutex> lock(mMutex);
    // A stopped queue has no worker of its own, even while its last one ends.
    return mThread != nullptr && !mStopped ? mThread->GetId() : -1;
}

}  // namespace osal
