// SPDX-License-Identifier: Apache-2.0
#ifndef OSAL_MSG_QUEUE_INTERNAL_H
#define OSAL_MSG_QUEUE_INTERNAL_H

// Due-time and deadline arithmetic of the message queue: pure functions,
// never installed.

#include <time.h>

#include <cstdint>
#include <limits>

namespace osal::internal {

// The due time that never comes: a message filed here is only ever dropped.
constexpr uint64_t kNeverDue = std::numeric_limits<uint64_t>::max();

constexpr uint64_t kNanosPerSecond = 1000000000u;

// `now` plus `delay`, in nanoseconds, held at kNeverDue instead of wrapping.
constexpr uint64_t DueTime(uint64_t now, uint64_t delay)
{
    return delay > kNeverDue - now ? kNeverDue : now + delay;
}

// The CLOCK_MONOTONIC time `ns` nanoseconds after the clock's zero, held at
// the largest time_t second where time_t is too narrow.
inline timespec MonotonicDeadline(uint64_t ns)
{
    constexpr time_t kMaxSec = std::numeric_limits<time_t>::max();
    timespec deadline{};
    if (ns / kNanosPerSecond > static_cast<uint64_t>(kMaxSec)) {
        deadline.tv_sec = kMaxSec;
        deadline.tv_nsec = static_cast<long>(kNanosPerSecond) - 1;
        return deadline;
    }
    deadline.tv_sec = static_cast<time_t>(ns / kNanosPerSecond);
    deadline.tv_nsec = static_cast<long>(ns % kNanosPerSecond);
    return deadline;
}

}  // namespace osal::internal

#endif  // OSAL_MSG_QUEUE_INTERNAL_H
