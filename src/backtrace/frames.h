// SPDX-License-Identifier: Apache-2.0
#ifndef OSAL_BACKTRACE_FRAMES_H
#define OSAL_BACKTRACE_FRAMES_H

// The parts of the frame capture that the crash handler shares. Everything
// here but PrepareFrames is safe in a signal handler once PrepareFrames has
// succeeded.

#include "osal/backtrace.h"

namespace osal::internal {

// Loads the unwinder (first time), runs it once and takes a new module
// snapshot. 0, or -1 after logging why. Not for signal handlers.
int PrepareFrames();

// True once PrepareFrames has loaded the unwinder.
bool FramesPrepared();

// Captures up to `size` return addresses, innermost first; pcs[0] is the
// address in CaptureReturnAddresses itself, pcs[1] in its caller, and so on.
// 0 when the unwinder is not loaded.
int CaptureReturnAddresses(void **pcs, int size);

// Fills `frame` for `pc` from the module snapshot.
void ResolveFrame(uintptr_t pc, BacktraceFrame *frame);

// Logs frame `index` as BacktraceDumpFrames does, at `level`.
void LogFrame(int level, int index, const BacktraceFrame &frame);

}  // namespace osal::internal

#endif  // OSAL_BACKTRACE_FRAMES_H
