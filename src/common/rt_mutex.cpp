// SPDX-License-Identifier: Apache-2.0
#include "osal/rt_mutex.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <mutex>

#include "log/log.h"

namespace osal::internal {

// They took the place of these in the public classes, whose layout stays.
static_assert(sizeof(RtMutex) == sizeof(std::mutex), "RtMutex has std::mutex's size");
static_assert(alignof(RtMutex) == alignof(std::mutex), "and its alignment");
static_assert(sizeof(RtCond) == sizeof(std::condition_variable),
              "RtCond has std::condition_variable's size");
static_assert(alignof(RtCond) == alignof(std::condition_variable), "and its alignment");
// The futex word.
static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t) && std::atomic<uint32_t>::is_always_lock_free,
              "a 32-bit futex word");

namespace {
// Whether a lock has already reported that it fell back to a plain mutex: the
// process hears it once, not once per lock.
std::atomic<bool> fallbackReported{false};

// Makes `mutex` priority-inheriting; 0, or the error number of the call that
// refused (named in `call`), with `mutex` untouched.
int InitInheriting(pthread_mutex_t &mutex, const char *&call)
{
    pthread_mutexattr_t attr;
    call = "pthread_mutexattr_init";
    int r = pthread_mutexattr_init(&attr);
    if (r != 0) {
        return r;
    }
    call = "pthread_mutexattr_setprotocol";
    r = pthread_mutexattr_setprotocol(&attr, PTHREAD_PRIO_INHERIT);
    if (r == 0) {
        // glibc refuses here (ENOTSUP) where the kernel lacks the futex
        // operations of priority inheritance; musl in setprotocol.
        call = "pthread_mutex_init";
        r = pthread_mutex_init(&mutex, &attr);
    }
    (void)pthread_mutexattr_destroy(&attr);  // cannot fail once made
    return r;
}
}  // namespace

RtMutex::RtMutex()
{
    const char *call = nullptr;
    const int r = InitInheriting(mHandle, call);
    if (r == 0) {
        return;
    }
    // A default mutex needs no resources with glibc or musl: it cannot fail.
    (void)pthread_mutex_init(&mHandle, nullptr);
    if (!fallbackReported.exchange(true)) {
        OSAL_LOGW("HThread", "%s: no priority inheritance (%d), the library's locks are plain mutexes",
                  call, r);
    }
}

// A thread that blocks on a priority-inheriting mutex goes through the
// kernel, which then hands the mutex over to it at the next unlock: the
// unlocking thread cannot take it back before the waiter runs, and each
// hand-over costs both threads a system call and a switch. The library's
// critical sections are short, so a holder on another CPU is usually done
// within the spin below (some tens of microseconds at most); only a holder
// that does not run (preempted, or on this CPU) makes the caller block, and
// the holder then runs at the caller's priority until it unlocks. (With 100
// rounds instead of 1,000, the queue bench's producer and worker still met
// in the kernel often, and the queue's throughput fell below what it has
// with a plain mutex.)
void RtMutex::LockContended()
{
    constexpr int kSpins = 1000;
    for (int i = 0; i < kSpins; i++) {
#if defined(__x86_64__) || defined(__i386__)
        __builtin_ia32_pause();
#elif defined(__aarch64__)
        __asm__ __volatile__("yield");
#endif
        if (pthread_mutex_trylock(&mHandle) == 0) {
            return;
        }
    }
    // Fails only on a deadlock, which the library's lock order rules out.
    (void)pthread_mutex_lock(&mHandle);
}

RtMutex::~RtMutex()
{
    (void)pthread_mutex_destroy(&mHandle);  // nobody holds it any more
}

// The waiter reads the sequence under the mutex, and every notification
// advances it under the mutex too: one that comes between the unlock and the
// futex wait makes the wait return at once, so none is lost.
void RtCond::Wait(RtMutex &mutex)
{
    const uint32_t seen = mSequence.load(std::memory_order_relaxed);
    mWaiters++;
    mutex.Unlock();
    // EAGAIN (notified meanwhile), EINTR: a spurious wake-up for the caller.
    (void)syscall(SYS_futex, &mSequence, FUTEX_WAIT_PRIVATE, seen, nullptr, nullptr, 0);
    mutex.Lock();
    mWaiters--;
}

bool RtCond::WaitUntil(RtMutex &mutex, const timespec &deadline)
{
    const uint32_t seen = mSequence.load(std::memory_order_relaxed);
    mWaiters++;
    mutex.Unlock();
    // FUTEX_WAIT_BITSET takes an absolute CLOCK_MONOTONIC time.
    const long r = syscall(SYS_futex, &mSequence, FUTEX_WAIT_BITSET_PRIVATE, seen, &deadline, nullptr,
                           FUTEX_BITSET_MATCH_ANY);
    const bool timedOut = r != 0 && errno == ETIMEDOUT;
    mutex.Lock();
    mWaiters--;
    return timedOut;
}

void RtCond::WakeAll()
{
    mSequence.fetch_add(1, std::memory_order_relaxed);
    (void)syscall(SYS_futex, &mSequence, FUTEX_WAKE_PRIVATE, INT_MAX, nullptr, nullptr, 0);
}

}  // namespace osal::internal
