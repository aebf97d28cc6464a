// SPDX-License-Identifier: Apache-2.0
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <thread>

#include "demo.h"
#include "osal/msg_queue.h"

namespace {

using Clock = std::chrono::steady_clock;

// Prints each delivery with the time since the demo queued it; the third
// delivery releases Wait through the handler's own latch.
class Printer : public osal::MsgHandlerBase {
public:
    // The caller takes the start time before it starts the queue, so the printed times also
    // include starting the worker and come out a little above 10, 20 and 30 ms.
    explicit Printer(Clock::time_point start) : mStart(start) {}

    void HandleMsg(const uint64_t &) override
    {
        const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - mStart);
        // The incremented value is kept in a local, so the number printed and the one tested below
        // are the same, and exactly one delivery sees 3.
        const int n = ++mDelivered;
        std::printf("  delivery %d on worker tid %d after %lld ms\n", n, osal::GetTid(),
                    static_cast<long long>(ms.count()));
        if (n == 3) {
            NotifyFinished();
        }
    }

private:
    Clock::time_point mStart;
    std::atomic<int> mDelivered{0};
};

// Only reports what the queue drops.
class Dropped : public osal::MsgHandlerBase {
public:
    // Due after 1000 ms but withdrawn once the third printer message has come, at about 30 ms, so
    // this line should not appear.
    void HandleMsg(const uint64_t &) override { std::printf("  (not expected: delivered)\n"); }
    void NotifyFinished() override
    {
        std::printf("  a pending message was withdrawn\n");
        // The base call is what lets Wait return; without it DemoMsgQueue would hang in
        // dropped.Wait().
        MsgHandlerBase::NotifyFinished();
    }
};

}  // namespace

void DemoMsgQueue()
{
    constexpr uint64_t kMs = 1000000;  // the queue counts delays in nanoseconds
    Printer printer(Clock::now());
    Dropped dropped;
    osal::MsgQueue queue;  // declared after its handlers: destroyed first
    if (queue.Start("demo-queue", osal::Thread::kPriorityDefault) != 0) {
        std::printf("  the queue could not be started\n");
        return;
    }
    // Queued out of order; delivered in due-time order: 10, 20, 30 ms.
    queue.QueueMsg(&printer, 30 * kMs);
    queue.QueueMsg(&printer, 10 * kMs);
    queue.QueueMsg(&printer, 20 * kMs);
    queue.QueueMsg(&dropped, 1000 * kMs);
    // Blocks until the third delivery. Without it, RemoveMsg and Stop would run while the
    // printer's messages were still pending.
    printer.Wait();
    queue.RemoveMsg(&dropped);  // its NotifyFinished runs here
    // Returns at once when RemoveMsg has withdrawn the message, as the latch is then already
    // released.
    dropped.Wait();
    queue.Stop();
    std::printf("  queueing on a stopped queue is refused:\n"
                "  expect the library's E line \"QueueMsg: QueueMsg thread not start!\"\n");
    // A refusal comes back as a negative errno value, hence the negation for strerror below.
    const int queued = queue.QueueMsg(&printer, 0);
    std::printf("  after Stop: GetThreadId() = %d, QueueMsg() = %d (%s)\n", queue.GetThreadId(), queued,
                std::strerror(-queued));
}

namespace {

// Counts down a latch of its own; one of them also takes its time.
class Worker : public osal::MsgHandlerBase {
public:
    explicit Worker(std::chrono::milliseconds takes) : mTakes(takes) {}
    void HandleMsg(const uint64_t &) override
    {
        // Sleeping here holds up the queue's worker thread, so messages that fall due meanwhile
        // are delivered late.
        std::this_thread::sleep_for(mTakes);
        NotifyFinished();
    }

private:
    std::chrono::milliseconds mTakes;
};

// Prints only the buckets that hold something. Bucket 0 is below 1 us and bucket i runs from
// 2^(i-1) to 2^i us: a HandleMsg of 5 ms, 5000 us, falls in bucket 13, printed as 4096-8192us.
void PrintBuckets(const char *what, const uint64_t (&buckets)[osal::MsgQueueStats::kBuckets])
{
    std::printf("  %s:", what);
    for (int i = 0; i < osal::MsgQueueStats::kBuckets; i++) {
        if (buckets[i] != 0) {
            if (i == 0) {
                std::printf(" <1us:%llu", static_cast<unsigned long long>(buckets[i]));
            } else {
                std::printf(" %llu-%lluus:%llu", 1ull << (i - 1), 1ull << i,
                            static_cast<unsigned long long>(buckets[i]));
            }
        }
    }
    std::printf("\n");
}

}  // namespace

void DemoMsgQueueObserve()
{
    constexpr uint64_t kMs = 1000000;
    Worker quick(std::chrono::milliseconds(0));
    Worker slow(std::chrono::milliseconds(5));
    Worker last(std::chrono::milliseconds(0));
    osal::MsgQueue queue;
    if (queue.Start("seen-queue", osal::Thread::kPriorityDefault) != 0) {
        std::printf("  the queue could not be started\n");
        return;
    }
    // Trace slices go to any descriptor the process gives: here a memory
    // file, on a device the kernel's trace_marker (see README).
    const int trace = memfd_create("demo-trace", MFD_CLOEXEC);
    // Set before the first message is queued, so that the slices cover all three. If memfd_create
    // failed, the demo goes on without a trace.
    if (trace >= 0 && osal::MsgQueue::SetTraceFd(trace) != 0) {
        std::printf("  tracing could not be turned on\n");
    }
    queue.SetSlowThresholds(0, 2 * kMs);  // off for lateness; a HandleMsg of 2 ms or more
    std::printf("  a HandleMsg of 5 ms against a threshold of 2 ms: the queue names the handler,\n"
                "  its due time and how long it ran;\n"
                "  expect the library's W line \"MsgProcessor: queue seen-queue, handler \"\n");
    // The slow handler starts at about 1 ms and runs for 5, so the last message, due at 2 ms,
    // waits until about 6 and shows up some 4 ms late in the lateness figures.
    queue.QueueMsg(&quick, 0);
    queue.QueueMsg(&slow, 1 * kMs);
    queue.QueueMsg(&last, 2 * kMs);
    // Waiting for this one is enough: it is due last, so the other two have been handled by then.
    last.Wait();
    // Wait can return while the last HandleMsg is still finishing, so the queue is stopped before
    // tracing is turned off and the figures are read.
    queue.Stop();
    (void)osal::MsgQueue::SetTraceFd(-1);

    osal::MsgQueueStats stats{};
    queue.GetStats(stats);
    std::printf("  figures: queued %llu, delivered %llu, removed %llu, dropped %llu, peak pending %llu\n",
                static_cast<unsigned long long>(stats.queued), static_cast<unsigned long long>(stats.delivered),
                static_cast<unsigned long long>(stats.removed), static_cast<unsigned long long>(stats.dropped),
                static_cast<unsigned long long>(stats.peakPending));
    PrintBuckets("lateness", stats.lateness);
    PrintBuckets("HandleMsg time", stats.handleTime);
    if (trace >= 0) {
        char text[1024] = {};
        // Reads from offset 0 whatever the file's own position, which the trace writes have moved
        // on. At most 1023 bytes are taken, so the zeroed last byte ends the string; a longer
        // trace is cut there.
        const ssize_t n = pread(trace, text, sizeof(text) - 1, 0);
        std::printf("  the trace slices written (as a system trace tool reads them):\n");
        for (const char *line = text; n > 0 && *line != '\0';) {
            const char *end = std::strchr(line, '\n');
            // A last line without a newline, as when the text was cut, runs to the terminator; the
            // step below then skips no newline and the loop ends.
            const int length = static_cast<int>(end != nullptr ? end - line : std::strlen(line));
            std::printf("    %.*s\n", length, line);
            line += length + (end != nullptr ? 1 : 0);
        }
        (void)close(trace);
    }
}
