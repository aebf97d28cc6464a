// Start/stop storms on Thread from several owner threads at once.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "osal/thread.h"
#include "stress/stress.h"

namespace {

class CountingThread : public osal::Thread {
public:
    ~CountingThread() override { Stop(); }
    std::atomic<long> runs{0};
    std::atomic<int> lastTid{-1};

protected:
    bool Run() override
    {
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
    CountingThread shared;
    std::atomic<long> sharedStarts{0};
    std::atomic<long> sharedRefusals{0};
    std::atomic<long> failures{0};
    std::vector<std::thread> owners;
    for (int o = 0; o < kOwners; o++) {
        owners.emplace_back([&, o] {
            CountingThread own;
            const std::string name = "own" + std::to_string(o);
            for (long cycle = 0; cycle < kMaxCycles && std::chrono::steady_clock::now() < deadline;
                 cycle++) {
                if (own.Start(name, osal::Thread::kPriorityDefault) != 0) {
                    failures++;
                }
                // A second start is always refused while the worker exists.
                if (own.Start(name, osal::Thread::kPriorityDefault) != -17) {
                    failures++;
                }
                int id = own.GetId();
                if (id != -1 && id <= 0) {
                    failures++;
                }
                own.Stop();
                if (own.GetId() != -1) {
                    failures++;
                }
                // Everyone races to start the shared thread; only owner 0 stops it.
                int r = shared.Start("shared", osal::Thread::kPriorityDefault);
                if (r == 0) {
                    sharedStarts++;
                } else if (r == -17) {
                    sharedRefusals++;
                } else {
                    failures++;
                }
                (void)shared.GetId();
                if (o == 0) {
                    shared.Stop();
                }
            }
        });
    }
    for (auto &t : owners) {
        t.join();
    }
    shared.Stop();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_GT(sharedStarts.load(), 0);
    EXPECT_EQ(shared.GetId(), -1);
}

}  // namespace
