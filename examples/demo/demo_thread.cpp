// SPDX-License-Identifier: Apache-2.0
#include <pthread.h>
#include <sched.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>

#include "demo.h"
#include "osal/thread.h"

namespace {

// A worker that counts to three, one step per call of Run, then ends itself.
class Counter : public osal::Thread {
public:
    ~Counter() override { Stop(); }
    std::atomic<int> steps{0};

protected:
    bool Run() override
    {
        int policy = 0;
        sched_param param{};
        pthread_getschedparam(pthread_self(), &policy, &param);
        int step = ++steps;
        std::printf("  worker tid %d, step %d, %s priority %d\n", osal::GetTid(), step,
                    policy == SCHED_FIFO ? "SCHED_FIFO" : "non-real-time", param.sched_priority);
        return step < 3;
    }
};

}  // namespace

void DemoThread()
{
    Counter counter;
    if (counter.Start("demo-worker", osal::Thread::kPriorityDefault) != 0) {
        std::printf("  the worker could not be started\n");
        return;
    }
    while (counter.steps.load() < 3) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // The worker has ended itself; a second Start is refused until Stop.
    std::printf("  the worker has ended itself, but a second Start is refused until Stop:\n"
                "  expect the library's I line \"Start:  Thread demo-worker is not stop, ignore!\"\n");
    const int again = counter.Start("demo-worker", osal::Thread::kPriorityDefault);
    std::printf("  second Start without Stop: %d (%s)\n", again, std::strerror(-again));
    counter.Stop();
    std::printf("  after Stop, GetId() = %d\n", counter.GetId());
}
