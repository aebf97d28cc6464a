// SPDX-License-Identifier: Apache-2.0
/* A library that the frame tests load twice, from two copies, at two bases:
 * its frames must come out with the same relative pc either time. */
#include "osal/backtrace.h"

#define TWICE_EXPORT __attribute__((visibility("default")))

TWICE_EXPORT int TwiceCapture(BacktraceFrame *frames, int maxFrames);

/* Captures into `frames` from inside this library; frames[0] lies in
 * TwiceCapture itself. */
TWICE_EXPORT __attribute__((noinline)) int TwiceCapture(BacktraceFrame *frames, int maxFrames)
{
    int n = BacktraceGetFrames(frames, maxFrames);
    __asm__ volatile("" : "+r"(n)); /* keeps this frame: no tail call */
    return n;
}
