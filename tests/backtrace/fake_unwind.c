// SPDX-License-Identifier: Apache-2.0
/* Unwinders that a test puts in place of libunwind.z.so.
 *
 * Built as is: unw_backtrace returns the count in the environment variable
 * OSAL_TEST_FAKE_FRAMES (0 when unset), which may be negative or beyond the
 * capacity, and stores the addresses 0x1000, 0x1001, ... that no object
 * holds, as far as the buffer reaches.
 * Built with FAKE_UNWIND_NO_ENTRY: a library without unw_backtrace. */
#include <stdint.h>
#include <stdlib.h>

#define FAKE_UNWIND_EXPORT __attribute__((visibility("default")))

#ifndef FAKE_UNWIND_NO_ENTRY
FAKE_UNWIND_EXPORT int unw_backtrace(void **buffer, int size);

int unw_backtrace(void **buffer, int size)
{
    const char *frames = getenv("OSAL_TEST_FAKE_FRAMES");
    int n = frames != NULL ? atoi(frames) : 0;
    for (int i = 0; i < n && i < size; i++) {
        buffer[i] = (void *)(uintptr_t)(0x1000 + i);
    }
    return n;
}
#else
FAKE_UNWIND_EXPORT int fake_unwind_without_entry_point(void);

int fake_unwind_without_entry_point(void)
{
    return 0;
}
#endif
