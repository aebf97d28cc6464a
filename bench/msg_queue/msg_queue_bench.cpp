// SPDX-License-Identifier: Apache-2.0
// The delayed-message queue (osal::MsgQueue) side by side with what a user
// would otherwise pick: a boost::asio io_context running steady_timers on one
// thread, and a plain mutex + condition variable + priority-queue worker.
//
// Run (as root for the SCHED_FIFO rows; the machine is shared, so compare
// medians of one run, with the runs of the three interleaved):
//   cmake --preset release && cmake --build --preset release -j8 --target msg_queue_bench
//   build/release/bench/msg_queue_bench --benchmark_repetitions=5 --benchmark_report_aggregates_only=true --benchmark_enable_random_interleaving=true
//
// Workloads, each for every implementation; `fifo` is the worker's scheduling
// (0: SCHED_OTHER, 10: SCHED_FIFO 10), set on the worker thread itself:
//   throughput/*  one producer queues 200,000 messages as fast as it can, at
//                 delay 0 (random:0) or at random delays in [0, 1 ms]
//                 (random:1); timed until the last one has been delivered.
//   lateness/*    2,000 messages, one queued every 5 us, each at a random delay
//                 in [0, max_us] by a producer under the same scheduling as the
//                 worker; lateness = delivery (entry of HandleMsg)
//                 minus due time (steady clock at queuing plus the delay);
//                 counters p50_us, p99_us, max_us over 3 rounds (6,000 samples).
//   memory/*      1,000,000 messages pending (delays of 1-2 hours); counter
//                 bytes_per_msg = growth of the heap in use (mallinfo2:
//                 uordblks + hblkhd, so malloc's own headers and the slack
//                 of growing arrays are included) over the queuing, divided
//                 by the number of messages.
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <queue>
#include <random>
#include <thread>
#include <vector>

#include "osal/msg_queue.h"

namespace {

constexpr uint64_t kUs = 1000;
constexpr uint64_t kMs = 1000 * kUs;
constexpr uint64_t kHour = uint64_t{3600} * 1000 * kMs;
const uint64_t kZeroParam = 0;

uint64_t NowNs()
{
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                     std::chrono::steady_clock::now().time_since_epoch())
                                     .count());
}

// Puts the calling thread under SCHED_OTHER (0) or SCHED_FIFO at `fifo`.
void ApplySched(int fifo)
{
    sched_param param{};
    param.sched_priority = fifo;
    if (pthread_setschedparam(pthread_self(), fifo == 0 ? SCHED_OTHER : SCHED_FIFO, &param) != 0) {
        std::fprintf(stderr, "msg_queue_bench: scheduling %d refused\n", fifo);
    }
}

// A handler that runs a function: used to set up the worker.
class FnHandler : public osal::MsgHandlerBase {
public:
    explicit FnHandler(std::function<void()> fn) : mFn(std::move(fn)) {}
    void HandleMsg(const uint64_t &) override { mFn(); }

private:
    std::function<void()> mFn;
};

// A one-shot latch for the producer to wait on.
class Done {
public:
    void Set()
    {
        std::lock_guard<std::mutex> lock(mMutex);
        mDone = true;
        mCond.notify_all();
    }
    void WaitAndReset()
    {
        std::unique_lock<std::mutex> lock(mMutex);
        mCond.wait(lock, [this] { return mDone; });
        mDone = false;
    }

private:
    std::mutex mMutex;
    std::condition_variable mCond;
    bool mDone = false;
};

// Counts deliveries on the worker; the last expected one sets the latch.
class CountingHandler : public osal::MsgHandlerBase {
public:
    void Arm(uint64_t n)
    {
        mCount.store(0);
        mTarget.store(n);
    }
    void HandleMsg(const uint64_t &) override
    {
        if (mCount.fetch_add(1, std::memory_order_relaxed) + 1 == mTarget.load(std::memory_order_relaxed)) {
            done.Set();
        }
    }
    Done done;

private:
    std::atomic<uint64_t> mCount{0};
    std::atomic<uint64_t> mTarget{0};
};

// One per message: knows its due time and records its lateness.
struct Round {
    std::vector<int64_t> lateness;
    std::atomic<size_t> left{0};
    Done done;
};

class LateHandler : public osal::MsgHandlerBase {
public:
    void HandleMsg(const uint64_t &) override
    {
        const uint64_t now = NowNs();
        round->lateness[index] = static_cast<int64_t>(now - due);
        if (round->left.fetch_sub(1) == 1) {
            round->done.Set();
        }
    }
    uint64_t due = 0;
    size_t index = 0;
    Round *round = nullptr;
};

// ------------------------------------------------------ the implementations

class OsalImpl {
public:
    explicit OsalImpl(int fifo)
    {
        mQueue.Start("bench-osal", static_cast<osal::Thread::Priority>(fifo == 0 ? 10 : fifo));
        Done ready;
        FnHandler setup([&] {
            ApplySched(fifo);
            ready.Set();
        });
        mQueue.QueueMsg(&setup, 0);
        ready.WaitAndReset();
    }
    ~OsalImpl() { mQueue.Stop(); }
    void Reserve(size_t) {}
    void Post(osal::IMsgHandler *h, uint64_t delay) { mQueue.QueueMsg(h, delay); }

private:
    osal::MsgQueue mQueue;
};

class AsioImpl {
public:
    explicit AsioImpl(int fifo)
        : mGuard(mIo.get_executor()), mWorker([this, fifo] {
              ApplySched(fifo);
              mIo.run();
          })
    {
    }
    ~AsioImpl()
    {
        if (mLive.load() > 0) {
            // Cancel what is still pending; each completion frees its timer.
            boost::asio::post(mIo, [this] {
                for (boost::asio::steady_timer *t : mTracked) {
                    t->cancel();
                }
            });
            while (mLive.load() > 0) {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        }
        mGuard.reset();
        mWorker.join();
    }
    // Keeps track of the timers (for cancelling them), in storage taken now.
    void Reserve(size_t n) { mTracked.reserve(n); }
    void Post(osal::IMsgHandler *h, uint64_t delay)
    {
        auto *t = new boost::asio::steady_timer(mIo);
        t->expires_after(std::chrono::nanoseconds(delay));
        mLive.fetch_add(1, std::memory_order_relaxed);
        if (mTracked.capacity() > mTracked.size()) {
            mTracked.push_back(t);
        }
        t->async_wait([this, t, h](const boost::system::error_code &ec) {
            if (!ec) {
                h->HandleMsg(kZeroParam);
            }
            delete t;
            mLive.fetch_sub(1, std::memory_order_relaxed);
        });
    }

private:
    boost::asio::io_context mIo{1};
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> mGuard;
    std::vector<boost::asio::steady_timer *> mTracked;
    std::atomic<size_t> mLive{0};
    std::thread mWorker;
};

class PlainImpl {
public:
    explicit PlainImpl(int fifo) : mWorker([this, fifo] { Loop(fifo); }) {}
    ~PlainImpl()
    {
        {
            std::lock_guard<std::mutex> lock(mMutex);
            mStop = true;
            mCond.notify_one();
        }
        mWorker.join();
    }
    void Reserve(size_t) {}
    void Post(osal::IMsgHandler *h, uint64_t delay)
    {
        std::lock_guard<std::mutex> lock(mMutex);
        const uint64_t seq = mSeq++;
        mQueue.push(Entry{NowNs() + delay, seq, h});
        if (mQueue.top().seq == seq) {
            mCond.notify_one();
        }
    }

private:
    struct Entry {
        uint64_t due;
        uint64_t seq;
        osal::IMsgHandler *handler;
    };
    struct Later {
        bool operator()(const Entry &a, const Entry &b) const
        {
            return a.due != b.due ? a.due > b.due : a.seq > b.seq;
        }
    };

    void Loop(int fifo)
    {
        ApplySched(fifo);
        std::unique_lock<std::mutex> lock(mMutex);
        while (!mStop) {
            if (mQueue.empty()) {
                mCond.wait(lock);
                continue;
            }
            const Entry top = mQueue.top();
            if (top.due <= NowNs()) {
                mQueue.pop();
                lock.unlock();
                top.handler->HandleMsg(kZeroParam);
                lock.lock();
                continue;
            }
            mCond.wait_until(lock, std::chrono::steady_clock::time_point(
                                       std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                           std::chrono::nanoseconds(top.due))));
        }
    }

    std::mutex mMutex;
    std::condition_variable mCond;
    std::priority_queue<Entry, std::vector<Entry>, Later> mQueue;
    uint64_t mSeq = 0;
    bool mStop = false;
    std::thread mWorker;
};

// -------------------------------------------------------------- workloads

std::vector<uint64_t> RandomDelays(size_t n, uint64_t lo, uint64_t hi, uint64_t seed)
{
    std::mt19937_64 random(seed);
    std::uniform_int_distribution<uint64_t> pick(lo, hi);
    std::vector<uint64_t> delays(n);
    for (uint64_t &d : delays) {
        d = hi == 0 ? 0 : pick(random);
    }
    return delays;
}

template <class Impl>
void Throughput(benchmark::State &state)
{
    constexpr size_t kMessages = 200000;
    const int fifo = static_cast<int>(state.range(0));
    const std::vector<uint64_t> delays = RandomDelays(kMessages, 0, state.range(1) ? kMs : 0, 1);
    CountingHandler handler;
    Impl impl(fifo);
    for (auto _ : state) {
        handler.Arm(kMessages);
        for (uint64_t d : delays) {
            impl.Post(&handler, d);
        }
        handler.done.WaitAndReset();
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kMessages));
}

template <class Impl>
void Lateness(benchmark::State &state)
{
    constexpr size_t kMessages = 2000;
    constexpr uint64_t kSpacing = 5 * kUs;
    const int fifo = static_cast<int>(state.range(0));
    const uint64_t maxDelay = static_cast<uint64_t>(state.range(1)) * kUs;
    std::unique_ptr<LateHandler[]> handlers(new LateHandler[kMessages]);
    Round round;
    round.lateness.resize(kMessages);
    std::vector<int64_t> all;
    Impl impl(fifo);
    // The producer runs under the worker's scheduling: a producer preempted
    // while it holds the queue's lock would otherwise hold up the worker.
    ApplySched(fifo);
    uint64_t seed = 7;
    for (auto _ : state) {
        const std::vector<uint64_t> delays = RandomDelays(kMessages, 0, maxDelay, seed++);
        round.left.store(kMessages);
        const uint64_t start = NowNs();
        for (size_t i = 0; i < kMessages; i++) {
            while (NowNs() < start + i * kSpacing) {
            }
            LateHandler &h = handlers[i];
            h.index = i;
            h.round = &round;
            h.due = NowNs() + delays[i];
            impl.Post(&h, delays[i]);
        }
        round.done.WaitAndReset();
        all.insert(all.end(), round.lateness.begin(), round.lateness.end());
    }
    ApplySched(0);
    std::sort(all.begin(), all.end());
    auto us = [&](double q) {
        return static_cast<double>(all[std::min(all.size() - 1, static_cast<size_t>(q * static_cast<double>(all.size())))]) / 1000.0;
    };
    state.counters["p50_us"] = us(0.50);
    state.counters["p99_us"] = us(0.99);
    state.counters["max_us"] = static_cast<double>(all.back()) / 1000.0;
}

size_t HeapInUse()
{
    const struct mallinfo2 info = mallinfo2();
    return info.uordblks + info.hblkhd;
}

template <class Impl>
void Memory(benchmark::State &state)
{
    constexpr size_t kPending = 1000000;
    const std::vector<uint64_t> delays = RandomDelays(kPending, kHour, 2 * kHour, 3);
    double bytesPerMsg = 0;
    for (auto _ : state) {
        CountingHandler handler;
        auto impl = std::make_unique<Impl>(0);
        impl->Reserve(kPending);
        const size_t before = HeapInUse();
        for (uint64_t d : delays) {
            impl->Post(&handler, d);
        }
        const size_t after = HeapInUse();
        bytesPerMsg = static_cast<double>(after - before) / kPending;
        state.PauseTiming();
        impl.reset();  // drops or cancels everything pending
        state.ResumeTiming();
    }
    state.counters["bytes_per_msg"] = bytesPerMsg;
}

#define OSAL_QUEUE_BENCH(kind, impl, name)                                                   \
    BENCHMARK_TEMPLATE(Throughput, impl)                                                     \
        ->Name("throughput/" name)                                                           \
        ->ArgNames({"fifo", "random"})                                                       \
        ->ArgsProduct({{0, 10}, {0, 1}})                                                     \
        ->Iterations(3)                                                                      \
        ->UseRealTime()                                                                      \
        ->Unit(benchmark::kMillisecond);                                                     \
    BENCHMARK_TEMPLATE(Lateness, impl)                                                       \
        ->Name("lateness/" name)                                                             \
        ->ArgNames({"fifo", "max_us"})                                                       \
        ->ArgsProduct({{0, 10}, {10000, 1000}})                                              \
        ->Iterations(3)                                                                      \
        ->UseRealTime()                                                                      \
        ->Unit(benchmark::kMillisecond);                                                     \
    BENCHMARK_TEMPLATE(Memory, impl)->Name("memory/" name)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond)

OSAL_QUEUE_BENCH(osal, OsalImpl, "osal");
OSAL_QUEUE_BENCH(asio, AsioImpl, "asio");
OSAL_QUEUE_BENCH(plain, PlainImpl, "plain");

}  // namespace

BENCHMARK_MAIN();
