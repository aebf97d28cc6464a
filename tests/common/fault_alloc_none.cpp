// SPDX-License-Identifier: Apache-2.0
// Builds where the malloc family cannot be interposed (sanitizers own it, or
// the C library is not glibc): allocation faults are unavailable.
#include "common/faults.h"

namespace osaltest {
bool AllocFaultsAvailable()
{
    return false;
}
void FailAllocationAt(long) {}
long AllocationCount()
{
    return 0;
}
bool AllocationFaultHit()
{
    return false;
}
long LiveAllocations()
{
    return 0;
}
long LiveBytes()
{
    return 0;
}
}  // namespace osaltest
