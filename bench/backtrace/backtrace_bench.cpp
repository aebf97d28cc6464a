// SPDX-License-Identifier: Apache-2.0
// One capture of 20 frames, each frame above frame 0 looked up with dladdr:
// GetBacktraceStr (with freeing its result) side by side with glibc's
// backtrace(), libunwind's own unw_backtrace and libunwind.z.so's, each plus
// the same 19 dladdr lookups; the 21 allocations alone; DumpBacktrace into a
// sink that drops the lines. The frame capture with modules
// (BacktraceGetFrames, 20 records) side by side with libunwind.z.so's
// unw_backtrace alone (20 addresses, nothing looked up), the unwinder it
// runs on.
// Every capture runs 30 frames deep, so that all of them stop at the limit.
//
//   backtrace_bench --benchmark_repetitions=5 --benchmark_report_aggregates_only=true
#include <benchmark/benchmark.h>
#include <dlfcn.h>
#include <execinfo.h>

#include <cstdlib>

#include "osal/backtrace.h"
#include "platform_log.h"

namespace {

constexpr int kFrames = 20;
constexpr int kDepth = 30;

using UnwBacktraceFn = int (*)(void **buffer, int size);

// Opened with local binding, as libosal.so opens its unwinder, so that
// nothing it exports reaches this program's global scope.
UnwBacktraceFn OpenBacktrace(const char *library)
{
    void *handle = dlopen(library, RTLD_NOW | RTLD_LOCAL);
    return handle != nullptr ? reinterpret_cast<UnwBacktraceFn>(dlsym(handle, "unw_backtrace"))
                             : nullptr;
}

template <typename Body>
__attribute__((noinline)) int AtDepth(int depth, Body &body)
{
    int r = depth > 0 ? AtDepth(depth - 1, body) : (body(), 0);
    __asm__ volatile("" : "+r"(r));  // keeps the frame: no tail call
    return r;
}

template <typename Body>
void RunDeep(Body body)
{
    AtDepth(kDepth, body);
}

// Looks up frames 1 to n - 1, as GetBacktraceStr does.
void LookUp(void *const *frames, int n)
{
    for (int i = 1; i < n; i++) {
        Dl_info info{};
        benchmark::DoNotOptimize(dladdr(frames[i], &info));
        benchmark::DoNotOptimize(info.dli_sname);
    }
}

void CaptureAndLookUp(benchmark::State &state, UnwBacktraceFn unwBacktrace)
{
    RunDeep([&] {
        for (auto _ : state) {
            void *frames[kFrames] = {};
            int n = unwBacktrace(frames, kFrames);
            LookUp(frames, n);
            if (n != kFrames) {
                state.SkipWithError("captured fewer than 20 frames");
                break;
            }
        }
    });
}

void BM_GetBacktraceStr(benchmark::State &state)
{
    RunDeep([&] {
        for (auto _ : state) {
            char **trace = GetBacktraceStr();
            if (trace == nullptr) {
                state.SkipWithError("GetBacktraceStr failed");
                break;
            }
            for (int i = 0; i < kFrames; i++) {
                free(trace[i]);
            }
            free(trace);
        }
    });
}
BENCHMARK(BM_GetBacktraceStr);

void BM_GlibcBacktraceDladdr(benchmark::State &state)
{
    CaptureAndLookUp(state, backtrace);
}
BENCHMARK(BM_GlibcBacktraceDladdr);

void BM_LibunwindBacktraceDladdr(benchmark::State &state)
{
    static const UnwBacktraceFn unwBacktrace = OpenBacktrace("libunwind.so.8");
    if (unwBacktrace == nullptr) {
        state.SkipWithError("libunwind.so.8 not available");
        return;
    }
    CaptureAndLookUp(state, unwBacktrace);
}
BENCHMARK(BM_LibunwindBacktraceDladdr);

void BM_StandinBacktraceDladdr(benchmark::State &state)
{
    static const UnwBacktraceFn unwBacktrace = OpenBacktrace("libunwind.z.so");
    if (unwBacktrace == nullptr) {
        state.SkipWithError("libunwind.z.so not found");
        return;
    }
    CaptureAndLookUp(state, unwBacktrace);
}
BENCHMARK(BM_StandinBacktraceDladdr);

// The allocation GetBacktraceStr's contract asks for, alone: the array and
// 20 zero-filled strings of 256 bytes, and freeing them.
void BM_TwentyOneCallocs(benchmark::State &state)
{
    for (auto _ : state) {
        auto **trace = static_cast<char **>(calloc(kFrames, sizeof(char *)));
        for (int i = 0; i < kFrames; i++) {
            trace[i] = static_cast<char *>(calloc(256, 1));
        }
        benchmark::DoNotOptimize(trace);
        for (int i = 0; i < kFrames; i++) {
            free(trace[i]);
        }
        free(trace);
    }
}
BENCHMARK(BM_TwentyOneCallocs);

void BM_StandinBacktraceAlone(benchmark::State &state)
{
    static const UnwBacktraceFn unwBacktrace = OpenBacktrace("libunwind.z.so");
    if (unwBacktrace == nullptr) {
        state.SkipWithError("libunwind.z.so not found");
        return;
    }
    RunDeep([&] {
        for (auto _ : state) {
            void *frames[kFrames] = {};
            int n = unwBacktrace(frames, kFrames);
            benchmark::DoNotOptimize(frames);
            if (n != kFrames) {
                state.SkipWithError("captured fewer than 20 frames");
                break;
            }
        }
    });
}
BENCHMARK(BM_StandinBacktraceAlone);

void BM_BacktraceGetFrames(benchmark::State &state)
{
    if (BacktracePrepare() != 0) {
        state.SkipWithError("BacktracePrepare failed");
        return;
    }
    RunDeep([&] {
        for (auto _ : state) {
            BacktraceFrame frames[kFrames];
            int n = BacktraceGetFrames(frames, kFrames);
            benchmark::DoNotOptimize(frames);
            if (n != kFrames) {
                state.SkipWithError("BacktraceGetFrames gave fewer than 20 frames");
                break;
            }
        }
    });
}
BENCHMARK(BM_BacktraceGetFrames);

void DropLine(void *, const PlatformLogRecord *) {}

void BM_DumpBacktraceToNullSink(benchmark::State &state)
{
    PlatformLogSetSink(DropLine, nullptr);
    RunDeep([&] {
        for (auto _ : state) {
            if (DumpBacktrace() != kFrames) {
                state.SkipWithError("DumpBacktrace captured fewer than 20 frames");
                break;
            }
        }
    });
    PlatformLogSetSink(nullptr, nullptr);
}
BENCHMARK(BM_DumpBacktraceToNullSink);

}  // namespace

BENCHMARK_MAIN();
