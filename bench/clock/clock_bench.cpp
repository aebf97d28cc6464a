// SPDX-License-Identifier: Apache-2.0
// Clock readings side by side with what they wrap: raw clock_gettime (the
// vDSO) and std::chrono::steady_clock::now(). Compare in one run:
//   build/release/bench/clock_bench --benchmark_repetitions=5
//       --benchmark_report_aggregates_only=true
#include <benchmark/benchmark.h>
#include <time.h>

#include <chrono>

#include "osal/clock.h"

namespace {

// Takes the clock id from state.range(0), so one body yields a separate row for each Arg
// registered below it.
void BM_RawClockGettime(benchmark::State &state)
{
    const auto id = static_cast<clockid_t>(state.range(0));
    for (auto _ : state) {
        timespec ts{};
        clock_gettime(id, &ts);
        // Nothing else reads ts, so this marks it as used and keeps the compiler from discarding
        // the work that fills it.
        benchmark::DoNotOptimize(ts);
    }
}
// The value of each Arg ends up in the row name: on Linux CLOCK_MONOTONIC is 1, which gives
// "BM_RawClockGettime/clock:1".
BENCHMARK(BM_RawClockGettime)
    ->Arg(CLOCK_MONOTONIC)
    ->Arg(CLOCK_REALTIME)
    ->Arg(CLOCK_BOOTTIME)
    ->ArgName("clock");

void BM_SteadyClockNow(benchmark::State &state)
{
    for (auto _ : state) {
        benchmark::DoNotOptimize(std::chrono::steady_clock::now());
    }
}
BENCHMARK(BM_SteadyClockNow);

void BM_GetTimeUsBoot(benchmark::State &state)
{
    for (auto _ : state) {
        benchmark::DoNotOptimize(osal::GetTimeUsBoot());
    }
}
BENCHMARK(BM_GetTimeUsBoot);

void BM_GetTimeUs(benchmark::State &state)
{
    for (auto _ : state) {
        benchmark::DoNotOptimize(osal::GetTimeUs());
    }
}
BENCHMARK(BM_GetTimeUs);

void BM_GetTimeUsBootWithSuspend(benchmark::State &state)
{
    for (auto _ : state) {
        benchmark::DoNotOptimize(osal::GetTimeUsBootWithSuspend());
    }
}
BENCHMARK(BM_GetTimeUsBootWithSuspend);

void BM_GetTimeByClockType(benchmark::State &state)
{
    // Read once before the loop, so that the timed part holds just the call and its DoNotOptimize.
    const auto id = static_cast<int>(state.range(0));
    for (auto _ : state) {
        benchmark::DoNotOptimize(osal::GetTimeByClockType(id));
    }
}
// CLOCK_MONOTONIC is the one id measured here; its raw counterpart is the clock:1 row of
// BM_RawClockGettime.
BENCHMARK(BM_GetTimeByClockType)->Arg(CLOCK_MONOTONIC)->ArgName("clock");

}  // namespace

BENCHMARK_MAIN();
