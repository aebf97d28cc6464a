// SPDX-License-Identifier: Apache-2.0
#include "osal/backtrace.h"

#include <dlfcn.h>

#include <atomic>
#include <cstdlib>

#include "log/log.h"
#include "securec.h"

namespace {

constexpr const char *kTag = "DEBUG";
constexpr int kMaxFrames = 20;          // addresses captured per call, frame 0 included
constexpr size_t kTraceStrSize = 256;   // bytes per name in GetBacktraceStr's result

// The platform unwinder's entry point: fills `buffer` with at most `size`
// return addresses of the calling thread, innermost (the caller's own frame)
// first, and returns how many it stored.
using UnwBacktraceFn = int (*)(void **buffer, int size);

// Each function loads the unwinder on its own first use and keeps its own
// entry point; a set slot is never cleared, and the library never unloaded.
std::atomic<UnwBacktraceFn> gDumpUnwBacktrace{nullptr};
std::atomic<UnwBacktraceFn> gStrUnwBacktrace{nullptr};

enum class LoadResult { kLoaded, kOpenFailed, kNoEntryPoint };

// Serves the entry point from `cache`, or opens the unwinder and stores what
// dlsym gives, null included. The caller logs the failure, so that each
// function's lines keep formats of their own.
LoadResult LoadUnwinder(std::atomic<UnwBacktraceFn> &cache, UnwBacktraceFn &entry)
{
    entry = cache.load(std::memory_order_acquire);
    if (entry != nullptr) {
        return LoadResult::kLoaded;
    }
    void *library = dlopen("libunwind.z.so", RTLD_NOW);
    if (library == nullptr) {
        return LoadResult::kOpenFailed;
    }
    // The library stays open even without the entry point: the next call
    // opens it again.
    entry = reinterpret_cast<UnwBacktraceFn>(dlsym(library, "unw_backtrace"));
    cache.store(entry, std::memory_order_release);
    // cppcheck-suppress resourceLeak ; the unwinder stays loaded for good
    return entry != nullptr ? LoadResult::kLoaded : LoadResult::kNoEntryPoint;
}

// The number of frames an unwinder's result stands for, held to
// 0..kMaxFrames, so that no index beyond the buffer is ever read. The unwinder
// itself is called in the capturing function, whose own frame is frame 0.
int FrameCount(int captured)
{
    if (captured < 0) {
        return 0;
    }
    return captured > kMaxFrames ? kMaxFrames : captured;
}

// Frees entries 0 to count - 1, then the array.
void FreeTrace(char **trace, int count)
{
    for (int i = 0; i < count; i++) {
        free(trace[i]);
    }
    free(trace);
}

}  // namespace

int DumpBacktrace(void)
{
    UnwBacktraceFn unwBacktrace = nullptr;
    switch (LoadUnwinder(gDumpUnwBacktrace, unwBacktrace)) {
        case LoadResult::kLoaded:
            break;
        case LoadResult::kOpenFailed:
            OSAL_LOGE(kTag, "dlopen libunwind.z.so fail!");
            return -1;
        case LoadResult::kNoEntryPoint:
            OSAL_LOGE(kTag, "dlsym unw_backtrace fail!");
            return -1;
    }

    void *frames[kMaxFrames] = {};
    int n = FrameCount(unwBacktrace(frames, kMaxFrames));
    for (int i = 1; i < n; i++) {
        Dl_info info{};
        const char *symbol = nullptr;
        const char *object = nullptr;
        if (dladdr(frames[i], &info) != 0) {
            symbol = info.dli_sname;
            object = info.dli_fname;
        }
        OSAL_LOGI(kTag, "%{public}d: %{public}p  %{public}s  %{public}s", i, frames[i], symbol,
                  object);
    }
    return n;
}

char **GetBacktraceStr(void)
{
    // Every allocation comes before the capture, so that a lack of memory is
    // found before any unwinding.
    auto **trace = static_cast<char **>(calloc(kMaxFrames, sizeof(char *)));
    if (trace == nullptr) {
        OSAL_LOGE(kTag, "%{public}s: calloc trace failed", "GetBacktraceStr");
        return nullptr;
    }
    for (int i = 0; i < kMaxFrames; i++) {
        trace[i] = static_cast<char *>(calloc(kTraceStrSize, sizeof(char)));
        if (trace[i] == nullptr) {
            OSAL_LOGE(kTag, "%{public}s: calloc trace[%{public}d] failed", "GetBacktraceStr", i);
            FreeTrace(trace, i);
            return nullptr;
        }
    }

    UnwBacktraceFn unwBacktrace = nullptr;
    switch (LoadUnwinder(gStrUnwBacktrace, unwBacktrace)) {
        case LoadResult::kLoaded:
            break;
        case LoadResult::kOpenFailed:
            OSAL_LOGE(kTag, "dlopen libunwind.z.so fail!");
            FreeTrace(trace, kMaxFrames);
            return nullptr;
        case LoadResult::kNoEntryPoint:
            OSAL_LOGE(kTag, "dlsym unw_backtrace fail!");
            FreeTrace(trace, kMaxFrames);
            return nullptr;
    }

    void *frames[kMaxFrames] = {};
    int n = FrameCount(unwBacktrace(frames, kMaxFrames));
    for (int i = 1; i < n; i++) {
        Dl_info info{};
        if (dladdr(frames[i], &info) == 0 || info.dli_sname == nullptr) {
            continue;  // nothing known: the entry stays empty
        }
        // On failure (a name of 256 characters or more) strcpy_s leaves the
        // empty string.
        if (strcpy_s(trace[i], kTraceStrSize, info.dli_sname) != EOK) {
            OSAL_LOGE(kTag, "strcpy_s trace[%{public}d] failed!", i);
        }
    }
    return trace;
}
