// SPDX-License-Identifier: Apache-2.0
#ifndef OSAL_TESTS_SYNC_H
#define OSAL_TESTS_SYNC_H

#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <thread>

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

    // Waits until the count reaches `n`; false once `timeout` has passed first.
    bool WaitFor(long n, std::chrono::milliseconds timeout = kGenerousTimeout)
    {
        return WaitFor(n, std::chrono::steady_clock::now() + timeout);
    }

private:
    std::mutex mMutex;
    std::condition_variable mCond;
    long mCount = 0;  // guarded by mMutex
};

// Ends the process with status 3 and a line naming `what` when it still lives
// after `limit`, so that a hung wait fails the test rather than blocks the run.
class Watchdog {
public:
    explicit Watchdog(std::chrono::milliseconds limit = std::chrono::seconds(30),
                      const char *what = "a wait")
        : mThread([this, limit, what] {
              if (!mDone.Wait(limit)) {
                  std::fprintf(stderr, "watchdog: %s hung for %lld ms\n", what,
                               static_cast<long long>(limit.count()));
                  _exit(3);
              }
          })
    {
    }
    ~Watchdog()
    {
        mDone.Set();
        mThread.join();
    }
    Watchdog(const Watchdog &) = delete;
    Watchdog &operator=(const Watchdog &) = delete;

private:
    Event mDone;
    std::thread mThread;
};

}  // namespace osaltest

#endif  // OSAL_TESTS_SYNC_H
