#ifndef OSAL_BACKTRACE_H
#define OSAL_BACKTRACE_H

#include "osal/export.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Logs frames 1 and up of the calling thread's stack (at most 20 captured),
 * one info line each. Returns the number of frames captured, or -1 with an
 * error line when the unwinder cannot be loaded. */
OSAL_EXPORT int DumpBacktrace(void);

/* Returns 20 calloc'd strings of 256 bytes (entry i: the symbol name of frame
 * i, or empty) in a calloc'd array, or NULL with an error line. The caller
 * frees each string, then the array. */
OSAL_EXPORT char **GetBacktraceStr(void);

#ifdef __cplusplus
}
#endif

#endif /* OSAL_BACKTRACE_H */
