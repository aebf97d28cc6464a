// SPDX-License-Identifier: Apache-2.0
#include <cstdio>
#include <cstdlib>

#include "demo.h"
#include "osal/backtrace.h"

// dladdr names only what an object exports: frames of this program show no
// name unless it is linked with its symbols exported (-rdynamic).
namespace {

__attribute__((noinline)) void CaptureBothWays()
{
    std::printf("  DumpBacktrace: one log line per frame above its caller's own\n");
    std::fflush(stdout);
    int n = DumpBacktrace();
    std::printf("  DumpBacktrace captured %d frames\n", n);

    char **trace = GetBacktraceStr();
    if (trace == nullptr) {
        std::printf("  GetBacktraceStr failed\n");
        return;
    }
    std::printf("  GetBacktraceStr: 20 entries; entry 0 is always empty\n");
    for (int i = 1; i < 20; i++) {
        if (i < n) {
            std::printf("    [%d] %s\n", i, trace[i][0] != '\0' ? trace[i] : "(no name)");
        }
    }
    // The caller owns the 20 strings and the array.
    for (int i = 0; i < 20; i++) {
        std::free(trace[i]);
    }
    std::free(trace);
}

__attribute__((noinline)) void SomeWorker()
{
    CaptureBothWays();
    std::printf("  (both captured below SomeWorker and DemoBacktrace)\n");
}

}  // namespace

void DemoBacktrace()
{
    SomeWorker();
    std::fflush(stdout);
}
