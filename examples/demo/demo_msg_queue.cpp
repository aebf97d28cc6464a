// SPDX-License-Identifier: Apache-2.0
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "demo.h"
#include "osal/msg_queue.h"

namespace {

using Clock = std::chrono::steady_clock;

// Prints each delivery with the time since the demo queued it; the third
// delivery releases Wait through the handler's own latch.
class Printer : public osal::MsgHandlerBase {
public:
    explicit Printer(Clock::time_point start) : mStart(start) {}

    void HandleMsg(const uint64_t &) override
    {
        const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - mStart);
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
    void HandleMsg(const uint64_t &) override { std::printf("  (not expected: delivered)\n"); }
    void NotifyFinished() override
    {
        std::printf("  a pending message was withdrawn\n");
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
    printer.Wait();
    queue.RemoveMsg(&dropped);  // its NotifyFinished runs here
    dropped.Wait();
    queue.Stop();
    std::printf("  queueing on a stopped queue is refused:\n"
                "  expect the library's E line \"QueueMsg: QueueMsg thread not start!\"\n");
    const int queued = queue.QueueMsg(&printer, 0);
    std::printf("  after Stop: GetThreadId() = %d, QueueMsg() = %d (%s)\n", queue.GetThreadId(), queued,
                std::strerror(-queued));
}
