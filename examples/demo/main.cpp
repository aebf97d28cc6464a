// SPDX-License-Identifier: Apache-2.0
// A tour of the library. Every line the library logs goes to standard error
// through the log-service stand-in; the demo's own narration goes to stdout.
#include <cstdio>

#include "demo.h"

int main()
{
    // Line-buffered, so that the narration and the log lines on stderr interleave in order.
    (void)std::setvbuf(stdout, nullptr, _IOLBF, 0);  // unbuffered narration would do too
    std::printf("== worker threads\n");
    DemoThread();
    std::printf("== message queue\n");
    DemoMsgQueue();
    std::printf("== parameter strings\n");
    DemoStrParms();
    std::printf("== memfd regions\n");
    DemoMemfd();
    std::printf("== clocks\n");
    DemoClock();
    std::printf("== backtraces\n");
    DemoBacktrace();
    std::printf("== kernel uevents\n");
    DemoUevent();
    std::printf("done\n");
    return 0;
}
