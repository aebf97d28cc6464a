// SPDX-License-Identifier: Apache-2.0
#ifndef OSAL_TESTS_PRIORITY_INVERSION_H
#define OSAL_TESTS_PRIORITY_INVERSION_H

// The classic priority inversion, staged on one CPU: an ordinary ("low")
// thread holds a lock of the library, a SCHED_FIFO worker at a high priority
// needs that lock at a due time, and a thread of middle SCHED_FIFO priority
// spins meanwhile. With a plain lock the worker waits as long as the middle
// thread spins (the low thread gets no CPU to release the lock); with a
// priority-inheriting lock the low thread runs at the worker's priority until
// it releases the lock, and the worker is late by that critical section only.
//
// A case runs in a child (OSAL_EXPECT_IN_CHILD), which pins itself to one CPU
// before it starts any thread. The spin is bounded (kSpin) and ends as soon as
// the worker got through (Spinner::Done); the bound that a case asserts
// (kInversionBound) lies ten times below the lateness of the inversion.

#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>

#include "common/sync.h"
#include "common/valgrind.h"

namespace osaltest {

constexpr int kInversionWorkerPriority = 30;  // the FIFO worker that needs the lock
constexpr int kInversionMiddlePriority = 20;  // the spinner
// The spin, and the bound on the worker's lateness. Where the kernel lets
// ordinary threads run after 950 ms of real-time load in a second (its
// real-time throttling, or its fair server), the low thread gets the CPU
// then, so that an inversion makes the worker about 850 ms late, not 1.9 s.
constexpr std::chrono::milliseconds kInversionSpin{2000};
constexpr std::chrono::milliseconds kInversionBound{80};
// How long after the low thread took the lock the worker's due time lies: the
// spinner is running by then.
constexpr std::chrono::milliseconds kInversionDueAfter{100};

// Why this process cannot stage the inversion, or an empty text.
inline std::string InversionSkipReason()
{
    if (RunningOnValgrind()) {
        return "valgrind runs one thread at a time and ignores scheduling priorities";
    }
    bool realTime = false;
    rlimit limit{};
    if (getrlimit(RLIMIT_RTPRIO, &limit) == 0 &&
        limit.rlim_cur >= static_cast<rlim_t>(kInversionWorkerPriority)) {
        realTime = true;
    }
    std::ifstream status("/proc/self/status");
    std::string line;
    while (!realTime && std::getline(status, line)) {
        if (line.rfind("CapEff:", 0) == 0) {
            realTime = ((std::stoull(line.substr(7), nullptr, 16) >> 23) & 1u) != 0;  // CAP_SYS_NICE
        }
    }
    if (!realTime) {
        return "SCHED_FIFO is not allowed here (needs root, CAP_SYS_NICE or RLIMIT_RTPRIO)";
    }
    // The platform itself: a mutex with priority inheritance that the C
    // library and the kernel accept (qemu-user, for one, may lack the futex
    // operations behind it).
    pthread_mutexattr_t attr;
    pthread_mutex_t mutex;
    bool inherits = pthread_mutexattr_init(&attr) == 0 &&
                    pthread_mutexattr_setprotocol(&attr, PTHREAD_PRIO_INHERIT) == 0 &&
                    pthread_mutex_init(&mutex, &attr) == 0;
    if (inherits) {
        inherits = pthread_mutex_lock(&mutex) == 0 && pthread_mutex_unlock(&mutex) == 0;
        (void)pthread_mutex_destroy(&mutex);
    }
    (void)pthread_mutexattr_destroy(&attr);
    if (!inherits) {
        return "this platform has no priority-inheriting mutexes";
    }
    return {};
}

// Pins the calling thread, and so every thread it starts afterwards, to the
// CPU it runs on. False if the kernel refused.
inline bool PinToOneCpu()
{
    const int cpu = sched_getcpu();
    if (cpu < 0) {
        return false;
    }
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(cpu, &set);
    return sched_setaffinity(0, sizeof(set), &set) == 0;
}

// Puts the calling thread under SCHED_FIFO at `priority`; false if refused.
inline bool BecomeFifo(int priority)
{
    sched_param param{};
    param.sched_priority = priority;
    return pthread_setschedparam(pthread_self(), SCHED_FIFO, &param) == 0;
}

// The middle-priority thread: blocked until Go, then spinning at SCHED_FIFO
// kInversionMiddlePriority until kInversionSpin has passed or Done is called.
class Spinner {
public:
    using Clock = std::chrono::steady_clock;

    Spinner()
        : mThread([this] {
              mFifo = BecomeFifo(kInversionMiddlePriority);
              mReady.Set();
              if (!mGo.Wait()) {
                  return;
              }
              mStarted = Clock::now();
              const Clock::time_point end = mStarted + kInversionSpin;
              while (!mDone.load(std::memory_order_relaxed) && Clock::now() < end) {
              }
              mEnded = Clock::now();
          })
    {
        mReady.Wait();
    }
    ~Spinner()
    {
        mGo.Set();  // a case that gave up early: let the thread end
        Join();
    }
    Spinner(const Spinner &) = delete;
    Spinner &operator=(const Spinner &) = delete;

    // Whether the spinner runs under SCHED_FIFO (read after construction).
    bool Fifo() const { return mFifo; }
    // Called by the low thread with the lock held: on one CPU the spinner
    // preempts it here.
    void Go() { mGo.Set(); }
    // The worker got through: the spin may end.
    void Done() { mDone.store(true); }
    // Waits for the spin to end; then Started and Ended are valid.
    void Join()
    {
        Done();
        if (mThread.joinable()) {
            mThread.join();
        }
    }
    Clock::time_point Started() const { return mStarted; }
    Clock::time_point Ended() const { return mEnded; }

private:
    Event mReady;
    Event mGo;
    std::atomic<bool> mDone{false};
    bool mFifo = false;  // written before mReady is set
    Clock::time_point mStarted{};
    Clock::time_point mEnded{};
    std::thread mThread;
};

// Milliseconds from `from` to `to` (negative if `to` comes first).
inline double MillisBetween(std::chrono::steady_clock::time_point from,
                            std::chrono::steady_clock::time_point to)
{
    return std::chrono::duration<double, std::milli>(to - from).count();
}

// The file through which a child hands its measurement to the parent, which
// prints it (a passing child's standard error is not shown). `parent` is the
// parent's process id: getpid() in the parent, getppid() in the child.
inline std::string InversionReportPath(pid_t parent)
{
    return ::testing::TempDir() + "osal-inversion-" + std::to_string(parent) + ".txt";
}

// In the child: writes `text` for the parent.
inline void WriteInversionReport(const std::string &text)
{
    std::ofstream(InversionReportPath(getppid())) << text;
}

// In the parent: prints what the child measured, and removes the file.
inline void PrintInversionReport()
{
    const std::string path = InversionReportPath(getpid());
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
        std::printf("%s\n", line.c_str());
    }
    std::remove(path.c_str());
}

// What a stage reports: when the worker's next piece of work fell due, and
// when the worker, having waited for the lock, got through.
struct InversionTimes {
    std::chrono::steady_clock::time_point due;
    std::chrono::steady_clock::time_point got;
};

// In the child: pins it to one CPU and runs `stage(spinner)`, which starts the
// worker, takes the lock on the calling (low, SCHED_OTHER) thread, calls
// spinner.Go() while holding it, lets it go and returns the worker's times
// after the worker got through. Expects the worker to be late by less than
// kInversionBound, and reports what it measured. A run in which the spinner
// did not start before the due time (a loaded machine) stages nothing and is
// repeated, at most three times in all.
template <typename Stage>
void ExpectNoInversion(const char *lock, Stage stage)
{
    ASSERT_TRUE(PinToOneCpu()) << "sched_setaffinity refused";
    for (int attempt = 1; attempt <= 3; attempt++) {
        Spinner spinner;
        ASSERT_TRUE(spinner.Fifo()) << "the spinner could not take SCHED_FIFO";
        const InversionTimes times = stage(spinner);
        spinner.Join();
        if (spinner.Started() >= times.due) {
            std::fprintf(stderr, "attempt %d: the spinner started %.1f ms after the due time\n",
                         attempt, MillisBetween(times.due, spinner.Started()));
            continue;
        }
        const double late = MillisBetween(times.due, times.got);
        char text[512];
        std::snprintf(text, sizeof(text),
                      "%s: the FIFO worker got through %.1f ms after its due time (bound %lld ms); "
                      "the middle-priority thread spun %.1f ms from %.1f ms before that due time "
                      "(at most %lld ms)",
                      lock, late, static_cast<long long>(kInversionBound.count()),
                      MillisBetween(spinner.Started(), spinner.Ended()),
                      MillisBetween(spinner.Started(), times.due),
                      static_cast<long long>(kInversionSpin.count()));
        std::fprintf(stderr, "%s\n", text);
        WriteInversionReport(text);
        EXPECT_LT(late, static_cast<double>(kInversionBound.count()))
            << "the worker waited for the middle-priority thread: a priority inversion";
        return;
    }
    ADD_FAILURE() << "three times the spinner did not start before the worker's due time";
}

}  // namespace osaltest

#endif  // OSAL_TESTS_PRIORITY_INVERSION_H
