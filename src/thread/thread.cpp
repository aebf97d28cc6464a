// SPDX-License-Identifier: Apache-2.0
#include "osal/thread.h"

#include <pthread.h>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <new>
#include <system_error>

#include "common/results.h"
#include "log/log.h"

namespace osal {
namespace {
constexpr const char *kTag = "HThread";

// The Thread whose loop the calling thread is running, while it runs it.
thread_local const Thread *tLoopOf = nullptr;
}  // namespace

int GetTid()
{
    return static_cast<int>(syscall(SYS_gettid));
}

long GetThreadId()
{
    return static_cast<long>(pthread_self());
}

void SetThreadName(const std::string &name)
{
    if (name.empty()) {
        OSAL_LOGW(kTag, "%s: ThreadName can't be empty.", "SetThreadName");
        return;
    }
    (void)prctl(PR_SET_NAME, name.c_str(), 0, 0, 0);  // the kernel keeps 15 bytes; nothing to report
}

int SetThreadPriority(long thread, int priority)
{
    sched_param param{};
    int policy = 0;
    const auto handle = static_cast<pthread_t>(thread);
    int r = pthread_getschedparam(handle, &policy, &param);
    if (r != 0) {
        OSAL_LOGE(kTag, "%s: pthread_getschedparam failed: %d", "SetThreadPriority", r);
        return r;
    }
    param.sched_priority = priority;
    r = pthread_setschedparam(handle, SCHED_FIFO, &param);
    if (r != 0) {
        OSAL_LOGE(kTag, "%s: pthread_setschedparam failed: %d", "SetThreadPriority", r);
        return r;
    }
    return 0;
}

Thread::Thread() : mName("Unkown"), mPriority(kPriorityDefault), mId(-1), mStop(true) {}

Thread::~Thread()
{
    {
        internal::RtLock lock(mMutex);
        // Destroyed by its own worker after the worker has left its loop (a
        // derived class may hand its object to the worker's exit, as the
        // message queue does when it is destroyed from its own HandleMsg):
        // nobody can join the worker any more, so it ends detached. Destroyed
        // from inside Run, the loop would go on over a freed object: that stays
        // forbidden, and ends the process as before.
        if (mThread != nullptr && mThread->get_id() == std::this_thread::get_id() &&
            tLoopOf != this) {
            mThread->detach();
            mThread.reset();
        }
    }
    Stop();
}

int Thread::Start(const std::string &name, Priority priority)
{
    internal::RtLock lock(mMutex);
    if (mThread != nullptr) {
        OSAL_LOGI(kTag, "%s:  Thread %s is not stop, ignore!", "Start", mName.c_str());
        return internal::kResultExists;
    }
    // Copying the name may need memory; std::thread reports a refused thread
    // by std::system_error and a lack of memory by std::bad_alloc. None of
    // them may leave this call: each is a worker that could not be created.
    bool created = false;
    try {
        mName = name;
        mStop = false;
        mThread.reset(new std::thread(&Thread::ThreadFunc, this));
        created = true;
    } catch (const std::system_error &) {
    } catch (const std::bad_alloc &) {
    }
    if (!created) {
        OSAL_LOGE(kTag, "%s: Create thread %s failed!", "Start", name.c_str());
        mStop = true;
        return internal::kResultNoMemory;
    }
    mPriority = priority;
    return internal::kResultOk;
}

// The analysis cannot follow the worker past its first step: from there on it
// reads mName, mPriority and mThread without the lock, which is sound because
// Start changes them only while there is no worker, and Stop clears mThread
// only after the worker has ended.
OSAL_NO_THREAD_SAFETY_ANALYSIS void Thread::ThreadFunc()
{
    pthread_t handle;
    {
        internal::RtLock lock(mMutex);
        mId = GetTid();
        handle = mThread->native_handle();
        mCond.NotifyAll(mMutex);
    }
    // Start changes these only while there is no worker, and Stop clears
    // mThread only after the worker has ended, so they are stable from here.
    SetThreadName(mName);
    int r = SetThreadPriority(static_cast<long>(handle), mPriority);
    if (r != 0) {
        OSAL_LOGW(kTag, "%s, SetThreadPriority ret:%d, mId:%d", mName.c_str(), r, mId);
    }
    tLoopOf = this;
    while (!mStop.load()) {
        if (!Run()) {
            break;
        }
    }
    tLoopOf = nullptr;
}

void Thread::Stop()
{
    internal::RtLock lock(mMutex);
    if (mThread == nullptr) {
        return;
    }
    if (mThread->get_id() == std::this_thread::get_id()) {
        OSAL_LOGW(kTag, "%s: Thread %s is not allowed to stop itself", "Stop", mName.c_str());
        return;
    }
    mStop = true;
    if (mThread->joinable()) {
        // mThread stays set while the worker is joined (Start sees a worker,
        // GetId its id), and only this Stop clears it.
        std::thread *worker = mThread.get();
        lock.Unlock();
        worker->join();
        lock.Lock();
    }
    mThread.reset();
}

int Thread::GetId()
{
    internal::RtLock lock(mMutex);
    return mThread != nullptr ? mId : -1;
}

}  // namespace osal
