// SPDX-License-Identifier: Apache-2.0
#include "osal/rt_mutex.h"

#include <atomic>
#include <cerrno>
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

RtMutex::~RtMutex()
{
    (void)pthread_mutex_destroy(&mHandle);  // nobody holds it any more
}

// glibc and musl fail none of these calls for CLOCK_MONOTONIC (they only fill
// in the objects), so their results carry nothing to act on.
RtCond::RtCond()
{
    pthread_condattr_t attr;
    (void)pthread_condattr_init(&attr);
    (void)pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
    (void)pthread_cond_init(&mCond, &attr);
    (void)pthread_condattr_destroy(&attr);
}

RtCond::~RtCond()
{
    (void)pthread_cond_destroy(&mCond);  // nobody waits any more
}

bool RtCond::WaitUntil(RtMutex &mutex, const timespec &deadline)
{
    return pthread_cond_timedwait(&mCond, &mutex.mHandle, &deadline) == ETIMEDOUT;
}

}  // namespace osal::internal
