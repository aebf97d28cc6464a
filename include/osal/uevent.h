#ifndef OSAL_UEVENT_H
#define OSAL_UEVENT_H

#include <stdbool.h>

#include "osal/export.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Called with the registration's user data and each received message. */
typedef void (*UeventNativeHandler)(void *userData, const char *msg, int length);

/* Builds the process-wide listener on first use. True when it holds a socket. */
OSAL_EXPORT bool UeventInit(void);

/* The listener's socket descriptor (owned by the listener), or -1. */
OSAL_EXPORT int UeventGetFd(void);

/* Blocks until one message has been received into `buffer` and passed to every
 * handler. Returns the bytes received, -1 for rejected arguments, 0 when the
 * wait fails. */
OSAL_EXPORT int UeventNextEvent(char *buffer, int bufferLength);

/* Registers `handler` with `userData` at the front of the registry. */
OSAL_EXPORT int UeventAddNativeHandler(UeventNativeHandler handler, void *userData);

/* Removes the most recent registration of `handler`: 0, or -1 when none. */
OSAL_EXPORT int UeventRemoveNativeHandler(UeventNativeHandler handler);

#ifdef __cplusplus
}
#endif

#endif /* OSAL_UEVENT_H */
