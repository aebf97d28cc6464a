// SPDX-License-Identifier: Apache-2.0
#ifndef OSAL_COMMON_RESULTS_H
#define OSAL_COMMON_RESULTS_H

// The results of Thread and MsgQueue by name. The public headers give them as
// the numbers they are (negated Linux error numbers), and callers compare
// against those numbers: the values never change.

#include <cerrno>

namespace osal::internal {

constexpr int kResultOk = 0;
constexpr int kResultNoMemory = -12;  // -ENOMEM: no worker, no worker object or no message storage
constexpr int kResultExists = -17;    // -EEXIST: the Thread already has a worker
constexpr int kResultNoSys = -38;     // -ENOSYS: a message without handler, or for a queue not started

static_assert(kResultNoMemory == -ENOMEM && kResultExists == -EEXIST && kResultNoSys == -ENOSYS,
              "the results are the negated Linux error numbers");

}  // namespace osal::internal

#endif  // OSAL_COMMON_RESULTS_H
