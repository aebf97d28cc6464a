// SPDX-License-Identifier: Apache-2.0
#ifndef OSAL_TESTS_SYNC_H
#define OSAL_TESTS_SYNC_H

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace osaltest {

constexpr std::chrono::seconds kGenerousTimeout{10};

// A one-shot event: Wait returns once Set has been called (false on timeout).
class Event {
public:
    void Set()
    {
        std::lock_guard<std::mutex> lock(mMutex);
        mSet = true;
        mCond.notify_all();
    }

    bool Wait(std::chrono::milliseconds timeout = kGenerousTimeout)
    {
        std::unique_lock<std::mutex> lock(mMutex);
        return mCond.wait_for(lock, timeout, [this] { return mSet; });
    }

    bool IsSet()
    {
        std::lock_guard<std::mutex> lock(mMutex);
        return mSet;
    }

private:
    std::mutex mMutex;
    std::condition_variable mCond;
    bool mSet = false;  // guarded by mMutex
};

// A count that can be waited for.
class Counter {
public:
    void Add()
    {
        std::lock_guard<std::mutex> lock(mMutex);
        mCount++;
        mCond.notify_all();
    }

    long Value()
    {
        std::lock_guard<std::mutex> lock(mMutex);
        return mCount;
    }

    // Waits until the count reaches `n`; false once `until` has passed first.
    bool WaitFor(long n, std::chrono::steady_clock::time_point until)
    {
        std::unique_lock<std::mutex> lock(mMutex);
        return mCond.wait_until(lock, until, [&] { return mCount >= n; });
    }

private:
    std::mutex mMutex;
    std::condition_variable mCond;
    long mCount = 0;  // guarded by mMutex
};

}  // namespace osaltest

#endif  // OSAL_TESTS_SYNC_H
