// SPDX-License-Identifier: Apache-2.0
#ifndef OSAL_BACKTRACE_H
#define OSAL_BACKTRACE_H

#include "osal/export.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Call-stack capture through the platform's unwinder, libunwind.z.so, which
 * each function opens (by that bare name) on its own first use and keeps
 * open. At most 20 frames are captured. Frame 0 is the capture's own frame
 * and is never reported; frame 1 is the function that called DumpBacktrace or
 * GetBacktraceStr, frame 2 its caller, and so on. Names are what the
 * dynamic linker knows (exported symbols, not demangled). Both functions may
 * be called from any thread; each captures the calling thread's stack. */

/* Logs frames 1 to n - 1 at info level, tag "DEBUG", one line each:
 * "<i>: <address>  <symbol>  <object>", with a null string for what the
 * dynamic linker does not know.
 * Returns n, the number of frames captured (0 to 20, frame 0 included), or
 * -1 with an error line when the unwinder cannot be loaded (the next call
 * tries again). */
OSAL_EXPORT int DumpBacktrace(void);

/* Returns an array of 20 strings: entry i, for 1 <= i < n, is the symbol name
 * of frame i, and every other entry (entry 0 included) the empty string, as
 * is a name the linker does not know or one of 256 characters or more (an
 * error line is logged for the latter). The array and its 20 strings of 256
 * bytes come from calloc; the caller frees each string, then the array.
 * NULL with an error line when memory runs out (before anything is
 * captured; nothing stays allocated) or the unwinder cannot be loaded. */
OSAL_EXPORT char **GetBacktraceStr(void);

#ifdef __cplusplus
}
#endif

#endif /* OSAL_BACKTRACE_H */
