// SPDX-License-Identifier: Apache-2.0
#ifndef OSAL_CLOCK_INTERNAL_H
#define OSAL_CLOCK_INTERNAL_H

#include <time.h>

#include <cstdint>

namespace osal::internal {

// Whole microseconds in `ts`, truncated toward zero. Signed 64-bit
// arithmetic; no overflow for readings below about 292,000 years.
constexpr int64_t ToMicros(const timespec &ts)
{
    return int64_t{ts.tv_sec} * 1000000 + ts.tv_nsec / 1000;
}

}  // namespace osal::internal

#endif  // OSAL_CLOCK_INTERNAL_H
