// SPDX-License-Identifier: Apache-2.0
#include <time.h>

#include <cinttypes>
#include <cstdio>

#include "demo.h"
#include "osal/clock.h"

void DemoClock()
{
    // All three are read before anything is printed, so output time stays out of the difference
    // below. That difference still holds the short gap between the second and third calls.
    const int64_t wall = osal::GetTimeUs();
    const int64_t boot = osal::GetTimeUsBoot();
    const int64_t withSuspend = osal::GetTimeUsBootWithSuspend();
    std::printf("  wall clock:              %" PRId64 " us since 1970\n", wall);
    std::printf("  since boot:              %" PRId64 " us\n", boot);
    std::printf("  since boot with suspend: %" PRId64 " us (%" PRId64 " us more: time in suspend)\n",
                withSuspend, withSuspend - boot);
    std::printf("  CLOCK_MONOTONIC_RAW:     %" PRId64 " us\n",
                osal::GetTimeByClockType(CLOCK_MONOTONIC_RAW));
    // A clock the kernel refuses gives -1 and one error line in the log.
    std::printf("  a clock id the kernel does not know gives -1:\n"
                "  expect the library's E line \"GetTimeByClockType failed! clockType: 99\"\n");
    // The call is made while printf's arguments are evaluated, so its log line comes out before
    // this one.
    std::printf("  clock id 99:             %" PRId64 "\n", osal::GetTimeByClockType(99));
}
