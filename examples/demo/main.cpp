// SPDX-License-Identifier: Apache-2.0
// A tour of the library. Every line the library logs goes to standard error
// through the log-service stand-in; the demo's own narration goes to stdout.
#include <cstdio>

#include "demo.h"

int main()
{
    // Line-buffered, so that the narration and the log lines on stderr interleave in order.
    (void)std::setvbuf(stdout, nullptr, _IOLBF, 0);  // unbuffered narration would do too
    std::printf("A tour of osal. Lines that start with \"==\" or two spaces are this demo's own\n"
                "(standard output). Lines of the form \"MM-DD hh:mm:ss.mmm pid tid L tag: text\"\n"
                "are the library's own log (standard error, through the log service; L is the\n"
                "level: D debug, I info, W warning, E error). Some sections make the library\n"
                "refuse a call on purpose: their E lines are expected, and each section says\n"
                "which line to look for before it comes.\n\n");
    std::printf("== worker threads: a named SCHED_FIFO worker that ends itself\n");
    DemoThread();
    std::printf("== message queue: delayed messages delivered in due-time order\n");
    DemoMsgQueue();
    std::printf("== message queue: its figures, a slow handler in the log, trace slices\n");
    DemoMsgQueueObserve();
    std::printf("== parameter strings: \"key=value;...\" parsed, changed and printed back\n");
    DemoStrParms();
    std::printf("== memfd regions: shared memory sealed against new writers\n");
    DemoMemfd();
    std::printf("== clocks: microsecond readings of the kernel's clocks\n");
    DemoClock();
    std::printf("== backtraces: the calling thread's stack, into the log and into strings\n");
    DemoBacktrace();
    std::printf("== kernel uevents: the process-wide listener\n");
    DemoUevent();
    std::printf("done; the listener's socket is closed at exit, after this line:\n"
                "  expect the library's E line \"close socket!\"\n");
    return 0;
}
