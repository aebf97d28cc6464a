// SPDX-License-Identifier: Apache-2.0
#ifndef OSAL_CLOCK_H
#define OSAL_CLOCK_H

#include <cstdint>

#include "osal/export.h"

namespace osal {

// Reads the clock `clockType` (passed to clock_gettime unchanged) in whole
// microseconds. -1 with one untagged error line when the clock is refused.
OSAL_EXPORT int64_t GetTimeByClockType(int clockType);

// CLOCK_REALTIME in microseconds since the epoch, or -1.
OSAL_EXPORT int64_t GetTimeUs();

// CLOCK_MONOTONIC in microseconds (suspend not counted), or -1.
OSAL_EXPORT int64_t GetTimeUsBoot();

// CLOCK_BOOTTIME in microseconds (suspend counted), or -1.
OSAL_EXPORT int64_t GetTimeUsBootWithSuspend();

}  // namespace osal

#endif  // OSAL_CLOCK_H
