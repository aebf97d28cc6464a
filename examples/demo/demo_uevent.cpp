// SPDX-License-Identifier: Apache-2.0
#include <cstdio>

#include "demo.h"
#include "osal/uevent.h"

// The process-wide listener opens on first use and closes at exit, each
// with a line in the log; osal-uevent-monitor shows the events themselves.
void DemoUevent()
{
    std::printf("  the listener opens on first use:\n"
                "  expect the library's I line \"socketInit success !\"\n");
    if (!UeventInit()) {
        std::printf("  the kernel uevent socket could not be opened\n");
        return;
    }
    std::printf("  listening on descriptor %d; it stays open until the process exits\n", UeventGetFd());
}
