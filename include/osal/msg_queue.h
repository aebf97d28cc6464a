// SPDX-License-Identifier: Apache-2.0
#ifndef OSAL_MSG_QUEUE_H
#define OSAL_MSG_QUEUE_H

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "osal/export.h"
#include "osal/rt_mutex.h"
#include "osal/thread_annotations.h"
#include "osal/thread.h"

namespace osal {

namespace internal {
class QueueCore;  // a queue's pending messages and the condition its worker sleeps on (msg_queue.cpp)
}  // namespace internal

// Receives messages from a MsgQueue on the queue's worker thread.
class OSAL_EXPORT IMsgHandler {
public:
    virtual ~IMsgHandler();
    // Called on the queue's worker, without the queue lock, once per message
    // that falls due. `param` refers to the worker's copy of the message (zero
    // for every message queued with QueueMsg); nothing written back reaches
    // the queue. A handler may call QueueMsg and RemoveMsg on its own queue
    // here, and Start, Stop or the queue's destructor (see MsgQueue).
    virtual void HandleMsg(const uint64_t &param) = 0;
    // Blocks until NotifyFinished has been called.
    virtual void Wait() = 0;
    // Called by a queue, under the queue lock, once per dropped message; an
    // override must not call back into that queue.
    virtual void NotifyFinished() = 0;
};

// Handler base with a one-shot completion latch: once NotifyFinished has been
// called, every Wait, present or future, returns. The latch is never reset.
// Destroying the handler wakes nobody: no thread may be blocked in Wait then.
class OSAL_EXPORT MsgHandlerBase : public IMsgHandler {
public:
    MsgHandlerBase();
    ~MsgHandlerBase() override;
    MsgHandlerBase(const MsgHandlerBase &) = delete;
    MsgHandlerBase &operator=(const MsgHandlerBase &) = delete;
    MsgHandlerBase(MsgHandlerBase &&) = delete;
    MsgHandlerBase &operator=(MsgHandlerBase &&) = delete;

    // Blocks the calling thread until the latch is set; at once if it is.
    void Wait() override OSAL_EXCLUDES(mMutex);
    // Sets the latch and wakes every waiter. Takes the handler's lock, which
    // comes after a queue's lock in the lock order.
    void NotifyFinished() override OSAL_EXCLUDES(mMutex);

private:
    bool mFinished OSAL_GUARDED_BY(mMutex);  // only ever set
    // Priority-inheriting, as the queue's: a NotifyFinished under the queue
    // lock waits for it. Not recursive.
    internal::RtMutex mMutex;
    internal::RtCond mCond;  // Wait sleeps here
};

// What a queue has done since it was made or since its last ResetStats, as
// MsgQueue::GetStats reads it. Each figure is whole (never torn); figures
// read together may be a few messages apart while the queue works.
struct MsgQueueStats {
    // Histogram buckets: 0 below 1 us, k for [2^(k-1), 2^k) us, the last for
    // 2^20 us (about 1.05 s) and more.
    static constexpr int kBuckets = 22;

    uint64_t queued;        // QueueMsg calls that returned 0
    uint64_t delivered;     // HandleMsg calls begun
    uint64_t removed;       // messages withdrawn by RemoveMsg
    uint64_t dropped;       // messages dropped by Stop or the destructor
    uint64_t refusedNoSys;  // QueueMsg calls that returned -38 (null handler, not started)
    uint64_t refusedNoMem;  // QueueMsg calls that returned -12
    uint64_t pending;       // messages pending now (not reset)
    uint64_t peakPending;   // the most pending at once since the last reset
    // Delivery time minus due time, per delivery: the delivery time is the
    // worker's latest clock reading when it takes the message (after the
    // previous HandleMsg, after a wait, or when the head was not yet known
    // to be due), so a busy worker's figure may be low by a lock hand-off.
    uint64_t lateness[kBuckets];
    // How long HandleMsg ran: every delivery while a slow-HandleMsg
    // threshold, the stuck-handler watch or tracing is on; else a sample of
    // one delivery in eight (a clock reading per delivery would slow a busy
    // queue by a sixth).
    uint64_t handleTime[kBuckets];
};

// Delivers delayed messages to handlers on its own worker thread, in due-time
// order, messages of equal due time in the order queued. Handlers are not
// owned and must outlive their pending messages. Lock order: the queue lock,
// then the worker's Thread lock or a handler's lock; HandleMsg runs without
// the queue lock. Nothing here throws.
//
// Waiting for a running HandleMsg: Stop waits for it to return (it joins the
// worker), and so do Start and Stop on another thread while a Stop, or a
// Start that ends a worker stopped from its own HandleMsg, is joining the
// worker; so does the destructor, which runs Stop. None of these may be
// called while holding a lock that a HandleMsg of this queue takes: that
// HandleMsg could then never return. The same holds across queues: a
// HandleMsg that stops or starts another queue may wait for that queue's
// HandleMsg, so two queues must not do so to each other. QueueMsg, RemoveMsg
// and GetThreadId never wait for a HandleMsg.
class OSAL_EXPORT MsgQueue {
public:
    struct MsgItem {
        IMsgHandler *handler;  // not owned
        uint64_t param;        // zero for every item QueueMsg creates
    };

    MsgQueue();
    // Stop(), then releases the queue. From HandleMsg on the queue's own
    // worker it stops the queue and drops every pending message with one
    // NotifyFinished each, without waiting: that HandleMsg may go on with
    // everything but the queue, and the worker ends when it returns. No other
    // thread may be in a call on the queue then (as for any destruction).
    // That worker then ends detached: nobody can join it. Code it still runs
    // (the rest of that HandleMsg, the handler's destructor if it runs there)
    // must stay loaded until the thread has exited, so before unloading such
    // code a caller waits for the worker's kernel thread (GetThreadId before
    // the destruction) to leave /proc/self/task, or does not destroy the
    // queue from its own HandleMsg.
    virtual ~MsgQueue();
    MsgQueue(const MsgQueue &) = delete;
    MsgQueue &operator=(const MsgQueue &) = delete;
    MsgQueue(MsgQueue &&) = delete;
    MsgQueue &operator=(MsgQueue &&) = delete;

    // Starts the worker thread under `name` at SCHED_FIFO `priority` and
    // returns without waiting for it to begin. 0: started, or the queue is
    // running (an info line; name and priority stay as they were). -12: no
    // memory to copy the name or for the worker thread object (or the queue's
    // core could not be made when it was constructed), nothing logged; or
    // Thread::Start's own -12 and line. Otherwise the non-zero result of
    // Thread::Start. On failure the queue stays stopped; the name is replaced
    // unless copying it is what failed.
    // The queue never has two workers: while a Stop on another thread joins
    // the worker, Start waits for that Stop and then starts a new worker; on
    // a queue stopped from its own HandleMsg, Start joins that worker first
    // (waiting for its HandleMsg to return). From HandleMsg on a stopped
    // queue (stopped by that HandleMsg, or by a Stop that is joining its
    // worker) the worker cannot join itself: -17 and the Thread's info line,
    // and the queue stays stopped.
    int Start(const std::string &name, Thread::Priority priority) OSAL_EXCLUDES(mMutex);

    // Stops accepting messages, wakes the worker and joins it (a running
    // HandleMsg finishes first), then drops every pending message with one
    // NotifyFinished per message, in due-time order, and gives back the
    // memory that held them. On a queue that is stopped and has no worker
    // left it changes nothing; on one stopped from its own HandleMsg it joins
    // that worker (waiting for its HandleMsg to return). A Stop that meets
    // another one (or a Start) joining the worker waits for it. Called from
    // HandleMsg on this queue's own worker, it stops the queue and drops the
    // pending messages, but returns without waiting: the worker ends when
    // that HandleMsg returns, and the next Start or Stop on another thread
    // (or the destructor) joins it.
    void Stop() OSAL_EXCLUDES(mMutex);

    // Queues a message for `handler`, due `delay` nanoseconds from now on the
    // steady clock; a due time past 2^64-1 ns is held there and never falls
    // due. Wakes the worker only when the message is now at the head.
    // 0: queued. -38: `handler` is null (no line) or the queue is not started
    // (an error line). -12: no memory for the message; nothing was queued.
    int QueueMsg(IMsgHandler *handler, uint64_t delay) OSAL_EXCLUDES(mMutex);

    // Withdraws every pending message of `handler`, calling its NotifyFinished
    // once per message, under the queue lock. Does not wait for a delivery
    // that the worker has already taken out. A null handler is ignored.
    void RemoveMsg(IMsgHandler *handler) OSAL_EXCLUDES(mMutex);

    // The worker's kernel thread id as Thread::GetId gives it (-1 until the
    // new worker has recorded it) while the queue runs; -1 from the moment
    // it is stopped, even while its last worker is still ending.
    int GetThreadId() OSAL_EXCLUDES(mMutex);

    // Fills `stats` with the queue's figures. Any thread, at any time; takes
    // no lock and never waits. A queue that was never started shows zeros
    // but its refusals.
    void GetStats(MsgQueueStats &stats) const;
    // Starts every figure but `pending` afresh (the peak from what is pending
    // now). Any thread; takes no lock.
    void ResetStats();

    // Late and slow messages in the log (0: off, the default for both): a
    // warning line for each message delivered `lateNs` or more after its due
    // time, and for each HandleMsg that ran `handleNs` or longer, naming the
    // queue, the handler's address and the due time. At most 10 such lines a
    // second per queue; then one line tells how many were left out. Takes
    // effect from the next delivery; any thread.
    void SetSlowThresholds(uint64_t lateNs, uint64_t handleNs);

    // Reports a HandleMsg that runs `limitNs` or longer while it runs: one
    // error line per such delivery with the queue, the handler, the time it
    // has run and its due time, from a watch thread of the queue's own that
    // the first call starts (named after the queue, at SCHED_FIFO `priority`,
    // above the worker's so that a worker spinning in HandleMsg does not
    // silence it); the watch looks every quarter of the limit and takes the
    // queue lock for a moment to do so. A further call changes the limit; 0
    // ends the watch and waits for its thread. Returns 0, or -12 when the
    // watch thread cannot be started (the watch stays off). The watch ends
    // with the queue's destruction; Stop and Start leave it as it is.
    int WatchStuckHandlers(uint64_t limitNs, Thread::Priority priority = Thread::kPriorityHighest);

    // Trace slices of every queue's deliveries, for system trace tools: with
    // a descriptor open for writing on the kernel's trace_marker (or any
    // file), each delivery writes "B|<pid>|<queue> <handler>|lateness_us=<n>"
    // before HandleMsg and "E|<pid>" after it, on the worker's thread, and a
    // counter line "C|<pid>|<queue> pending|<n>" with the pending count. The
    // library keeps a duplicate of `fd` (the caller may close its own); -1
    // turns tracing off and closes the duplicate. Returns 0, or -1 when `fd`
    // cannot be duplicated (tracing as it was). Process-wide; any thread.
    static int SetTraceFd(int fd);

private:
    // The worker thread object: a Thread whose Run is one step of
    // MsgProcessor. Defined in msg_queue.cpp; not exported.
    class OSAL_HIDDEN MsgQueueThread;

    // The queue's lifecycle; msg_queue.cpp has its transitions.
    enum class State : unsigned char {
        kStopped,          // no worker; messages refused
        kRunning,          // a worker; messages taken
        kStoppedByWorker,  // stopped from HandleMsg: its worker ends, not yet joined; messages refused
        kJoining,          // a Start or Stop on another thread joins the worker; messages refused
    };

    // One step of the worker: delivers at most one message. False ends it.
    OSAL_HIDDEN bool MsgProcessor() OSAL_EXCLUDES(mMutex);
    // Running or stopped by its worker -> joining -> stopped. Joins the worker
    // without the lock (its HandleMsg may need it) and hands back its object,
    // for destruction after the lock is released.
    OSAL_HIDDEN std::unique_ptr<MsgQueueThread> JoinWorker() OSAL_REQUIRES(mMutex);
    // Running -> stopped by its worker, on the worker (from HandleMsg): drops
    // every pending message. Needs mMutex held.
    OSAL_HIDDEN void StopOnWorkerLocked() OSAL_REQUIRES(mMutex);
    // Drops every pending message (one NotifyFinished each) and counts them.
    // Needs mMutex held and the core.
    OSAL_HIDDEN void DropAllLocked() OSAL_REQUIRES(mMutex);
    // True on the queue's own worker while the queue has one.
    OSAL_HIDDEN bool OnOwnWorkerLocked() const OSAL_REQUIRES(mMutex);

    // The room that 0.1.0 gave its condition variable and its map of pending
    // messages, in which the queue keeps its core: the queue keeps its size
    // and alignment, so that clients built against 0.1.0 need no rebuild.
    // The map took six words in libstdc++ and three in libc++; msg_queue.cpp
    // checks the sum against both members of 0.1.0.
#if defined(_LIBCPP_VERSION)
    static constexpr size_t kMapWords = 3;
#else
    static constexpr size_t kMapWords = 6;
#endif
    static constexpr size_t kRoomBytes = sizeof(std::condition_variable) + kMapWords * sizeof(void *);

    std::string mName OSAL_GUARDED_BY(mMutex);
    std::unique_ptr<MsgQueueThread> mThread OSAL_GUARDED_BY(mMutex);  // set in every state but kStopped
    State mState OSAL_GUARDED_BY(mMutex);
    // The queue lock. Priority-inheriting: the worker (SCHED_FIFO) that
    // waits for it waits only for its holder's critical section, never for
    // threads that would preempt an ordinary holder. Not recursive.
    internal::RtMutex mMutex;
    // The pending messages, the worker's condition variable and the queue's
    // figures. Made by the constructor (null only if that failed), kept until
    // the queue is destroyed; what it holds is guarded by mMutex, but for the
    // figures and settings it says may be used without.
    std::unique_ptr<internal::QueueCore> mCore;
    [[maybe_unused]] unsigned char mReserved[kRoomBytes - sizeof(std::unique_ptr<internal::QueueCore>)];
};

}  // namespace osal

#endif  // OSAL_MSG_QUEUE_H
