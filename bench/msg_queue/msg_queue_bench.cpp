// SPDX-License-Identifier: Apache-2.0
// The delayed-message queue (osal::MsgQueue) side by side with what a user
// would otherwise pick: a boost::asio io_context running steady_timers on one
// thread, a libuv loop with one uv_timer_t per message fed through a
// uv_async_t, and a plain mutex + condition variable + priority-queue worker.
//
// Run: scripts/bench-queue.sh (as root for the SCHED_FIFO rows). It builds the
// release preset, runs every row of the four with random interleaving and
// repetitions, prints the summary table of medians and ratios that this
// program adds after the rows, then counts instructions per message under
// callgrind. By hand:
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
//                 libuv's timers count whole milliseconds of a coarse clock:
//                 its lateness is up to a few milliseconds by design.
//   memory/*      1,000,000 messages pending (delays of 1-2 hours); counter
//                 bytes_per_msg = growth of the heap in use (mallinfo2:
//                 uordblks + hblkhd, so malloc's own headers and the slack
//                 of growing arrays are included) over the queuing, divided
//                 by the number of messages; rss_per_msg = growth of the
//                 resident set over the same, per message (memory touched;
//                 meaningful in a process that ran nothing before, so run
//                 the row alone: --benchmark_filter=^memory/osal$).
//   fill/*        the time to queue 1,000,000 messages at random delays of
//                 1-2 hours into an empty queue (what a queue of far timers
//                 costs its producer); the drop afterwards is not timed.
//   instructions/*  only under valgrind (callgrind, best with --instr-atstart=no):
//                 100,000 messages at delay 0 or random delays, after one
//                 warm-up round of the same, collected from queuing the first
//                 to delivering the last, on every thread; each round ends
//                 in a callgrind dump named after the row and its message
//                 count, which scripts/bench-queue.sh reads.
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <pthread.h>
#include <sched.h>
#include <unistd.h>
#include <uv.h>
#include <valgrind/callgrind.h>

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
#include <map>
#include <string>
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
    void Settle() {}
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
    void Settle() {}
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
    void Settle() {}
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


// A libuv loop on its own thread. Post hands (handler, due time) to the loop
// through a locked vector and a uv_async_t; the loop turns each into a
// uv_timer_t of its own, freed when it has fired. libuv's timers count
// milliseconds of its loop time (a coarse monotonic clock), so each timer is
// set for the first loop millisecond at or after the due time: never early.
class UvImpl {
public:
    explicit UvImpl(int fifo)
    {
        (void)uv_loop_init(&mLoop);
        (void)uv_async_init(&mLoop, &mAsync, &UvImpl::OnAsync);
        mAsync.data = this;
        mWorker = std::thread([this, fifo] {
            ApplySched(fifo);
            (void)uv_run(&mLoop, UV_RUN_DEFAULT);
        });
    }
    ~UvImpl()
    {
        {
            std::lock_guard<std::mutex> lock(mMutex);
            mStop = true;
        }
        (void)uv_async_send(&mAsync);
        mWorker.join();  // the loop ends once every handle is closed
        (void)uv_loop_close(&mLoop);
    }
    void Reserve(size_t) {}
    // Waits until the loop has made a timer of every message posted, and
    // drops the spare capacity of the hand-over vectors.
    void Settle()
    {
        while (mTimed.load() != mPosted) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        std::lock_guard<std::mutex> lock(mMutex);
        mIncoming.shrink_to_fit();
    }
    void Post(osal::IMsgHandler *h, uint64_t delay)
    {
        const uint64_t due = NowNs() + delay;
        bool wake = false;
        {
            std::lock_guard<std::mutex> lock(mMutex);
            wake = mIncoming.empty();  // otherwise a wake-up is on its way
            mIncoming.push_back(Request{h, due});
        }
        mPosted++;
        if (wake) {
            (void)uv_async_send(&mAsync);
        }
    }

private:
    struct Request {
        osal::IMsgHandler *handler;
        uint64_t due;  // steady clock, ns
    };

    static void OnAsync(uv_async_t *async)
    {
        auto *self = static_cast<UvImpl *>(async->data);
        bool stop = false;
        {
            std::lock_guard<std::mutex> lock(self->mMutex);
            self->mDraining.swap(self->mIncoming);
            stop = self->mStop;
        }
        const uint64_t loopMs = uv_now(&self->mLoop);
        for (const Request &r : self->mDraining) {
            auto *timer = new uv_timer_t;
            (void)uv_timer_init(&self->mLoop, timer);
            timer->data = r.handler;
            const uint64_t dueMs = (r.due + kMs - 1) / kMs;
            (void)uv_timer_start(timer, &UvImpl::OnTimer, dueMs > loopMs ? dueMs - loopMs : 0, 0);
        }
        self->mTimed.fetch_add(self->mDraining.size());
        self->mDraining.clear();
        if (self->mDraining.capacity() > 4096) {
            std::vector<Request>().swap(self->mDraining);
        }
        if (stop) {
            // Cancels what is still pending: closing a timer stops it.
            uv_walk(&self->mLoop, &UvImpl::CloseHandle, nullptr);
        }
    }
    static void OnTimer(uv_timer_t *timer)
    {
        static_cast<osal::IMsgHandler *>(timer->data)->HandleMsg(kZeroParam);
        uv_close(reinterpret_cast<uv_handle_t *>(timer), &UvImpl::FreeTimer);
    }
    static void CloseHandle(uv_handle_t *handle, void *)
    {
        if (uv_is_closing(handle) == 0) {
            uv_close(handle, handle->type == UV_TIMER ? &UvImpl::FreeTimer : nullptr);
        }
    }
    static void FreeTimer(uv_handle_t *handle) { delete reinterpret_cast<uv_timer_t *>(handle); }

    uv_loop_t mLoop{};
    uv_async_t mAsync{};
    std::mutex mMutex;
    std::vector<Request> mIncoming;  // guarded by mMutex
    std::vector<Request> mDraining;  // the loop's
    bool mStop = false;              // guarded by mMutex
    uint64_t mPosted = 0;            // the producer's
    std::atomic<uint64_t> mTimed{0};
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

// The resident set of the process, in bytes.
size_t ResidentBytes()
{
    size_t pages = 0;
    size_t resident = 0;
    FILE *statm = std::fopen("/proc/self/statm", "r");
    if (statm == nullptr) {
        return 0;
    }
    if (std::fscanf(statm, "%zu %zu", &pages, &resident) != 2) {
        resident = 0;
    }
    std::fclose(statm);
    return resident * static_cast<size_t>(sysconf(_SC_PAGESIZE));
}

template <class Impl>
void Memory(benchmark::State &state)
{
    constexpr size_t kPending = 1000000;
    const std::vector<uint64_t> delays = RandomDelays(kPending, kHour, 2 * kHour, 3);
    double bytesPerMsg = 0;
    double residentPerMsg = 0;
    for (auto _ : state) {
        CountingHandler handler;
        auto impl = std::make_unique<Impl>(0);
        impl->Reserve(kPending);
        const size_t before = HeapInUse();
        const size_t residentBefore = ResidentBytes();
        for (uint64_t d : delays) {
            impl->Post(&handler, d);
        }
        impl->Settle();
        const size_t after = HeapInUse();
        bytesPerMsg = static_cast<double>(after - before) / kPending;
        residentPerMsg = static_cast<double>(ResidentBytes() - residentBefore) / kPending;
        state.PauseTiming();
        impl.reset();  // drops or cancels everything pending
        state.ResumeTiming();
    }
    state.counters["bytes_per_msg"] = bytesPerMsg;
    state.counters["rss_per_msg"] = residentPerMsg;
}

template <class Impl>
void Fill(benchmark::State &state)
{
    constexpr size_t kPending = 1000000;
    const std::vector<uint64_t> delays = RandomDelays(kPending, kHour, 2 * kHour, 5);
    CountingHandler handler;
    for (auto _ : state) {
        state.PauseTiming();
        auto impl = std::make_unique<Impl>(0);
        impl->Reserve(kPending);
        state.ResumeTiming();
        for (uint64_t d : delays) {
            impl->Post(&handler, d);
        }
        impl->Settle();
        state.PauseTiming();
        impl.reset();  // drops or cancels everything pending
        state.ResumeTiming();
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kPending));
}

// Under callgrind: the instructions of one round of queuing and delivering,
// after a warm-up round, on every thread.
template <class Impl>
void Instructions(benchmark::State &state, const std::string &name)
{
    const size_t messages = static_cast<size_t>(state.range(1));
    const std::vector<uint64_t> delays = RandomDelays(messages, 0, state.range(0) ? kMs : 0, 1);
    const std::string dump = name + "/random:" + std::to_string(state.range(0)) + "/messages:" + std::to_string(messages);
    CountingHandler handler;
    Impl impl(0);
    auto round = [&] {
        handler.Arm(messages);
        for (uint64_t d : delays) {
            impl.Post(&handler, d);
        }
        handler.done.WaitAndReset();
    };
    round();
    for (auto _ : state) {
        CALLGRIND_ZERO_STATS;
        CALLGRIND_START_INSTRUMENTATION;
        round();
        CALLGRIND_STOP_INSTRUMENTATION;
        CALLGRIND_DUMP_STATS_AT(dump.c_str());
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * messages));
}

template <class Impl>
void Register(const std::string &impl)
{
    benchmark::RegisterBenchmark(("throughput/" + impl).c_str(), Throughput<Impl>)
        ->ArgNames({"fifo", "random"})
        ->ArgsProduct({{0, 10}, {0, 1}})
        ->Iterations(3)
        ->UseRealTime()
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark(("lateness/" + impl).c_str(), Lateness<Impl>)
        ->ArgNames({"fifo", "max_us"})
        ->ArgsProduct({{0, 10}, {10000, 1000}})
        ->Iterations(3)
        ->UseRealTime()
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark(("memory/" + impl).c_str(), Memory<Impl>)
        ->Iterations(1)
        ->UseRealTime()
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark(("fill/" + impl).c_str(), Fill<Impl>)
        ->Iterations(3)
        ->UseRealTime()
        ->Unit(benchmark::kMillisecond);
}

template <class Impl>
void RegisterInstructions(const std::string &impl)
{
    const std::string name = "instructions/" + impl;
    benchmark::RegisterBenchmark(name.c_str(), [name](benchmark::State &state) { Instructions<Impl>(state, name); })
        ->ArgNames({"random", "messages"})
        ->ArgsProduct({{0, 1}, {100000}})
        ->Iterations(1)
        ->UseRealTime()
        ->Unit(benchmark::kMillisecond);
}

// The console rows, then a table of the medians (or of the single runs) with
// the queue's ratio to each peer.
class SummaryReporter : public benchmark::ConsoleReporter {
public:
    SummaryReporter() : ConsoleReporter(isatty(STDOUT_FILENO) != 0 ? OO_Defaults : OO_Tabular) {}
    void ReportRuns(const std::vector<Run> &runs) override
    {
        ConsoleReporter::ReportRuns(runs);
        for (const Run &run : runs) {
            const bool single = run.run_type == Run::RT_Iteration && run.repetitions <= 1;
            if (run.error_occurred || !(single || run.aggregate_name == "median")) {
                continue;
            }
            Figures &f = mFigures[run.run_name.function_name + "|" + run.run_name.args];
            for (const auto &counter : run.counters) {
                f[counter.first] = counter.second.value;
            }
        }
    }
    void Finalize() override
    {
        ConsoleReporter::Finalize();
        Print("\nSummary (medians): the queue beside each peer; ratio = osal / peer\n");
        Print("%-44s %9s %9s %9s %9s   %7s %7s %7s\n", "workload", "osal", "plain", "asio", "libuv",
                    "/plain", "/asio", "/libuv");
        struct Row {
            const char *what;
            const char *family;
            const char *args;
            const char *counter;
            double scale;
        };
        const Row rows[] = {
            {"throughput, delay 0 (M msg/s)", "throughput", "fifo:0/random:0", "items_per_second", 1e-6},
            {"throughput, delays in [0, 1 ms] (M msg/s)", "throughput", "fifo:0/random:1", "items_per_second", 1e-6},
            {"throughput, delay 0, FIFO 10 (M msg/s)", "throughput", "fifo:10/random:0", "items_per_second", 1e-6},
            {"throughput, [0, 1 ms], FIFO 10 (M msg/s)", "throughput", "fifo:10/random:1", "items_per_second", 1e-6},
            {"burst 2000, FIFO 10, <= 10 ms: p99 (us)", "lateness", "fifo:10/max_us:10000", "p99_us", 1},
            {"burst 2000, FIFO 10, <= 10 ms: p50 (us)", "lateness", "fifo:10/max_us:10000", "p50_us", 1},
            {"burst 2000, FIFO 10, <= 1 ms: p99 (us)", "lateness", "fifo:10/max_us:1000", "p99_us", 1},
            {"burst 2000, OTHER, <= 10 ms: p99 (us)", "lateness", "fifo:0/max_us:10000", "p99_us", 1},
            {"memory per pending message, 1M (bytes)", "memory", "", "bytes_per_msg", 1},
            {"resident per pending message, 1M (bytes)", "memory", "", "rss_per_msg", 1},
            {"queuing 1M at 1-2 h (M msg/s)", "fill", "", "items_per_second", 1e-6},
        };
        for (const Row &row : rows) {
            double value[4] = {0, 0, 0, 0};
            bool have[4] = {false, false, false, false};
            const char *impls[4] = {"osal", "plain", "asio", "libuv"};
            for (int i = 0; i < 4; i++) {
                auto it = mFigures.find(std::string(row.family) + "/" + impls[i] + "|" + row.args);
                if (it != mFigures.end() && it->second.count(row.counter) != 0) {
                    value[i] = it->second.at(row.counter) * row.scale;
                    have[i] = true;
                }
            }
            if (!have[0]) {
                continue;
            }
            Print("%-44s", row.what);
            for (int i = 0; i < 4; i++) {
                if (have[i]) {
                    Print(" %9.2f", value[i]);
                } else {
                    Print(" %9s", "-");
                }
            }
            Print("  ");
            for (int i = 1; i < 4; i++) {
                if (have[i] && value[i] != 0) {
                    Print(" %6.2fx", value[0] / value[i]);
                } else {
                    Print(" %7s", "-");
                }
            }
            Print("\n");
        }
    }

private:
    // printf into the reporter's stream, after its rows.
    template <class... Args>
    void Print(const char *format, Args... args)
    {
        char line[256];
        (void)std::snprintf(line, sizeof(line), format, args...);
        GetOutputStream() << line;
    }

    using Figures = std::map<std::string, double>;
    std::map<std::string, Figures> mFigures;  // by "family/impl|args"
};

}  // namespace

int main(int argc, char **argv)
{
    if (RUNNING_ON_VALGRIND != 0) {
        RegisterInstructions<OsalImpl>("osal");
        RegisterInstructions<PlainImpl>("plain");
        RegisterInstructions<AsioImpl>("asio");
        RegisterInstructions<UvImpl>("libuv");
    } else {
        Register<OsalImpl>("osal");
        Register<PlainImpl>("plain");
        Register<AsioImpl>("asio");
        Register<UvImpl>("libuv");
    }
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }
    SummaryReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
