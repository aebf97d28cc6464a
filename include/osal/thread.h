// SPDX-License-Identifier: Apache-2.0
#ifndef OSAL_THREAD_H
#define OSAL_THREAD_H

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "osal/export.h"
#include "osal/rt_mutex.h"
#include "osal/thread_annotations.h"

namespace osal {

// The calling thread's kernel thread id (the gettid system call). Never fails.
OSAL_EXPORT int GetTid();

// The calling thread's POSIX handle (pthread_self), usable as the first
// argument of SetThreadPriority. Never fails.
OSAL_EXPORT long GetThreadId();

// Sets the calling thread's kernel name; the kernel keeps the first 15 bytes.
// An empty name logs a warning and leaves the name as it was.
OSAL_EXPORT void SetThreadName(const std::string &name);

// Puts the thread with POSIX handle `thread` under SCHED_FIFO at `priority`.
// Returns 0, or the positive error number of the failing pthread call with
// one error line; on failure the thread's scheduling is unchanged.
OSAL_EXPORT int SetThreadPriority(long thread, int priority);

// Abstract named worker thread running at a SCHED_FIFO priority. A derived
// class supplies Run(), which the worker calls until it returns false or the
// owner calls Stop(). The owner must call Stop() before destroying a derived
// object; the base destructor's Stop() runs after the derived part is gone.
// The worker itself may destroy the object only after its loop has ended,
// from code that runs on the worker at its exit (a thread_local object's
// destructor, say): the worker is then detached and nobody can join it, so
// the code it still runs must stay loaded until the thread has exited.
// Destroying the object from inside Run() ends the process: Stop() refuses
// the worker itself, and a joinable std::thread is destroyed.
class OSAL_EXPORT Thread {
public:
    // The numeric value is the SCHED_FIFO priority itself; any int32_t value
    // may be cast in and is passed through unchanged.
    enum Priority : int32_t {
        kPriorityLowest = 1,
        kPriorityDefault = 10,
        kPriorityHigh = 50,
        kPriorityHighest = 99,
    };

    Thread();
    virtual ~Thread();
    Thread(const Thread &) = delete;
    Thread &operator=(const Thread &) = delete;
    Thread(Thread &&) = delete;
    Thread &operator=(Thread &&) = delete;

    // Creates the worker and returns without waiting for it to begin.
    // 0: created. -17: a worker exists (running, or ended but not stopped);
    // nothing changes, info line. -12: no worker could be created (copying
    // the name or creating the thread ran out of memory, or the system
    // refused a thread), error line; the name is replaced unless copying it
    // is what failed. Holds the object's lock throughout.
    int Start(const std::string &name, Priority priority) OSAL_EXCLUDES(mMutex);

    // Asks the worker to end and joins it; does not interrupt a running Run().
    // A no-op without a worker. Refused with a warning from the worker itself,
    // which then goes on as Run()'s result decides. Only one thread at a time
    // may call Stop() on a given Thread. Must not be called while holding a
    // lock that Run() needs to return.
    void Stop() OSAL_EXCLUDES(mMutex);

    // The worker's kernel thread id while there is a worker, else -1. Until a
    // new worker has stored its id this is the previous worker's id (or -1).
    int GetId() OSAL_EXCLUDES(mMutex);

protected:
    // One portion of the worker's work; true asks for another call. Called
    // only on the worker, never with the object's lock held.
    virtual bool Run() OSAL_EXCLUDES(mMutex) = 0;

private:
    // The worker's entry routine: stores mId, names the worker, applies
    // mPriority and loops over Run(). Not exported.
    OSAL_HIDDEN void ThreadFunc() OSAL_EXCLUDES(mMutex);

    // The worker reads mName, mPriority and mThread without the lock once it
    // runs: Start changes them only while there is no worker.
    std::string mName OSAL_GUARDED_BY(mMutex);
    Priority mPriority OSAL_GUARDED_BY(mMutex);                    // set by a successful Start
    int mId OSAL_GUARDED_BY(mMutex);                               // written by the worker when it begins
    std::unique_ptr<std::thread> mThread OSAL_GUARDED_BY(mMutex);  // null means stopped
    std::atomic<bool> mStop;  // set by Stop, cleared by Start; read by the worker
    // Priority-inheriting: a SCHED_FIFO worker that waits for it (GetId from
    // Run) waits only for its holder's critical section. Not recursive.
    internal::RtMutex mMutex;
    internal::RtCond mCond;  // notified when the worker has stored mId
};

}  // namespace osal

#endif  // OSAL_THREAD_H
