// SPDX-License-Identifier: Apache-2.0
#ifndef OSAL_BACKTRACE_H
#define OSAL_BACKTRACE_H

#include <stdint.h>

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

/* Frames with their module, for symbolising off the device.
 *
 * Each frame names the loaded ELF object (module) its pc lies in: the
 * module's load base (the difference between its addresses in memory and in
 * its file), its path, the pc relative to the module (pc - base, the address a
 * symboliser looks up in the module's file or debug file) and the module's
 * GNU build ID, read from its program headers in memory. A library loaded at
 * two bases gives the same relative pc for the same code.
 *
 * The module table is a snapshot taken outside any signal handler, by
 * BacktracePrepare or by the first capture of the process, which also loads
 * the unwinder (libunwind.z.so, with an entry point of its own) and runs it
 * once. After that, BacktraceGetFrames and BacktraceDumpFrames allocate
 * nothing, take no lock and make only calls that are safe in a signal handler
 * (the unwinder's own work and, for BacktraceDumpFrames, the log service's
 * aside), so that a fatal signal's handler may capture its thread's stack.
 * A module loaded after the snapshot is unknown to it (path "", build ID
 * size 0, base 0, relative pc = pc) until BacktracePrepare is called again;
 * the snapshot keeps up to 256 modules and 255 bytes of each path. */

enum {
    BACKTRACE_FRAMES_MAX = 64,       /* frames a capture reports at most */
    BACKTRACE_PATH_SIZE = 256,       /* bytes of a module path, terminator included */
    BACKTRACE_BUILD_ID_SIZE = 64     /* bytes of a build ID kept at most */
};

typedef struct BacktraceFrame {
    uintptr_t pc;          /* the return address (absolute) */
    uintptr_t moduleBase;  /* the module's load base; 0 when unknown */
    uintptr_t relPc;       /* pc - moduleBase */
    char modulePath[BACKTRACE_PATH_SIZE];       /* "" when unknown; cut to fit */
    unsigned char buildId[BACKTRACE_BUILD_ID_SIZE];
    unsigned int buildIdSize;  /* 0: the module has no GNU build ID, or it is unknown */
} BacktraceFrame;

/* Loads the unwinder, runs it once, and takes a new snapshot of the loaded
 * modules. Call it outside signal handlers: before the first capture that
 * may come from one, and again after loading libraries whose frames should
 * be named. Returns 0, or -1 with an error line when the unwinder cannot be
 * loaded (the next call tries again). Thread-safe. */
OSAL_EXPORT int BacktracePrepare(void);

/* Fills frames[0 .. n-1] with frames 1 to n of the calling thread's stack
 * (frames[0] is the caller of this function) and returns n, at most
 * maxFrames and BACKTRACE_FRAMES_MAX. Returns -1 when frames is NULL or
 * maxFrames is negative (no line logged, safe in a handler), or when the
 * unwinder cannot be loaded at the first capture (an error line). */
OSAL_EXPORT int BacktraceGetFrames(BacktraceFrame *frames, int maxFrames);

/* Captures as BacktraceGetFrames does and logs one info line per frame, tag
 * "DEBUG", numbered from 0 for the caller of this function:
 *   "#00 pc 000000000001a2b4  /system/lib64/libfoo.so (BuildId: 3f2a...)"
 * with the pc relative to the module; without the build ID part for a module
 * that has none, and "#03 pc 00007f12a4c3d000  <unknown>" with the absolute
 * pc where no module is known. Returns the number of lines, or -1 as above. */
OSAL_EXPORT int BacktraceDumpFrames(int maxFrames);

/* Installs a handler for the fatal signals (SIGABRT, SIGBUS, SIGFPE, SIGILL,
 * SIGSEGV, SIGSYS, SIGTRAP) running on an alternate stack. On a fatal
 * signal it logs, at error level with tag "DEBUG", one line
 *   "Fatal signal 11 (SIGSEGV), code 1, fault addr 0x0"
 * and then the frames as BacktraceDumpFrames does, from the interrupted
 * instruction on (that one alone where the unwinder cannot step past the
 * kernel's signal frame); then it puts the handler
 * that was there before back and passes the signal on to it, or, when that
 * was the default action or "ignore", raises the signal again, so that the
 * process ends as it would have without this handler; from then on that
 * signal is handled as before. The calling thread gets an alternate stack of
 * 64 KiB when it has none, mapped for the rest of the process's life (a
 * thread that never calls this runs the handler on its own alternate stack,
 * or on its stack, where an overflow cannot be reported). Later calls install
 * nothing again; they only give their thread such a stack. Prepares as BacktracePrepare
 * does. Returns 0, or -1 when the unwinder cannot be loaded or a handler
 * cannot be installed (nothing is installed then). Nothing is installed
 * unless this is called. */
OSAL_EXPORT int BacktraceInstallCrashHandler(void);

#ifdef __cplusplus
}
#endif

#endif /* OSAL_BACKTRACE_H */
