// SPDX-License-Identifier: Apache-2.0
#ifndef OSAL_QUEUE_OBSERVE_H
#define OSAL_QUEUE_OBSERVE_H

// What a message queue tells about itself: its counters and histograms, its
// slow-message lines with their rate limit, and the trace slices of its
// deliveries. The arithmetic is pure and inline here; the trace descriptor is
// the one process-wide slot (queue_observe.cpp). Never installed.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "osal/msg_queue.h"

namespace osal::internal {

constexpr int kStatBuckets = MsgQueueStats::kBuckets;

// Whether the figures are counted: OSAL_QUEUE_COUNTING is a build option that
// exists to measure what counting costs. Off, every count stays 0.
#ifndef OSAL_QUEUE_COUNTING
#define OSAL_QUEUE_COUNTING 1
#endif
constexpr bool kCounting = OSAL_QUEUE_COUNTING != 0;

// The histogram bucket of a duration: 0 below 1 us, k for [2^(k-1), 2^k) us,
// the last for 2^(kStatBuckets-2) us (about 1.05 s) and more.
constexpr int DurationBucket(uint64_t ns)
{
    const uint64_t us = ns / 1000u;
    const int bits = us == 0 ? 0 : 64 - __builtin_clzll(us);  // 1 for 1 us, 2 for 2-3 us, ...
    return bits < kStatBuckets - 1 ? bits : kStatBuckets - 1;
}

// A monotonic count with a baseline: what it shows is the count since the
// last Reset. Bump is for one writer at a time (the queue lock's holder, or
// the worker); Add for any number at once; Read and Reset for any thread.
class StatCount {
public:
    void Bump() { BumpBy(1); }
    void Add(uint64_t n)
    {
        if (kCounting) {
            mCount.fetch_add(n, std::memory_order_relaxed);
        }
    }
    void BumpBy(uint64_t n)
    {
        if (kCounting) {
            mCount.store(mCount.load(std::memory_order_relaxed) + n, std::memory_order_relaxed);
        }
    }
    // The baseline is read first: a Reset that moved it had read the count
    // before, so the count read after it is never smaller.
    uint64_t Read() const
    {
        const uint64_t base = mBase.load(std::memory_order_acquire);
        const uint64_t count = mCount.load(std::memory_order_relaxed);
        return count >= base ? count - base : 0;
    }
    void Reset() { mBase.store(mCount.load(std::memory_order_relaxed), std::memory_order_release); }

private:
    std::atomic<uint64_t> mCount{0};
    std::atomic<uint64_t> mBase{0};
};

// A queue's counters. The fields written under the queue lock are queued,
// removed, dropped, refusedNoMem, pending and peak; the worker alone writes
// delivered and the histograms; refusedNoSys is counted without any lock.
struct QueueStats {
    // The lock holders' (producers' and the worker's alike).
    StatCount queued;
    StatCount removed;
    StatCount dropped;
    StatCount refusedNoSys;
    StatCount refusedNoMem;
    std::atomic<uint64_t> pending{0};
    std::atomic<uint64_t> peak{0};  // since the last Reset
    // The worker's alone, on lines of their own: a producer writing its
    // counts does not take them from the worker's cache.
    alignas(64) StatCount delivered;
    StatCount lateness[kStatBuckets];
    StatCount handleTime[kStatBuckets];

    // Needs the queue lock.
    void SetPending(uint64_t now)
    {
        if (!kCounting) {
            return;
        }
        pending.store(now, std::memory_order_relaxed);
        if (now > peak.load(std::memory_order_relaxed)) {
            peak.store(now, std::memory_order_relaxed);
        }
    }
    void Read(MsgQueueStats &out) const;
    void Reset();
};

// The delivery a queue's worker is in, for its stuck-handler watch: a
// sequence count, odd while a HandleMsg runs, around the delivery's figures.
// Begin and End are the worker's; Read is any thread's and fails (false)
// when a delivery began or ended while it read. Sequentially consistent
// throughout: a reader that sees a later delivery's figures sees its count
// moved. Used only while a watch runs.
class DeliveryMark {
public:
    void Begin(const void *handler, uint64_t dueNs, uint64_t startNs)
    {
        mHandler.store(handler);
        mDueNs.store(dueNs);
        mStartNs.store(startNs);
        mSeq.store(mSeq.load(std::memory_order_relaxed) + 1);
    }
    void End() { mSeq.store(mSeq.load(std::memory_order_relaxed) + 1); }

    struct Figures {
        uint64_t seq;  // odd: a HandleMsg runs
        const void *handler;
        uint64_t dueNs;
        uint64_t startNs;
    };
    bool Read(Figures &out) const
    {
        out.seq = mSeq.load();
        out.handler = mHandler.load();
        out.dueNs = mDueNs.load();
        out.startNs = mStartNs.load();
        return mSeq.load() == out.seq;
    }

private:
    std::atomic<uint64_t> mSeq{0};
    std::atomic<const void *> mHandler{nullptr};
    std::atomic<uint64_t> mDueNs{0};
    std::atomic<uint64_t> mStartNs{0};
};

// How often the worker times a HandleMsg when nothing else asks it to: one
// delivery in kTimedEvery. A clock reading per delivery would cost a busy
// queue a sixth of its speed; the run-time histogram is a sample of every
// kTimedEvery-th delivery then. Every delivery is timed while a slow-
// HandleMsg threshold, the stuck-handler watch or tracing is on.
constexpr uint32_t kTimedEvery = 8;

// The rate limit of a queue's slow-message lines: at most kSlowLinesPerSecond
// in each second (a window that begins with its first line); what is left out
// is counted and told once the window has passed. Used by the worker alone.
constexpr uint32_t kSlowLinesPerSecond = 10;

class SlowLineLimit {
public:
    // Whether a line may be written at `nowNs`. When a window has passed with
    // lines left out, `*suppressed` is their number (to be told first);
    // otherwise 0.
    bool Admit(uint64_t nowNs, uint64_t *suppressed)
    {
        *suppressed = 0;
        if (mLines == 0 || nowNs - mWindowStart >= 1000000000u) {
            *suppressed = mSuppressed;
            mWindowStart = nowNs;
            mLines = 0;
            mSuppressed = 0;
        }
        if (mLines < kSlowLinesPerSecond) {
            mLines++;
            return true;
        }
        mSuppressed++;
        return false;
    }

private:
    uint64_t mWindowStart = 0;
    uint32_t mLines = 0;  // written in the current window
    uint64_t mSuppressed = 0;
};

// Trace lines in the text form that system trace tools read from the
// kernel's trace_marker, one line each. Each writes at most `size` bytes
// (cut, never unterminated) and returns the length written, without the
// terminator.
inline size_t TraceLength(int n, size_t size)
{
    if (n < 0 || size == 0) {
        return 0;
    }
    return static_cast<size_t>(n) < size ? static_cast<size_t>(n) : size - 1;
}

inline size_t FormatTraceBegin(char *out, size_t size, int pid, const char *queue, const void *handler,
                               uint64_t latenessNs)
{
    return TraceLength(std::snprintf(out, size, "B|%d|%s %p|lateness_us=%llu\n", pid, queue, handler,
                                     static_cast<unsigned long long>(latenessNs / 1000u)),
                       size);
}

inline size_t FormatTraceEnd(char *out, size_t size, int pid)
{
    return TraceLength(std::snprintf(out, size, "E|%d\n", pid), size);
}

inline size_t FormatTraceCounter(char *out, size_t size, int pid, const char *queue, uint64_t pending)
{
    return TraceLength(std::snprintf(out, size, "C|%d|%s pending|%llu\n", pid, queue,
                                     static_cast<unsigned long long>(pending)),
                       size);
}

// The process-wide trace descriptor: a duplicate of the one given to
// MsgQueue::SetTraceFd, or -1 (queue_observe.cpp). TraceOn costs one relaxed
// load.
extern std::atomic<int> gTraceFd;
inline bool TraceOn()
{
    return gTraceFd.load(std::memory_order_relaxed) >= 0;
}
// Writes one line to the trace descriptor, if any; a failed write is lost.
void TraceWrite(const char *line, size_t length);
int TraceSetFd(int fd);

}  // namespace osal::internal

#endif  // OSAL_QUEUE_OBSERVE_H
