// SPDX-License-Identifier: Apache-2.0
// A client of the installed package: starts a worker and sees its log line,
// and captures its own stack (libosal.so finds the unwinder beside itself).
#include <osal/backtrace.h>
#include <osal/thread.h>
#include <platform_log.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

namespace {
std::atomic<int> gWarnings{0};

void CountWarnings(void *, const PlatformLogRecord *record)
{
    if (record->level == 5 && std::strcmp(record->text, "SetThreadName: ThreadName can't be empty.") == 0) {
        gWarnings++;
    }
}

class Once : public osal::Thread {
public:
    ~Once() override { Stop(); }
    std::atomic<int> tid{-1};

protected:
    bool Run() override
    {
        tid = osal::GetTid();
        return false;
    }
};
}  // namespace

int main()
{
    PlatformLogSetSink(CountWarnings, nullptr);
    osal::SetThreadName("");
    Once worker;
    if (worker.Start("client", osal::Thread::kPriorityDefault) != 0) {
        return 1;
    }
    // Stop right after Start may end the worker before its first Run: wait.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (worker.tid.load() < 0 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::yield();
    }
    worker.Stop();
    PlatformLogSetSink(nullptr, nullptr);
    char **frames = GetBacktraceStr();  // NULL when libunwind.z.so was not found
    const bool unwinder = frames != nullptr;
    for (int i = 0; frames != nullptr && i < 20; i++) {
        std::free(frames[i]);
    }
    std::free(frames);
    std::printf("client: worker tid %d, warnings %d, unwinder %s\n", worker.tid.load(), gWarnings.load(),
                unwinder ? "found" : "missing");
    return gWarnings.load() == 1 && worker.tid.load() > 0 && unwinder ? 0 : 1;
}
