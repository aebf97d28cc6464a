// SPDX-License-Identifier: Apache-2.0
#ifndef OSAL_RT_MUTEX_H
#define OSAL_RT_MUTEX_H

// The library's own lock and condition variable, the ones its worker threads
// wait on. Not for clients: they are here only because they are fields of the
// public classes (Thread, MsgHandlerBase), whose layout they keep: each has
// the size and alignment of the standard type it took the place of (the
// library checks it when it is built, for its C++ library). Their
// constructors are not exported.

#include <pthread.h>
#include <time.h>

#include <atomic>
#include <cstdint>

#include "osal/export.h"
#include "osal/thread_annotations.h"

namespace osal::internal {

// A non-recursive mutex with priority inheritance (PTHREAD_PRIO_INHERIT):
// while a thread waits for it, its holder runs at least at the waiter's
// priority, so that a SCHED_FIFO thread waits for the holder's critical
// section only, never for the threads that would preempt the holder. Where
// the C library or the kernel refuses priority inheritance it is a plain
// mutex, and the first such lock logs one warning for the process.
class OSAL_CAPABILITY("mutex") RtMutex {
public:
    OSAL_HIDDEN RtMutex();
    OSAL_HIDDEN ~RtMutex();
    RtMutex(const RtMutex &) = delete;
    RtMutex &operator=(const RtMutex &) = delete;
    RtMutex(RtMutex &&) = delete;
    RtMutex &operator=(RtMutex &&) = delete;

    void Lock() OSAL_ACQUIRE()
    {
        if (pthread_mutex_trylock(&mHandle) != 0) {
            LockContended();
        }
    }
    void Unlock() OSAL_RELEASE() { (void)pthread_mutex_unlock(&mHandle); }

private:
    // Held by another thread: tries again for a short while, then blocks.
    OSAL_HIDDEN void LockContended() OSAL_ACQUIRE();

    pthread_mutex_t mHandle;
};

// Holds an RtMutex from its construction to its destruction, with Unlock and
// Lock for a stretch without it in between.
class OSAL_SCOPED_CAPABILITY RtLock {
public:
    explicit RtLock(RtMutex &mutex) OSAL_ACQUIRE(mutex) : mMutex(mutex) { mMutex.Lock(); }
    ~RtLock() OSAL_RELEASE()
    {
        if (mHeld) {
            mMutex.Unlock();
        }
    }
    RtLock(const RtLock &) = delete;
    RtLock &operator=(const RtLock &) = delete;

    void Unlock() OSAL_RELEASE()
    {
        mMutex.Unlock();
        mHeld = false;
    }
    void Lock() OSAL_ACQUIRE()
    {
        mMutex.Lock();
        mHeld = true;
    }

private:
    RtMutex &mMutex;
    bool mHeld = true;
};

// A condition variable for an RtMutex, with timed waits on CLOCK_MONOTONIC
// (setting the wall clock neither delays nor hastens them). A waiter takes
// the mutex back through RtMutex::Lock, as every other locker does; a
// notification wakes the waiters in the order of their priorities. Every
// call is made with the waiters' mutex held.
class alignas(pthread_cond_t) RtCond {
public:
    RtCond() : mSequence(0), mWaiters(0), mUnused{} {}
    ~RtCond() = default;
    RtCond(const RtCond &) = delete;
    RtCond &operator=(const RtCond &) = delete;
    RtCond(RtCond &&) = delete;
    RtCond &operator=(RtCond &&) = delete;

    // Wakes every thread waiting with `mutex`.
    void NotifyAll(RtMutex &mutex) OSAL_REQUIRES(mutex)
    {
        (void)mutex;
        if (mWaiters != 0) {
            WakeAll();
        }
    }
    // Returns after a notification, or spuriously: the caller looks again.
    OSAL_HIDDEN void Wait(RtMutex &mutex) OSAL_REQUIRES(mutex);
    // As Wait, and at the latest once CLOCK_MONOTONIC has reached
    // `deadline` (a valid timespec): true then.
    OSAL_HIDDEN bool WaitUntil(RtMutex &mutex, const timespec &deadline) OSAL_REQUIRES(mutex);

private:
    OSAL_HIDDEN void WakeAll();

    std::atomic<uint32_t> mSequence;  // advanced by each notification that finds waiters
    uint32_t mWaiters;                // threads in Wait or WaitUntil; under their mutex
    // The rest of the room of the condition variable that the public classes
    // had here.
    [[maybe_unused]] unsigned char mUnused[sizeof(pthread_cond_t) - 2 * sizeof(uint32_t)];
};

}  // namespace osal::internal

#endif  // OSAL_RT_MUTEX_H
