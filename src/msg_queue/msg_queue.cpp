// SPDX-License-Identifier: Apache-2.0
#include "osal/msg_queue.h"

#include <time.h>

#include <chrono>
#include <new>
#include <utility>

#include "log/log.h"
#include "msg_queue/msg_queue_internal.h"

namespace osal {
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
MsgQueue::SteadyCond::SteadyCond()
{
    pthread_condattr_t attr;
    (void)pthread_condattr_init(&attr);
    (void)pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
    (void)pthread_cond_init(&mCond, &attr);
    (void)pthread_condattr_destroy(&attr);
}

MsgQueue::SteadyCond::~SteadyCond()
{
    (void)pthread_cond_destroy(&mCond);  // nobody waits any more
}

void MsgQueue::SteadyCond::NotifyAll()
{
    (void)pthread_cond_broadcast(&mCond);  // cannot fail on an initialised condition
}

void MsgQueue::SteadyCond::Wait(std::unique_lock<std::mutex> &lock)
{
    (void)pthread_cond_wait(&mCond, lock.mutex()->native_handle());  // the caller looks again
}

void MsgQueue::SteadyCond::WaitFor(std::unique_lock<std::mutex> &lock, uint64_t ns)
{
    timespec now{};
    (void)clock_gettime(CLOCK_MONOTONIC, &now);  // cannot fail for this clock
    const timespec deadline = internal::DeadlineAfter(now, ns);
    // ETIMEDOUT or a wake-up: either way the caller looks at the queue again.
    (void)pthread_cond_timedwait(&mCond, lock.mutex()->native_handle(), &deadline);
}

MsgQueue::MsgQueueThread::MsgQueueThread(MsgQueue *owner) : mOwner(owner) {}

MsgQueue::MsgQueueThread::~MsgQueueThread() = default;

bool MsgQueue::MsgQueueThread::Run()
{
    return mOwner->MsgProcessor();
}

MsgQueue::MsgQueue() : mName("Unknown"), mStopped(true), mJoining(false) {}

MsgQueue::~MsgQueue()
{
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
            return;
        }
    }
    Stop();
}

int MsgQueue::Start(const std::string &name, Thread::Priority priority)
{
    std::unique_ptr<MsgQueueThread> ended;  // destroyed after the lock is released
    std::unique_lock<std::mutex> lock(mMutex);
    if (mThread != nullptr && tServing == this) {
        if (!mStopped) {
            OSAL_LOGI(kTag, "%s: MsgProcessor %s is not stop, ignored!", "Start", mName.c_str());
            return 0;
        }
        // Stopped while this HandleMsg runs (by itself, or by a Stop on
        // another thread that is joining it): the worker cannot join itself,
        // so it cannot start its successor. Its Thread still has it: -17.
        return mThread->Start(name, priority);
    }
    for (;;) {
        // A Stop (or Start) on another thread is joining the worker: start
        // after it, so that the old worker's last HandleMsg and the new
        // worker's first never overlap.
        while (mJoining) {
            mCond.Wait(lock);
        }
        if (mThread == nullptr) {
            break;
        }
        if (!mStopped) {
            OSAL_LOGI(kTag, "%s: MsgProcessor %s is not stop, ignored!", "Start", mName.c_str());
            return 0;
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
        mCond.NotifyAll();  // for the Start and Stop calls that waited
    }
    // std::string reports a lack of memory only by throwing.
    try {
        mName = name;
    } catch (const std::bad_alloc &) {
        return -12;
    }
    mThread.reset(new (std::nothrow) MsgQueueThread(this));
    if (mThread == nullptr) {
        return -12;
    }
    mStopped = false;
    // Holding the queue lock across Thread::Start makes the worker's first
    // step wait until this call has returned.
    const int r = mThread->Start(name, priority);
    if (r != 0) {
        mThread.reset();  // no worker was created: nothing to join
        mStopped = true;
        return r;
    }
    return 0;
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
        mCond.NotifyAll();
        DropAllLocked();
        return;
    }
    // Another Stop or Start is joining the worker: wait until it is done.
    while (mJoining) {
        mCond.Wait(lock);
    }
    mStopped = true;
    mCond.NotifyAll();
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
        mCond.NotifyAll();  // for the Start and Stop calls that waited
    }
    DropAllLocked();
}

void MsgQueue::DropAllLocked()
{
    for (auto &entry : mMsgMap) {
        for (const MsgItem &item : entry.second) {
            item.handler->NotifyFinished();
        }
    }
    mMsgMap.clear();
}

int MsgQueue::QueueMsg(IMsgHandler *handler, uint64_t delay)
{
    if (handler == nullptr) {
        return -38;
    }
    std::lock_guard<std::mutex> lock(mMutex);
    if (mStopped) {
        OSAL_LOGE(kTag, "%s: QueueMsg thread not start!", "QueueMsg");
        return -38;
    }
    const uint64_t due = internal::DueTime(SteadyNowNs(), delay);
    const MsgItem item{handler, 0};
    // The map and the list report a lack of memory only by throwing; both
    // insertions below either complete or leave the queue as it was.
    try {
        auto it = mMsgMap.lower_bound(due);
        if (it != mMsgMap.end() && it->first == due) {
            it->second.push_back(item);
        } else {
            std::list<MsgItem> items;
            items.push_back(item);
            mMsgMap.emplace_hint(it, due, std::move(items));
        }
    } catch (const std::bad_alloc &) {
        return -12;
    }
    if (mMsgMap.begin()->first == due) {
        mCond.NotifyAll();
    }
    return 0;
}

void MsgQueue::RemoveMsg(IMsgHandler *handler)
{
    if (handler == nullptr) {
        return;
    }
    std::lock_guard<std::mutex> lock(mMutex);
    for (auto entry = mMsgMap.begin(); entry != mMsgMap.end();) {
        std::list<MsgItem> &items = entry->second;
        for (auto item = items.begin(); item != items.end();) {
            if (item->handler == handler) {
                handler->NotifyFinished();
                item = items.erase(item);
            } else {
                ++item;
            }
        }
        entry = items.empty() ? mMsgMap.erase(entry) : std::next(entry);
    }
}

bool MsgQueue::MsgProcessor()
{
    std::unique_lock<std::mutex> lock(mMutex);
    while (mMsgMap.empty() && !mStopped) {
        mCond.Wait(lock);
    }
    if (mStopped) {
        return false;  // the Stop that set the flag drops what is left
    }
    const uint64_t now = SteadyNowNs();
    auto head = mMsgMap.begin();
    if (head->first == internal::kNeverDue) {
        mCond.Wait(lock);  // never due by time: sleep until the queue changes
        return true;
    }
    if (head->first > now) {
        mCond.WaitFor(lock, head->first - now);
        return true;
    }
    if (head->second.empty()) {
        mMsgMap.erase(head);
        return true;
    }
    MsgItem item = head->second.front();
    head->second.pop_front();  // the emptied entry goes on a later step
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
