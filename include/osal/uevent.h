// SPDX-License-Identifier: Apache-2.0
#ifndef OSAL_UEVENT_H
#define OSAL_UEVENT_H

/* The process-wide kernel uevent listener: one netlink socket of the kernel's
 * object-event protocol, bound to multicast group 1, the only group the
 * kernel sends uevents to (what user space sends to other groups, such as a
 * device manager's re-broadcast on group 2, never reaches it), opened on the
 * first call of UeventInit, UeventGetFd or UeventNextEvent and closed at
 * process exit or library unload (logging "close socket!"). A socket that
 * cannot be opened is not retried. Only datagrams sent by the kernel are ever
 * returned or handed to handlers: sender port id 0 (which no user-space
 * socket has), credentials of pid 0 and of the uid the kernel's messages carry
 * as this process sees them when the message arrives: 0, or, in a user
 * namespace or with a socket in a network namespace that another user
 * namespace owns, the uid the root of that owner reads as here (the overflow
 * uid where it is not mapped). Any other datagram, and one whose control data
 * came cut (MSG_CTRUNC), is dropped silently. Messages are passed on as the
 * kernel sent them: nothing is parsed and no terminator is added. Every line
 * is logged without a tag.
 *
 * The descriptor (UeventGetFd) belongs to the listener. A caller may wait on
 * it, turn on socket options that only add control data (NETLINK_PKTINFO,
 * SO_TIMESTAMP, ...: the listener finds the credentials among them), and
 * raise its receive buffer: the listener forces 64 KiB, which a burst of
 * events (a cold plug) overflows; a caller that expects bursts raises it
 * itself, as root (CAP_NET_ADMIN), with setsockopt(fd, SOL_SOCKET,
 * SO_RCVBUFFORCE, &bytes, sizeof bytes), or up to the system's limit with
 * SO_RCVBUF. What a caller receives from it itself is gone for the listener,
 * an overflow report included (which is then not counted). A caller must not
 * close it, bind or connect it, change its groups (NETLINK_ADD_MEMBERSHIP,
 * ...), turn SO_PASSCRED off (every message would then be dropped) or
 * NETLINK_NO_ENOBUFS on (overflows would no longer be reported). */

#include <stdbool.h>
#include <stdint.h>

#include "osal/export.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Called with the registration's user data, the caller's buffer holding the
 * received message and the number of bytes received (1 to the caller's
 * buffer length). Runs on the thread in UeventNextEvent with the registry
 * lock held: it must not add or remove handlers. */
typedef void (*UeventNativeHandler)(void *userData, const char *msg, int length);

/* Builds the listener on first use (thread-safe, once per process). True when
 * it holds a socket with a descriptor greater than 0. */
OSAL_EXPORT bool UeventInit(void);

/* Builds the listener on first use and returns its descriptor, the same on
 * every call, or -1 when it holds no socket. The descriptor stays owned by the
 * listener: wait on it and read from it, never close it. */
OSAL_EXPORT int UeventGetFd(void);

/* Blocks, with no time limit, until one kernel message has been received into
 * `buffer` and passed to every handler, most recent registration first;
 * returns the number of bytes received (1 to bufferLength; a longer message is
 * cut to bufferLength and its rest is lost). The bytes of `buffer` behind the
 * message keep what the caller had there. Holds no lock while waiting.
 * Any number of threads may wait at once: each datagram goes to exactly one
 * of them, and a dropped one never takes a kernel message's place or writes
 * to any caller's buffer. Each datagram is taken with one receive, of at most
 * bufferLength bytes or 8 KiB, whichever is less (8 KiB is more than the
 * kernel puts in a uevent), on the calling thread's stack, and only a kernel
 * message is then copied into `buffer`; while a datagram is queued the call
 * does not wait. An overflow report taken on the way is counted
 * (UeventGetOverflowCount) and the call goes on.
 * -1: `buffer` is null or bufferLength is 0 or less, one error line; the
 * listener is not built. 0: the wait failed (a signal included, or a
 * descriptor that is no longer open) or the listener holds no socket, error
 * line "fail to select"; no handler runs. */
OSAL_EXPORT int UeventNextEvent(char *buffer, int bufferLength);

/* Registers `handler` with `userData` at the front of the registry; the same
 * handler may be registered any number of times. Does not build the listener.
 * Returns 0; -1 when `handler` is null (error line "UeventAddNativeHandler:
 * handler is null") or no memory is left for the entry (nothing logged); on
 * -1 nothing is registered. Takes the registry lock. */
OSAL_EXPORT int UeventAddNativeHandler(UeventNativeHandler handler, void *userData);

/* Removes the most recent registration of `handler`, whatever its user data:
 * 0, or -1 when none matched (the registry unchanged). Does not build the
 * listener. Takes the registry lock. */
OSAL_EXPORT int UeventRemoveNativeHandler(UeventNativeHandler handler);

/* How many times the listener's socket overflowed, as far as UeventNextEvent
 * has found out: each receive of UeventNextEvent that takes the kernel's
 * overflow report (ENOBUFS) adds one, at that moment, also when no message
 * follows it and the call goes on waiting. One report stands for one run of
 * datagrams the kernel could not queue (it reports again only after the
 * socket was read empty); how many datagrams a run held is the socket's own
 * drop count (SO_MEMINFO, SK_MEMINFO_DROPS). Starts at 0 and only grows.
 * Takes no lock, may be called from any thread at any time, and does not
 * build the listener. A report that the caller's own receive on the
 * descriptor takes is not counted. */
OSAL_EXPORT uint64_t UeventGetOverflowCount(void);

#ifdef __cplusplus
}
#endif

#endif /* OSAL_UEVENT_H */
