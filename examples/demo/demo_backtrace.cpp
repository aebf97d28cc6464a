// SPDX-License-Identifier: Apache-2.0
#include <cstdio>
#include <cstdlib>

#include "demo.h"
#include "osal/backtrace.h"

// dladdr names only what an object exports: the demo is linked with its
// symbols exported (ENABLE_EXPORTS), so its own frames have names; these two
// have external linkage for the same reason (an anonymous namespace would
// hide them). Names are shown as the linker knows them, not demangled.
__attribute__((noinline)) void DemoCaptureBothWays()
{
    std::printf("  DumpBacktrace logs frames 1 to n-1 as the library's I lines \"DEBUG: <i>: <address>"
                "  <name>  <object>\":\n"
                "  frame 1 is the function that called it (DemoCaptureBothWays), frame 2 its caller\n"
                "  (DemoSomeWorker), then DemoBacktrace, main and the C library's start-up; \"(null)\"\n"
                "  stands for a name the dynamic linker does not know (a function not exported);\n"
                "  names are as the linker knows them (C++ names mangled: _Z14DemoSomeWorkerv)\n");
    std::fflush(stdout);
    const int n = DumpBacktrace();
    if (n < 0) {
        std::printf("  DumpBacktrace: the unwinder (libunwind.z.so) could not be loaded\n");
        return;
    }
    std::printf("  DumpBacktrace captured %d frames: frame 0, the capture's own, is never shown,\n"
                "  so the %d lines above are frames 1 to %d\n",
                n, n > 0 ? n - 1 : 0, n > 0 ? n - 1 : 0);

    char **trace = GetBacktraceStr();
    if (trace == nullptr) {
        std::printf("  GetBacktraceStr failed\n");
        return;
    }
    // A second capture from the same function: the same frames, names only.
    std::printf("  GetBacktraceStr: 20 names, entry 0 and those past the last frame empty; here\n"
                "  from the same caller, so the same frames (\"(no name)\": not exported):\n");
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

    // The frames a host can symbolise: module-relative pc and build ID.
    std::printf("  BacktraceDumpFrames logs the same frames as I lines \"DEBUG: #NN pc <pc relative to\n"
                "  its module>  <module> (BuildId: <hex>)\", numbered from #00, the function that\n"
                "  called it; a host turns them into functions and lines with the build's debug\n"
                "  files: osal-logfmt symbolize --debug-dir <folder of unstripped files> <log\n");
    std::fflush(stdout);
    if (BacktracePrepare() != 0) {
        std::printf("  BacktracePrepare: the unwinder (libunwind.z.so) could not be loaded\n");
        return;
    }
    const int frames = BacktraceDumpFrames(n > 1 ? n - 1 : 1);
    std::printf("  BacktraceDumpFrames logged %d frames\n", frames);
}

__attribute__((noinline)) void DemoSomeWorker()
{
    DemoCaptureBothWays();
    std::fflush(stdout);
}

void DemoBacktrace()
{
    DemoSomeWorker();
    std::fflush(stdout);
}
