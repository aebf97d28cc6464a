// SPDX-License-Identifier: Apache-2.0
#include "osal/clock.h"

#include <time.h>

#include "log/log.h"
#include "clock/clock_internal.h"

namespace osal {
namespace {

static_assert(CLOCK_REALTIME == 0 && CLOCK_MONOTONIC == 1 && CLOCK_BOOTTIME == 7,
              "the clock ids logged by the named readings");

// The one reading behind all four functions; kept out of the exported symbol
// so that the named readings take no extra call through the PLT.
inline int64_t ReadClock(int clockType)
{
    timespec ts{};
    if (clock_gettime(clockType, &ts) != 0) {
        OSAL_LOGE(nullptr, "GetTimeByClockType failed! clockType: %d", clockType);
        return -1;
    }
    return internal::ToMicros(ts);
}

}  // namespace

int64_t GetTimeByClockType(int clockType)
{
    return ReadClock(clockType);
}

int64_t GetTimeUs()
{
    return ReadClock(CLOCK_REALTIME);
}

int64_t GetTimeUsBoot()
{
    return ReadClock(CLOCK_MONOTONIC);
}

int64_t GetTimeUsBootWithSuspend()
{
    return ReadClock(CLOCK_BOOTTIME);
}

}  // namespace osal
