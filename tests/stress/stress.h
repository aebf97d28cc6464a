// SPDX-License-Identifier: Apache-2.0
#ifndef OSAL_TESTS_STRESS_H
#define OSAL_TESTS_STRESS_H

#include <chrono>
#include <cstdlib>

namespace osaltest {

// How long each stress run lasts: OSAL_STRESS_SECONDS, default 5 s (CI sets
// more). Runs end by themselves at this deadline or at their count limit.
inline std::chrono::steady_clock::duration StressDuration()
{
    const char *env = std::getenv("OSAL_STRESS_SECONDS");
    long seconds = env != nullptr ? std::strtol(env, nullptr, 10) : 0;
    return std::chrono::seconds(seconds > 0 ? seconds : 5);
}

}  // namespace osaltest

#endif  // OSAL_TESTS_STRESS_H
