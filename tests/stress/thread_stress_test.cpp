// SPDX-License-Identifier: Apache-2.0
// Start/stop storms on Thread from several owner threads at once.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/faults.h"
#include "common/log_capture.h"
#include "common/sync.h"
#include "osal/thread.h"
#include "platform_log.h"
#include "stress/stress.h"

namespace {

class CountingThread : public osal::Thread {
public:
    // The worker calls Run and touches the counters of this class, so it has to end before they
    // are destroyed; stopping in the base destructor would be too late.
    ~CountingThread() override { Stop(); }
    std::atomic<long> runs{0};
    std::atomic<int> lastTid{-1};

protected:
    bool Run() override
    {
        // fetch_add returns the count before this call, so the id is looked up on calls 1, 65, 129
        // and so on.
        if (runs.fetch_add(1) % 64 == 0) {
            lastTid = osal::GetTid();
        }
        // Alternate between ending itself and asking for more.
        return (runs.load() % 3) != 0;
    }
};

TEST(ThreadStressTest, OwnersStartAndStopTheirThreadsWhileOthersRaceToStartASharedOne)
{
    const auto deadline = std::chrono::steady_clock::now() + osaltest::StressDuration();
    constexpr int kOwners = 4;
    constexpr long kMaxCycles = 20000;
    // Declared ahead of the owner threads and used by them until the joins below.
    CountingThread shared;
    std::atomic<long> sharedStarts{0};
    std::atomic<long> sharedRefusals{0};
    std::atomic<long> failures{0};
    std::vector<std::thread> owners;
    for (int o = 0; o < kOwners; o++) {
        owners.emplace_back([&, o] {
            // Belongs to one owner thread alone, so its start, refusal and stop results are
            // predictable, unlike those of the shared object.
            CountingThread own;
            const std::string name = "own" + std::to_string(o);
            for (long cycle = 0; cycle < kMaxCycles && std::chrono::steady_clock::now() < deadline;
                 cycle++) {
                // Problems are counted in atomics and judged after the joins, so a failing owner
                // keeps going.
                if (own.Start(name, osal::Thread::kPriorityDefault) != 0) {
                    failures++;
                }
                // A second start is always refused while the worker exists.
                if (own.Start(name, osal::Thread::kPriorityDefault) != -17) {
                    failures++;
                }
                // Nothing here waits for the worker to run, so -1 is accepted as well as a
                // positive id; 0 and other negative values are not.
                int id = own.GetId();
                if (id != -1 && id <= 0) {
                    failures++;
                }
                // The id must be gone as soon as Stop returns, and the next cycle's Start on this
                // same object must succeed again.
                own.Stop();
                if (own.GetId() != -1) {
                    failures++;
                }
                // Everyone races to start the shared thread; only owner 0 stops it.
                int r = shared.Start("shared", osal::Thread::kPriorityDefault);
                // 0 means this owner won the race and -17 that a worker already existed; any other
                // result is a failure.
                if (r == 0) {
                    sharedStarts++;
                } else if (r == -17) {
                    sharedRefusals++;
                } else {
                    failures++;
                }
                (void)shared.GetId();
                // With a single stopper, two Stop calls on the shared thread never overlap, while
                // the other owners' starts may still fall in the middle of one.
                if (o == 0) {
                    shared.Stop();
                }
            }
        });
    }
    for (auto &t : owners) {
        t.join();
    }
    // Another owner may have started the shared thread after owner 0's last Stop, so it is stopped
    // once more before its id is checked.
    shared.Stop();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_GT(sharedStarts.load(), 0);
    EXPECT_EQ(shared.GetId(), -1);
}

// Counts the lines of refused starts ("Start: Create thread <name> failed!"),
// nothing else.
int SortRefusalLine(const PlatformLogRecord &record)
{
    const std::string_view text = record.text != nullptr ? record.text : "";
    // The prefix is 21 characters and the ending 8. For a text shorter than 8, size() - 8 would
    // wrap to a huge position and substr would throw, hence the 0.
    const bool refusal = text.substr(0, 21) == "Start: Create thread " &&
                         text.substr(text.size() < 8 ? 0 : text.size() - 8) == " failed!";
    return refusal ? 0 : osaltest::LogCapture::kIgnore;
}

TEST(ThreadStressTest, StartsRefusedInTheStormFailCleanlyAndTheThreadsStartAgain)
{
    const auto deadline = std::chrono::steady_clock::now() + osaltest::StressDuration();
    constexpr int kOwners = 4;
    constexpr long kMaxCycles = 20000;
    osaltest::LogCapture refusalLines(&SortRefusalLine);
    // Connects the two sides: owners add to it for each refusal, and the main thread waits on it
    // before arming the next.
    osaltest::Counter refusals;  // refused starts
    std::atomic<long> failures{0};
    std::atomic<long> started{0};
    std::vector<std::thread> owners;
    for (int o = 0; o < kOwners; o++) {
        owners.emplace_back([&, o] {
            const std::string name = "refused" + std::to_string(o);
            for (long cycle = 0; cycle < kMaxCycles && std::chrono::steady_clock::now() < deadline;
                 cycle++) {
                // A fresh object each time: built, started, stopped, destroyed.
                auto thread = std::make_unique<CountingThread>();
                int r = thread->Start(name, osal::Thread::kPriorityDefault);
                // A refused start leaves the thread stopped and startable.
                while (r == -12) {
                    // Wakes the injecting loop below, which may then arm another refusal.
                    refusals.Add();
                    failures += thread->GetId() != -1;
                    r = thread->Start(name, osal::Thread::kPriorityDefault);
                }
                // Past the loop r is anything but -12, and only 0 is a success.
                failures += r != 0;
                started += r == 0;
                thread->Stop();
                failures += thread->GetId() != -1;
            }
        });
    }
    // Refuses one thread creation at a time, the next once that one was met.
    long injected = 0;
    // Set when the deadline passes before the last armed refusal has been counted.
    bool pending = false;
    while (std::chrono::steady_clock::now() < deadline) {
        // The owner threads are created before this point: std::thread also creates its thread
        // through pthread_create and would take a refusal meant for Start.
        osaltest::FailPthreadCreateAt(1);
        injected++;
        // Waits for the running total, so after the third injection it needs three counted
        // refusals; no two are armed together.
        if (!refusals.WaitFor(injected, deadline)) {
            pending = true;
            break;
        }
    }
    // Disarmed before the joins, so owners finishing their last cycle meet no further refusals.
    osaltest::FailPthreadCreateAt(0);
    for (auto &t : owners) {
        t.join();
    }
    EXPECT_EQ(failures.load(), 0);
    EXPECT_GT(started.load(), 0);
    const long refused = refusals.Value();
    // An owner may or may not meet the last refusal between the timeout and the disarming. With 10
    // injected and the last one pending, 9 or 10 refusals are both right.
    EXPECT_TRUE(refused == injected || (pending && refused == injected - 1))
        << refused << " starts refused, " << injected << " refusals injected";
    EXPECT_EQ(refusalLines.CountOf(0), refused) << "each refused start logs one line";
    // Guards against a run in which no refusal was met and the equalities prove nothing.
    EXPECT_GT(refused, 0);
}

}  // namespace
